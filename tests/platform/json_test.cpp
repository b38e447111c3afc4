/*
 * Pins the zerav::json encoder, parsers, compactor and Lenient reader to byte-exact output and
 * error text that match Go's encoding/json. Encoding tests pass strings, doubles, integers, binary
 * data and containers through quoteString, encode and encodeIndent. Parsing tests run parse,
 * parseFirst and valid on the same inputs, so the strict path and the validating path must agree.
 * Value objects sort keys by bytes while Ordered keeps insertion order, and several tests check
 * both. Lenient and the get* helpers read object members and return empty defaults whenever the
 * body or the member type does not fit.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace zerav::json {
namespace {

// Pairs an input with the exact expected output or error message, and is shared by the tables of
// several tests.
struct Case {
  std::string in;
  std::string want;
};

TEST(JsonEncode, StringEscapesLikeGo) {
  // In the truncated, overlong, surrogate and above-range cases, the count of replacements equals
  // the count of input bytes: no prefix of those bytes is accepted as a character.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"q\" \\ /", R"("\"q\" \\ /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Invalid UTF-8: each offending byte becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xff\xaa\x9e", "\"\u65e5\u672c\\ufffd\\ufffd\\ufffd\""},
      {"\xe6\x97", R"("\ufffd\ufffd")"},          // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-8 encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
  };
  // Each case is checked twice so the standalone quoteString and the string path of encode stay
  // identical.
  for (const auto& c : cases) {
    EXPECT_EQ(quoteString(c.in), c.want) << c.want;
    EXPECT_EQ(encode(Value(c.in)), c.want) << c.want;
  }
}

// Doubles print as the shortest digits that round-trip. Fixed notation is used from 1e-6 up to
// below 1e21, and exponent form is used outside that range with no padded exponent digits. For
// example, 0.000001 stays fixed while 1e-7 switches, and 1e20 prints 21 digits while 1e21
// switches. The literal 123456789012345678901.0 rounds to its nearest double, whose shortest
// digits are padded with zeros. 9007199254740993 is not representable, so it becomes 2^53, and
// -0.0 keeps its sign.
TEST(JsonEncode, FloatsLikeGo) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.2e21, "-1.2e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.want) << c.want;

  // NaN and infinities have no JSON form and encode as null instead of failing.
  EXPECT_EQ(encode(Value(std::nan(""))), "null");
  EXPECT_EQ(encode(Value(-std::numeric_limits<double>::infinity())), "null");
}

// Integers encode exactly at both extremes of int64 and at the uint64 maximum, values a double
// could not hold.
TEST(JsonEncode, IntegersAndLiterals) {
  Value v = Value::array();
  v.push_back(std::numeric_limits<int64_t>::min());
  v.push_back(std::numeric_limits<int64_t>::max());
  v.push_back(std::numeric_limits<uint64_t>::max());
  v.push_back(0);
  v.push_back(-7);
  v.push_back(true);
  v.push_back(false);
  v.push_back(nullptr);
  EXPECT_EQ(encode(v),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-7,true,false,"
            "null]");
  // A default-constructed Value encodes as null, and binary data becomes a padded base64 string:
  // four bytes give "aGkh/w==".
  EXPECT_EQ(encode(Value()), "null");
  EXPECT_EQ(encode(Value::binary({'h', 'i', '!', 0xff})), R"("aGkh/w==")");
}

// Value objects order keys by raw byte comparison, so 'B' (0x42) precedes every lowercase key, and
// a non-ASCII lead byte comes last.
TEST(JsonEncode, MapKeysSortedByBytesRecordsKeepOrder) {
  Value m;
  m["b"] = 1;
  m["\u00e9"] = 2;  // bytes C3 A9 sort after every ASCII key
  m["B"] = 3;
  m["a<"] = 4;
  m["a"] = Value::object();
  EXPECT_EQ(encode(m), R"({"B":3,"a":{},"a\u003c":4,"b":1,"é":2})");

  // Ordered keeps insertion order, so zeta stays before alpha.
  Ordered r;
  r["zeta"] = 1;
  r["alpha"] = Ordered::array({1, "x"});
  r["mid"] = nullptr;
  EXPECT_EQ(encode(r), R"({"zeta":1,"alpha":[1,"x"],"mid":null})");
}

// By default encodeIndent indents two spaces per level, writes ": " after keys and puts each
// element on its own line. Empty containers stay on one line as {} and [].
TEST(JsonEncode, IndentMatchesMarshalIndent) {
  Ordered r;
  r["name"] = "x";
  r["empty_obj"] = Ordered::object();
  r["empty_arr"] = Ordered::array();
  r["list"] = Ordered::array({1, Ordered::object({{"k", Ordered::array()}}), Ordered::array()});
  r["nested"] = Ordered::object({{"a", Ordered::object({{"b", 2.5}})}});
  EXPECT_EQ(encodeIndent(r),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": []\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": {\n"
            "      \"b\": 2.5\n"
            "    }\n"
            "  }\n"
            "}");
  // A caller-given indent string replaces the default. Scalars and empty containers at the top
  // level get no newlines, and escaping is the same as in encode.
  EXPECT_EQ(encodeIndent(Value::array({1, 2}), "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(encodeIndent(Value::object()), "{}");
  EXPECT_EQ(encodeIndent(Value("a<b")), R"("a\u003cb")");
}

TEST(JsonParse, AcceptsOneValueWithSurroundingSpace) {
  // Only space, tab, CR and LF count as surrounding whitespace. Re-encoding shows the result is a
  // key-sorted Value, that 2.0 and 1e2 print in shortest form as 2 and 100, and that -0 keeps its
  // sign.
  auto v = parse(" \t\r\n{\"b\": [1, 2.0, -0, -5, 1e2, \"s\"], \"a\": {\"x\": null}}\n ");
  ASSERT_TRUE(v.ok()) << v.error().what();
  EXPECT_EQ(encode(*v), R"({"a":{"x":null},"b":[1,2,-0,-5,100,"s"]})");

  // parseOrdered keeps source key order in nested objects too.
  auto o = parseOrdered(R"({"z":1,"a":{"y":true,"b":false}})");
  ASSERT_TRUE(o.ok()) << o.error().what();
  EXPECT_EQ(encode(*o), R"({"z":1,"a":{"y":true,"b":false}})");
}

// Input that stops mid-value always reports "unexpected end of JSON input", while a wrong byte is
// named together with the scanner state. "01" fails after the top-level value because a leading
// zero ends the number at "0". A byte above 0x7f is shown as the character with that code point.
// The same text must also make valid return false.
TEST(JsonParse, ErrorsReadLikeGo) {
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"// c\n1", "invalid character '/' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().what(), c.want) << c.in;
    EXPECT_FALSE(valid(c.in)) << c.in;
  }
  // Well-formed, but no double holds it: Go's decoder refuses it too.
  EXPECT_TRUE(valid("[1e400]"));
  auto big = parse("[1, -1e400]");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().what(), "json: cannot unmarshal number -1e400 into Go value of type float64");
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesDecodeAsReplacement) {
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe6\x97\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\u00e9\n\/")", "\u00e9\n/"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().what();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys are cleaned the same way.
  auto v = parse("{\"k\xff\":1}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(encode(*v), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonParse, NestingLimit) {
  // The limit is 10000 nested containers, and the 10001st '[' triggers the max depth error.
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto ok = parse(nested(10000));
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(encode(*ok), nested(10000));

  auto deep = parse(nested(10001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().what(), "invalid character '[' exceeded max depth");

  // Far deeper, unterminated, mixed containers: an error, not a crash.
  std::string huge;
  // 500000 repetitions open a million containers, and each entry point must stop at the depth
  // limit rather than walk the whole nesting.
  for (int i = 0; i < 500000; ++i) huge += "{\"a\":[";
  EXPECT_FALSE(parse(huge).ok());
  EXPECT_FALSE(parseFirst(huge).ok());
  EXPECT_FALSE(compact(huge).ok());
  EXPECT_FALSE(valid(huge));
}

// parseFirst reads one value and stops, like a stream decoder. Trailing text is never examined,
// even when it directly follows, as in "123abc" or "truex".
TEST(JsonParse, FirstValueIgnoresTheRest) {
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"  [1,2][3]", "[1,2]"},
      {"1 2", "1"},
      {"123abc", "123"},
      {"truex", "true"},
      {"\"s\"\"t\"", "\"s\""},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().what();
    EXPECT_EQ(encode(*v), c.want) << c.in;
  }
  // The unterminated '{' after the first object is never read, and key order is kept.
  auto o = parseFirstOrdered(R"({"b":1,"a":2}{)");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(encode(*o), R"({"b":1,"a":2})");

  // Unlike parse, empty or all-whitespace input gives "EOF" and input ending inside a value gives
  // "unexpected EOF". Syntax errors inside the consumed value keep parse's wording.
  const Case errors[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 x]", "invalid character 'x' after array element"},
  };
  for (const auto& c : errors) {
    auto v = parseFirst(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().what(), c.want) << c.in;
  }
}

// compact removes whitespace outside strings only. It copies number text, existing escapes,
// duplicate keys and even invalid bytes unchanged, but still escapes raw <, >, & and
// U+2028/U+2029.
TEST(JsonCompact, KeepsOrderNumbersAndEscapes) {
  const Case cases[] = {
      {" { \"z\" : 1.50 ,\n\t\"a\" : [ 1e3 , -0.0 , 1E+2 ] } ", R"({"z":1.50,"a":[1e3,-0.0,1E+2]})"},
      {R"({"b":2,"a":1,"b":3})", R"({"b":2,"a":1,"b":3})"},
      {R"(["<a href='x'>&amp;</a>"])", R"(["\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"])"},
      {R"(" \n \u00e9 \/ \u003c \ud83d ")", R"(" \n \u00e9 \/ \u003c \ud83d ")"},
      {"\"line\u2028para\u2029\"", R"("line\u2028para\u2029")"},
      {"\"caf\u00e9 \u65e5\"", "\"caf\u00e9 \u65e5\""},
      {"\"\xff\"", "\"\xff\""},  // bytes are kept, as Go's Compact keeps them
      {"\"a b\"", "\"a b\""},    // space inside strings stays
      {"12345678901234567890123", "12345678901234567890123"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto out = compact(c.in);
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().what();
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

// compact validates the whole input with parse's messages, so trailing values and leading zeros
// fail, and the deep case shows it shares the depth limit.
TEST(JsonCompact, RejectsInvalidInput) {
  const Case cases[] = {
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{})", "invalid character '{' after top-level value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":'x'}", "invalid character '\\'' looking for beginning of value"},
      {"\"tab\there\"", "invalid character '\\t' in string literal"},
  };
  for (const auto& c : cases) {
    auto out = compact(c.in);
    ASSERT_FALSE(out.ok()) << c.in;
    EXPECT_EQ(out.error().what(), c.want) << c.in;
  }
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(compact(deep).ok());
}

// Lenient::of accepts only a body that is exactly one JSON object. Arrays, scalars, trailing text
// and truncated input all yield a non-object whose accessors return "", 0, false and nullptr.
TEST(JsonLenient, NonObjectBodiesReadEmpty) {
  for (const char* body : {"", "garbage", "[]", "[{\"a\":\"x\"}]", "null", "\"a\"", "17",
                           "{\"a\":\"x\"} trailing", "{\"a\":"}) {
    const Lenient l = Lenient::of(body);
    EXPECT_FALSE(l.isObject()) << body;
    EXPECT_EQ(l.str("a"), "") << body;
    EXPECT_EQ(l.integer("a"), 0) << body;
    EXPECT_FALSE(l.boolean("a")) << body;
    EXPECT_EQ(l.member("a"), nullptr) << body;
  }
  // The decoder form reads the first value and ignores the trailing text.
  const Lenient first = Lenient::first("{\"a\":\"x\"} trailing");
  EXPECT_TRUE(first.isObject());
  EXPECT_EQ(first.str("a"), "x");
}

// An accessor returns a value only when the member's JSON type matches. Nothing is converted, so
// "3" is not a number and "true" is not a boolean.
TEST(JsonLenient, MembersOfTheWrongTypeReadEmpty) {
  const Lenient l = Lenient::of(R"({
    "s": "text", "n": 42, "neg": -9223372036854775808, "max": 9223372036854775807,
    "big": 9223372036854775808, "float_int": 3.0, "frac": 3.5, "exp": 1e2, "str_num": "3",
    "t": true, "str_bool": "true", "null": null, "obj": {"x": 1}, "arr": [1]
  })");
  ASSERT_TRUE(l.isObject());

  EXPECT_EQ(l.str("s"), "text");
  for (const char* key : {"n", "t", "null", "obj", "arr", "missing"}) EXPECT_EQ(l.str(key), "") << key;

  // integer reads only integer literals within int64. 9223372036854775808 overflows and reads 0,
  // and whole values written with a fraction or exponent, such as 3.0 and 1e2, also read 0.
  const struct {
    const char* key;
    int64_t want;
  } ints[] = {
      {"n", 42},        {"neg", std::numeric_limits<int64_t>::min()},
      {"max", std::numeric_limits<int64_t>::max()},
      {"big", 0},       {"float_int", 0}, {"frac", 0}, {"exp", 0}, {"str_num", 0},
      {"t", 0},         {"null", 0},      {"missing", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(l.integer(c.key), c.want) << c.key;

  // number accepts both integer and fractional literals but rejects numeric strings.
  EXPECT_DOUBLE_EQ(l.number("frac"), 3.5);
  EXPECT_DOUBLE_EQ(l.number("n"), 42);
  EXPECT_EQ(l.number("str_num"), 0);

  EXPECT_TRUE(l.boolean("t"));
  for (const char* key : {"str_bool", "n", "null", "missing"}) EXPECT_FALSE(l.boolean(key)) << key;

  // member returns a pointer into the parsed object, which the free get* helpers accept, and
  // getMember on a non-object returns nullptr.
  ASSERT_NE(l.member("obj"), nullptr);
  EXPECT_EQ(getInt(*l.member("obj"), "x"), 1);
  EXPECT_EQ(getMember(*l.member("arr"), "x"), nullptr);  // not an object

  // The free helpers work on Ordered values too, with the same type rules.
  auto o = parseOrdered(R"({"s":"v","n":7,"b":true})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(getString(*o, "s"), "v");
  EXPECT_EQ(getInt(*o, "n"), 7);
  EXPECT_TRUE(getBool(*o, "b"));
  EXPECT_EQ(getString(*o, "n"), "");
}

}  // namespace
}  // namespace zerav::json
