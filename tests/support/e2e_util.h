// Small helpers shared by the end-to-end tests.
#pragma once

#include <string>

namespace zerav::testing {

// A loopback port that was free a moment ago (the services take fixed ports by design).
int freePort();
// The whole content of a file, "" when it cannot be read.
std::string readAll(const std::string& path);
// How often needle occurs in text.
int countOf(const std::string& text, const std::string& needle);

}  // namespace zerav::testing
