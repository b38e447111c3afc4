/*
 * Turns nlohmann values into JSON text laid out as Go's encoding/json writes it, and checks JSON
 * text with a hand-written scanner before nlohmann parses it. Encoding walks a value recursively
 * through Encoder, which hands strings, numbers and binary data to the append helpers and writes
 * members in the container's own iteration order. Reading runs Scanner in one of three modes:
 * Validate only checks, Compact copies without white space, and Decode copies a cleaned text that
 * decode() then gives to nlohmann's parser. The typed readers at the end go through memberOf and
 * fall back to an empty value ("", 0, false or nullptr) on a missing key, a non-object or a wrong
 * type.
 */
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "platform/quote.h"

namespace zerav::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's decoder refuses anything nested deeper than this.
constexpr size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Encoding

// Bytes below 0x80 that go out unchanged inside a string.
bool plainASCII(unsigned char c) {
  // Besides the quote and backslash, < > & are held back so the output can sit inside HTML, and
  // every byte below 0x20 is held back to be escaped.
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plainASCII(c)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      // Skips the escaped byte and starts the next pending run after it.
      start = ++i;
      continue;
    }
    // Only bytes at or above 0x80 reach here, so decodeRune decides whether they start a valid
    // sequence.
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.size == 1) {  // an invalid byte; valid non-ASCII runes are longer
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two code points are legal in JSON but end a line in JavaScript, so they go out as
    // escapes; the pending run stops before them.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      // The run resumes after the rune's bytes; i advances by the same d.size below.
      start = i + d.size;
    }
    i += d.size;
  }
  // Writes the tail that followed the last escape.
  flush();
  out += '"';
}

