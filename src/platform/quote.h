// Go-compatible text helpers: %q quoting, strings.TrimSpace and the UTF-8
// decoding rules the rest of the platform code relies on (an invalid byte is
// one U+FFFD of width 1, exactly as Go's utf8.DecodeRuneInString reports it).
#pragma once

#include <string>
#include <string_view>

namespace zerav {

// One decoded code point. For an invalid or truncated sequence, rune is
// U+FFFD and size is 1 (only the first byte is consumed); for an empty input
// both are 0/U+FFFD with size 0.
struct DecodedRune {
  char32_t rune = 0xFFFD;
  int size = 0;
};

DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of r; invalid code points (surrogates, > U+10FFFF)
// are written as U+FFFD.
void appendUTF8(std::string& out, char32_t r);

// Go's strconv.Quote (the %q verb): a double-quoted Go string literal.
std::string goQuote(std::string_view s);

// Go's strings.TrimSpace: strips leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

}  // namespace zerav
