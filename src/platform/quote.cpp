#include "platform/quote.h"

#include <cstdint>

namespace zerav {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// An approximation of Go's strconv.IsPrint (letters, marks, numbers,
// punctuation, symbols and the ASCII space). It knows the control, format,
// separator, private-use and non-character ranges; unassigned code points
// elsewhere count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;                 // soft hyphen
  if (r == 0x1680 || r == 0x180E || r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embeddings, narrow nbsp
  if (r >= 0x205F && r <= 0x206F) return false;  // math space, invisible operators, isolates
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xFFFE and U+xFFFF in every plane
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;  // tags
  if (r >= 0xF0000) return false;  // supplementary private use planes
  return r <= 0x10FFFF;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    return;
  }
  out += "\\U";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{0xFFFD, 1};
  if (c0 < 0xC2) return bad;  // stray continuation byte or overlong 2-byte form
  if (c0 < 0xE0) {
    if (s.size() < 2 || !isContinuation(b(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    // E0 needs A0..BF next (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || b(1) < lo || b(1) > hi || !isContinuation(b(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    // F0 needs 90..BF next (no overlong forms), F4 needs 80..8F (<= U+10FFFF).
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || b(1) < lo || b(1) > hi || !isContinuation(b(2)) ||
        !isContinuation(b(3))) {
      return bad;
    }
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return bad;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.size == 1 && d.rune == 0xFFFD) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, d.rune, s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  // Leading: walk forward rune by rune.
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = decodeRune(s.substr(start));
    if (!isSpace(d.rune)) break;
    start += d.size;
  }
  // Trailing: find the start of the last rune by backing over continuation
  // bytes (at most three), then check that it decodes to exactly that span.
  size_t end = s.size();
  while (end > start) {
    size_t runeStart = end - 1;
    while (runeStart > start && end - runeStart < 4 &&
           isContinuation(static_cast<unsigned char>(s[runeStart]))) {
      --runeStart;
    }
    const DecodedRune d = decodeRune(s.substr(runeStart, end - runeStart));
    if (static_cast<size_t>(d.size) != end - runeStart || !isSpace(d.rune)) break;
    end = runeStart;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace zerav