// Go's float64 encoding: shortest round-trip digits, plain notation unless the
// magnitude is below 1e-6 or at least 1e21, and "e-07" shortened to "e-7".
// The shortest digits come from to_chars in scientific form; plain notation is
// laid out from them here, since to_chars' own fixed form prints the exact
// value of large numbers (...683968) where Go pads the digits with zeros.
void appendFloat(std::string& out, double f) {
  // NaN and infinities have no JSON form, so they become null.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that read back to the same double:
  // 0.1 gives "1e-01" and 123.45 gives "1.2345e+02".
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double mag = std::fabs(f);
  // Zero is excluded because its magnitude is below 1e-6 but it must print as plain 0.
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    const size_t n = sci.size();
    // A two-digit negative exponent with a leading zero loses the zero: 1e-7 arrives as "1e-07"
    // and leaves as "1e-7". Positive and three-digit exponents pass unchanged, so 1e21 stays
    // "1e+21".
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // "-d.ddde+XX" -> sign, digits, exponent.
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  // The mantissa without its point: "1.2345" becomes "12345"; a single digit such as "1" has no
  // point to drop.
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is skipped; a minus is parsed with the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // For 1.2345e+02 exp is 2, so point is 3.
  const int point = exp + 1;  // digits before the decimal point
  const int ndigits = static_cast<int>(digits.size());
  // For 0.00125, sent as "1.25e-03", point is -2, giving "0." then two zeros then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    out += digits;
    out.append(static_cast<size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

template <typename T>
void appendInt(std::string& out, T v) {
  // 24 bytes hold the 20 characters of the longest int64 ("-9223372036854775808") or uint64 value.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Binary values go out as Go writes a []byte: standard base64 in a string.
void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  // Each full group of three bytes forms 24 bits that are cut into four 6-bit indices into the
  // alphabet.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one byte gives two characters and "=="; a tail of two gives three characters and
  // "=". Example: 4 bytes give one group plus a one-byte tail, 8 characters between the quotes.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Accumulates the text in out; in pretty mode indent is repeated once per nesting level.
// encodeWith sets both fields before the first value call.
struct Encoder {
  std::string out;
  std::string_view indent;
  bool pretty = false;

  // A line break followed by depth copies of indent: at depth 2 with indent "  " this writes "\n"
  // and four spaces.
  void newline(size_t depth) {
    out += '\n';
    for (size_t i = 0; i < depth; ++i) out.append(indent);
  }

  template <typename J>
  void value(const J& v, size_t depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      // Discarded values are written as null, like null itself.
      case nlohmann::json::value_t::discarded:
        out += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      // nlohmann keeps integers as int64 or uint64, so both kinds are printed exactly rather than
      // through a double.
      case nlohmann::json::value_t::number_integer:
        appendInt(out, v.template get<int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        appendInt(out, v.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        appendFloat(out, v.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        appendString(out, v.template get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::binary:
        // Binary payloads have no JSON form and go out as a base64 string.
        appendBase64(out, v.get_binary());
        return;
      case nlohmann::json::value_t::array:
        array(v, depth);
        return;
      case nlohmann::json::value_t::object:
        object(v, depth);
        return;
    }
  }

  template <typename J>
  void array(const J& v, size_t depth) {
    // Each element after the first is preceded by a comma and, in pretty mode, each goes on a new
    // line one level deeper. The closing bracket gets its own line only when there was an element,
    // so an empty array stays "[]" in both modes.
    out += '[';
    bool first = true;
    for (const auto& elem : v) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline(depth + 1);
      value(elem, depth + 1);
    }
    if (pretty && !first) newline(depth);
    out += ']';
  }

  template <typename J>
  void object(const J& v, size_t depth) {
    out += '{';
    bool first = true;
    // Keys go through appendString, so they are escaped like values; order is the container's
    // iteration order, which is what makes Value and Ordered output differ.
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline(depth + 1);
      appendString(out, it.key());
      // Pretty output puts one space after the colon, as in {"a": 1}.
      out += pretty ? ": " : ":";
      value(it.value(), depth + 1);
    }
    if (pretty && !first) newline(depth);
    out += '}';
  }
};

template <typename J>
std::string encodeWith(const J& v, std::string_view indent, bool pretty) {
  // Depth starts at 0, so top-level brackets close at the left margin; the finished text is moved
  // out of the encoder.
  Encoder enc;
  enc.indent = indent;
  enc.pretty = pretty;
  enc.value(v, 0);
  return std::move(enc.out);
}

// ---------------------------------------------------------------------------
// Scanning
//
// One hand-written scanner validates the text the way Go's does (same error
// texts) without recursion, and on the way writes a copy for the caller:
//   Validate - writes nothing;
//   Compact  - drops white space and escapes < > & U+2028 U+2029 in strings;
//   Decode   - drops white space, replaces invalid UTF-8 and lone surrogate
//              escapes in strings by U+FFFD, so nlohmann accepts what Go does.

enum class ScanMode { Validate, Compact, Decode };

// The four white-space bytes JSON allows; any other, such as a vertical tab, is rejected as a
// character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[at..at+4) as a number, or -1.
int hex4(std::string_view s, size_t at) {
  // All four bytes must be in range, so a truncated escape at the end of the input gives -1
  // instead of reading past it.
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// A byte as Go's scanner shows it in errors: 'x', '\n', '\x01', 'ÿ'.
std::string quoteChar(unsigned char c) {
  // The apostrophe is backslash-escaped and the double quote left bare; every other byte goes
  // through goQuote, whose first and last characters are swapped for single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  appendUTF8(rune, c);
  const std::string q = goQuote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Bytes inside a string that the scanner must look at in each mode; runs of
// other bytes are copied as they are.
using StopTable = std::array<bool, 256>;

// Every mode stops on control bytes, the quote and the backslash, the least string() needs to find
// the end and reject raw controls. Compact also stops on < > & and on 0xE2, the first byte of
// U+2028 and U+2029 in UTF-8; Decode stops on every non-ASCII byte so its UTF-8 can be checked.
constexpr StopTable makeStopTable(ScanMode mode) {
  StopTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (mode == ScanMode::Compact) t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  if (mode == ScanMode::Decode) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  return t;
}

// The tables are built at compile time; Validate takes the default branch.
const StopTable& stopTable(ScanMode mode) {
  static constexpr StopTable kValidate = makeStopTable(ScanMode::Validate);
  static constexpr StopTable kCompact = makeStopTable(ScanMode::Compact);
  static constexpr StopTable kDecode = makeStopTable(ScanMode::Decode);
  switch (mode) {
    case ScanMode::Compact: return kCompact;
    case ScanMode::Decode: return kDecode;
    default: return kValidate;
  }
}

// in is the text and pos the next unread byte; out receives the copy and is null in Validate mode,
// which turns the emit helpers into no-ops. Callers run value() once and then expectEnd() when
// nothing else may follow.
struct Scanner {
  std::string_view in;
  ScanMode mode = ScanMode::Validate;
  std::string* out = nullptr;
  size_t pos = 0;
  bool hitEnd = false;  // the last error was running out of input

  bool atEnd() const { return pos >= in.size(); }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }

  void emit(char c) {
    if (out != nullptr) out->push_back(c);
  }
  void emit(std::string_view s) {
    if (out != nullptr) out->append(s);
  }
  void emitRange(size_t from, size_t to) {
    if (out != nullptr) out->append(in.data() + from, to - from);
  }

  // Moves pos to the end and sets hitEnd, which decode() uses to report a truncated first value as
  // "unexpected EOF".
  Error unexpectedEnd() {
    hitEnd = true;
    pos = in.size();
    return Error("unexpected end of JSON input");
  }

  // Always names the byte at pos, so callers first move pos onto the offending byte; pos must be
  // inside the input.
  Error badChar(std::string_view context) {
    return Error("invalid character " + quoteChar(static_cast<unsigned char>(in[pos])) + " " +
                 std::string(context));
  }

  // Trailing white space is accepted; anything else is reported at its first byte, so "1 2" fails
  // at '2'.
  Status expectEnd() {
    skipSpace();
    if (!atEnd()) return badChar("after top-level value");
    return okStatus();
  }

  // One complete value after optional white space. Containers are tracked on
  // an explicit stack, so deep input cannot exhaust the call stack.
  Status value() {
    // What the next non-space byte may be. KeyOrClose and ValueOrClose occur only right after '{'
    // or '[', so "{}" and "[]" are accepted while "[1,]" is rejected at ']'.
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
    // Its size is the current nesting depth.
    std::vector<char> stack;  // '{' or '[' per open container
    Want want = Want::Value;
    for (;;) {
      skipSpace();
      // Input that ends while a value is still open, including empty input, stops here.
      if (atEnd()) return unexpectedEnd();
      const char c = in[pos];
      bool completed = false;  // a value (scalar or container) just ended
      switch (want) {
        case Want::KeyOrClose:
          if (c == '}') {
            completed = close(stack);
            break;
          }
          [[fallthrough]];
        case Want::Key:
          if (c != '"') return badChar("looking for beginning of object key string");
          if (Status st = string(); !st) return st;
          want = Want::Colon;
          break;
        case Want::Colon:
          if (c != ':') return badChar("after object key");
          emit(':');
          ++pos;
          want = Want::Value;
          break;
        case Want::ValueOrClose:
          if (c == ']') {
            completed = close(stack);
            break;
          }
          [[fallthrough]];
        case Want::Value:
          if (c == '{' || c == '[') {
            // With 10000 containers already open the next one is rejected, so 10000 levels is the
            // limit.
            if (stack.size() >= kMaxDepth) return badChar("exceeded max depth");
            stack.push_back(c);
            emit(c);
            ++pos;
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
            break;
          }
          if (Status st = scalar(c); !st) return st;
          completed = true;
          break;
        case Want::CommaOrClose: {
          // CommaOrClose is set only after a value finished with a non-empty stack, so back() has
          // an element.
          const bool inObject = stack.back() == '{';
          if (c == ',') {
            emit(',');
            ++pos;
            want = inObject ? Want::Key : Want::Value;
            break;
          }
          if (c == (inObject ? '}' : ']')) {
            completed = close(stack);
            break;
          }
          return badChar(inObject ? "after object key:value pair" : "after array element");
        }
      }
      // A finished value at depth 0 ends the scan with pos just past it; inside a container a
      // comma or the matching close must follow.
      if (completed) {
        if (stack.empty()) return okStatus();
        want = Want::CommaOrClose;
      }
    }
  }

  // The caller has checked that in[pos] closes the innermost container, so the byte is copied and
  // one level popped; returning true lets the caller mark a finished value in one expression.
  bool close(std::vector<char>& stack) {
    emit(in[pos]);
    ++pos;
    stack.pop_back();
    return true;
  }

  // Anything that cannot start a string, literal or number is rejected here, such as a single
  // quote or '+'.
  Status scalar(char c) {
    switch (c) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return badChar("looking for beginning of value");
    }
  }

  Status literal(std::string_view word) {
    // Starts at 1 because the caller matched the first letter. On a mismatch pos moves onto the
    // wrong byte, so "trux" reports 'x' in literal true (expecting 'e').
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos + i >= in.size()) return unexpectedEnd();
      if (in[pos + i] != word[i]) {
        pos += i;
        return badChar("in literal " + std::string(word) + " (expecting " +
                       quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    emit(word);
    pos += word.size();
    return okStatus();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? written out verbatim.
  Status number() {
    const size_t start = pos;
    if (in[pos] == '-') {
      ++pos;
      if (atEnd()) return unexpectedEnd();
    }
    // A leading 0 takes only that digit: in "01" the scan stops after the 0, and the 1 is then
    // rejected as the byte after a value.
    if (in[pos] == '0') {
      ++pos;
    } else if (isDigit(in[pos])) {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    } else {
      return badChar("in numeric literal");
    }
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in[pos])) return badChar("after decimal point in numeric literal");
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      // An exponent with no digits fails: "1e" at the end is an unexpected end, and "1e+x" is
      // reported at 'x'.
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in[pos])) return badChar("in exponent of numeric literal");
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    // nlohmann reads "-0" as the integer 0; Go keeps the float -0.
    if (mode == ScanMode::Decode && pos - start == 2 && in[start] == '-' && in[start + 1] == '0') {
      // Only the exact text "-0" is rewritten; "-0.0" or "-0e0" already reach nlohmann as floats.
      emit("-0.0");
    } else {
      // Other numbers are copied byte for byte, so nlohmann sees the same digits.
      emitRange(start, pos);
    }
    return okStatus();
  }

  // run marks the first byte not yet copied; bytes between stop bytes are skipped by the inner
  // loop and copied in one emitRange when a stop byte or the closing quote needs it.
  Status string() {
    emit('"');
    ++pos;
    size_t run = pos;  // start of the bytes not yet written
    const StopTable& stop = stopTable(mode);
    for (;;) {
      while (pos < in.size() && !stop[static_cast<unsigned char>(in[pos])]) ++pos;
      // A string with no closing quote runs into the end of the input.
      if (atEnd()) return unexpectedEnd();
      const auto c = static_cast<unsigned char>(in[pos]);
      if (c == '"') {
        emitRange(run, pos);
        emit('"');
        ++pos;
        return okStatus();
      }
      if (c == '\\') {
        emitRange(run, pos);
        if (Status st = escape(); !st) return st;
        // The escape wrote its own output, so the run restarts after it.
        run = pos;
        continue;
      }
      // Raw control bytes, tab and newline included, are rejected inside a string.
      if (c < 0x20) return badChar("in string literal");
      if (mode == ScanMode::Compact && (c == '<' || c == '>' || c == '&')) {
        emitRange(run, pos);
        emit("\\u00");
        emit(kHex[c >> 4]);
        emit(kHex[c & 0xF]);
        run = ++pos;
        continue;
      }
      // Only the exact sequences E2 80 A8 and E2 80 A9 are replaced; any other 0xE2 ends up at
      // ++pos below and stays in the run.
      if (mode == ScanMode::Compact && c == 0xE2 && pos + 2 < in.size() &&
          in[pos + 1] == '\x80' && (in[pos + 2] == '\xA8' || in[pos + 2] == '\xA9')) {
        emitRange(run, pos);
        emit(in[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        pos += 3;
        run = pos;
        continue;
      }
      // Each invalid byte is replaced by the three UTF-8 bytes of U+FFFD, while a valid sequence
      // is skipped whole and stays in the run.
      if (mode == ScanMode::Decode && c >= 0x80) {
        const DecodedRune d = decodeRune(in.substr(pos));
        if (d.size == 1) {
          emitRange(run, pos);
          emit("\xEF\xBF\xBD");
          run = ++pos;
        } else {
          pos += d.size;
        }
        continue;
      }
      // Reached only in Compact mode, by a 0xE2 that does not start U+2028 or U+2029.
      ++pos;
    }
  }

  // pos is at a backslash inside a string.
  Status escape() {
    // A backslash as the last byte is an unexpected end.
    if (pos + 1 >= in.size()) return unexpectedEnd();
    const char c = in[pos + 1];
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        // The eight one-letter escapes are copied unchanged in every mode.
        emitRange(pos, pos + 2);
        pos += 2;
        return okStatus();
      case 'u':
        break;
      default:
        // pos moves onto the byte after the backslash so the error names it: \x reports 'x'.
        ++pos;
        return badChar("in string escape code");
    }
    // The digits are checked one by one so the error points at the first bad one, or at the end if
    // the input stops early.
    for (size_t i = pos + 2; i < pos + 6; ++i) {
      if (i >= in.size()) return unexpectedEnd();
      if (hexValue(in[i]) < 0) {
        pos = i;
        return badChar("in \\u hexadecimal character escape");
      }
    }
    const int code = hex4(in, pos + 2);
    if (mode == ScanMode::Decode && code >= 0xD800 && code <= 0xDFFF) {
      // Go decodes a surrogate that is not the first half of a valid pair as
      // U+FFFD; nlohmann would refuse it.
      const bool pair = code < 0xDC00 && pos + 12 <= in.size() && in[pos + 6] == '\\' &&
                        in[pos + 7] == 'u' && hex4(in, pos + 8) >= 0xDC00 &&
                        hex4(in, pos + 8) <= 0xDFFF;
      if (pair) {
        emitRange(pos, pos + 12);
        pos += 12;
      } else {
        emit("\\ufffd");
        pos += 6;
      }
      return okStatus();
    }
    emitRange(pos, pos + 6);
    pos += 6;
    return okStatus();
  }
};

// Scans first, so accepted input and error texts follow the scanner, then parses the scanner's
// cleaned copy. clean holds only the scanned value, so with firstOnly whatever follows never
// reaches nlohmann.
template <typename J>
Result<J> decode(std::string_view text, bool firstOnly) {
  std::string clean;
  clean.reserve(text.size());
  Scanner scan{text, ScanMode::Decode, &clean};
  if (firstOnly) {
    scan.skipSpace();
    // Empty or all-white-space input gives "EOF" in firstOnly mode; the full-text path lets
    // value() report an unexpected end instead.
    if (scan.atEnd()) return Error("EOF");
  }
  Status st = scan.value();
  if (st.ok() && !firstOnly) st = scan.expectEnd();
  if (!st.ok()) {
    // With firstOnly, any failure caused by running out of input, such as "[1,", becomes
    // "unexpected EOF".
    if (firstOnly && scan.hitEnd) return Error("unexpected EOF");
    return st.error();
  }
  // The scanner has accepted the text, so nlohmann can only object to a
  // number too large for a double, which Go refuses as well.
  try {
    return J::parse(clean);
  } catch (const nlohmann::json::out_of_range& e) {
    const std::string_view what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    // nlohmann's error 406 quotes the offending number in single quotes; the text between the
    // first and last quote goes into Go's message, e.g. 1e400.
    if (e.id == 406 && open != std::string_view::npos && close > open) {
      return errorf("json: cannot unmarshal number {} into Go value of type float64",
                    what.substr(open + 1, close - open - 1));
    }
    // Other ids, or a message without quotes, keep nlohmann's own text.
    return errorf("invalid JSON: {}", what);
  } catch (const std::exception& e) {
    return errorf("invalid JSON: {}", e.what());
  }
}

template <typename J>
const J* memberOf(const J& obj, std::string_view key) {
  // Arrays and scalars have no members, so each typed reader returns its empty value for them. The
  // pointer refers into obj's storage.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

template <typename J>
std::string stringOf(const J& obj, std::string_view key) {
  const J* m = memberOf(obj, key);
  // A member that is present but not a string reads as "", like a missing one.
  if (m == nullptr || !m->is_string()) return "";
  return m->template get<std::string>();
}

template <typename J>
int64_t intOf(const J& obj, std::string_view key) {
  const J* m = memberOf(obj, key);
  if (m == nullptr) return 0;
  // nlohmann stores non-negative integers as unsigned: 3 returns 3, while 9223372036854775808, one
  // above the int64 maximum, returns 0. Negative integers such as -3 take the signed branch.
  if (m->is_number_unsigned()) {
    const auto u = m->template get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                           : static_cast<int64_t>(u);
  }
  // Anything written with a fraction or an exponent parses as a float and,
  // as in Go, does not decode into an integer.
  if (m->is_number_integer()) return m->template get<int64_t>();
  return 0;
}

template <typename J>
double numberOf(const J& obj, std::string_view key) {
  const J* m = memberOf(obj, key);
  // Both integer kinds and floats are converted to double.
  if (m == nullptr || !m->is_number()) return 0;
  return m->template get<double>();
}

template <typename J>
bool boolOf(const J& obj, std::string_view key) {
  const J* m = memberOf(obj, key);
  // Only a real true gives true; the string "true" or the number 1 gives false.
  return m != nullptr && m->is_boolean() && m->template get<bool>();
}

}  // namespace

// No white space between tokens and no indent.
std::string encode(const Value& v) { return encodeWith(v, "", false); }
std::string encode(const Ordered& v) { return encodeWith(v, "", false); }

std::string encodeIndent(const Value& v, std::string_view indent) {
  return encodeWith(v, indent, true);
}
std::string encodeIndent(const Ordered& v, std::string_view indent) {
  return encodeWith(v, indent, true);
}

// The reserve covers the two quotes; escapes grow the string past it.
std::string quoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

// parse accepts only white space after the value; parseFirst ignores whatever follows.
Result<Value> parse(std::string_view text) { return decode<Value>(text, false); }
Result<Ordered> parseOrdered(std::string_view text) { return decode<Ordered>(text, false); }
Result<Value> parseFirst(std::string_view text) { return decode<Value>(text, true); }
Result<Ordered> parseFirstOrdered(std::string_view text) { return decode<Ordered>(text, true); }

bool valid(std::string_view text) {
  // Validate mode writes nothing, so no copy is made; empty input fails as an unexpected end.
  Scanner scan{text, ScanMode::Validate, nullptr};
  return scan.value().ok() && scan.expectEnd().ok();
}

Result<std::string> compact(std::string_view raw) {
  std::string out;
  // The output can be longer than raw, since each < > & grows to six bytes.
  out.reserve(raw.size());
  Scanner scan{raw, ScanMode::Compact, &out};
  // Errors from either step are returned with no partial output.
  if (Status st = scan.value(); !st) return st.error();
  if (Status st = scan.expectEnd(); !st) return st.error();
  return out;
}

Lenient Lenient::of(std::string_view body) {
  Result<Value> v = parse(body);
  // A body that fails to parse leaves value null, so isObject() is false and every read gives its
  // empty value.
  return Lenient{v.ok() ? std::move(v).value() : Value()};
}

Lenient Lenient::first(std::string_view body) {
  Result<Value> v = parseFirst(body);
  return Lenient{v.ok() ? std::move(v).value() : Value()};
}

bool Lenient::isObject() const { return value.is_object(); }
// The reads share the helpers of the free get functions.
std::string Lenient::str(std::string_view key) const { return stringOf(value, key); }
int64_t Lenient::integer(std::string_view key) const { return intOf(value, key); }
double Lenient::number(std::string_view key) const { return numberOf(value, key); }
bool Lenient::boolean(std::string_view key) const { return boolOf(value, key); }
const Value* Lenient::member(std::string_view key) const { return memberOf(value, key); }

std::string getString(const Value& obj, std::string_view key) { return stringOf(obj, key); }
int64_t getInt(const Value& obj, std::string_view key) { return intOf(obj, key); }
double getNumber(const Value& obj, std::string_view key) { return numberOf(obj, key); }
bool getBool(const Value& obj, std::string_view key) { return boolOf(obj, key); }
const Value* getMember(const Value& obj, std::string_view key) { return memberOf(obj, key); }

std::string getString(const Ordered& obj, std::string_view key) { return stringOf(obj, key); }
int64_t getInt(const Ordered& obj, std::string_view key) { return intOf(obj, key); }
double getNumber(const Ordered& obj, std::string_view key) { return numberOf(obj, key); }
bool getBool(const Ordered& obj, std::string_view key) { return boolOf(obj, key); }
const Ordered* getMember(const Ordered& obj, std::string_view key) { return memberOf(obj, key); }

// Every number kind is "number"; null and any other kind, such as binary or discarded, fall
// through to "null".
std::string typeName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace zerav::json
