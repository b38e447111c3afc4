// The JSON wire format. Our peers and the files we share with them were
// written by Go's encoding/json, so everything we write must come out byte for
// byte the same: nlohmann/json holds the values and parses, but the text is
// produced by our own encoder below.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zerav::json {

// Maps: keys are written in ascending byte order (Go's map[string]T).
using Value = nlohmann::json;
// Records: members are written in insertion order (Go structs).
using Ordered = nlohmann::ordered_json;

// Go's json.Marshal: compact, HTML-safe string escapes, Go float formatting.
// NaN and infinities (which parsing never produces) are written as null.
std::string encode(const Value& v);
std::string encode(const Ordered& v);

// Go's json.MarshalIndent(v, "", indent). No trailing newline.
std::string encodeIndent(const Value& v, std::string_view indent = "  ");
std::string encodeIndent(const Ordered& v, std::string_view indent = "  ");

// The JSON string literal for s, quotes included, escaped as encode() does.
std::string quoteString(std::string_view s);

// Exactly one JSON value, optionally surrounded by white space (json.Unmarshal).
// Invalid UTF-8 and lone \u surrogate escapes inside strings decode as U+FFFD.
// Nesting deeper than 10000 levels is an error.
Result<Value> parse(std::string_view text);
Result<Ordered> parseOrdered(std::string_view text);

// The first JSON value; whatever follows it is ignored (json.Decoder.Decode).
// Empty input fails with "EOF", input that stops inside the value with
// "unexpected EOF", as the Go decoder reports them.
Result<Value> parseFirst(std::string_view text);
Result<Ordered> parseFirstOrdered(std::string_view text);

// Whether text is exactly one valid JSON value (json.Valid).
bool valid(std::string_view text);

// Rewrites a raw JSON text without insignificant white space, keeping the key
// order, the text of every number and every existing escape, and escaping
// < > & U+2028 U+2029 inside strings (what Go does when it marshals a
// json.RawMessage). Invalid JSON or trailing garbage is an error.
Result<std::string> compact(std::string_view raw);

// Reads of an outside body the way Go decodes into a struct and ignores the
// error: a body that is not a JSON object, a missing member or a member of the
// wrong type all read as the empty value ("", 0, false, nullptr).
struct Lenient {
  Value value;  // the decoded body; null when it did not decode

  // The whole body must be one JSON value (json.Unmarshal).
  static Lenient of(std::string_view body);
  // Only the first value of the body counts (json.NewDecoder(body).Decode).
  static Lenient first(std::string_view body);

  bool isObject() const;
  std::string str(std::string_view key) const;
  // A JSON integer that fits in int64: 3 reads as 3; 3.0, 3.5, 1e2, "3" and
  // 9223372036854775808 read as 0, as they fail to decode into a Go int64.
  int64_t integer(std::string_view key) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const Value* member(std::string_view key) const;
};

// The same reads on an already decoded value (obj need not be an object).
std::string getString(const Value& obj, std::string_view key);
int64_t getInt(const Value& obj, std::string_view key);
double getNumber(const Value& obj, std::string_view key);
bool getBool(const Value& obj, std::string_view key);
const Value* getMember(const Value& obj, std::string_view key);

std::string getString(const Ordered& obj, std::string_view key);
int64_t getInt(const Ordered& obj, std::string_view key);
double getNumber(const Ordered& obj, std::string_view key);
bool getBool(const Ordered& obj, std::string_view key);
const Ordered* getMember(const Ordered& obj, std::string_view key);

// The kind of a value as Go's decoder names it in its errors: "string",
// "number", "bool", "array", "object" or "null".
std::string typeName(const Value& v);

}  // namespace zerav::json
