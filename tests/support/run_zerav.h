// Running the built zerav binary (ZERAV_BINARY) from tests, in a clean
// environment: nothing of the developer's or CI's own setup (tokens, slots,
// HOME) leaks into what is being tested.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace zerav::testing {

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Added to the base environment. The base is clean: PATH, TMPDIR and the
  // sanitizers' *SAN_OPTIONS from outside, and HOME set to a fresh temporary
  // directory (removed afterwards) unless given here.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;                       // working directory; empty = the test's
  std::optional<std::string> stdinData;  // nullopt = /dev/null
  std::chrono::milliseconds timeout{30000};  // runZerav only
  bool inheritEnv = false;                   // base = the test's whole environment instead
  // startZerav only: where the service's stdout / stderr go (created or
  // truncated; the same file may take both). Empty = the test's own.
  std::string stdoutFile, stderrFile;
};

struct RunResult {
  int exitCode = -1;  // 128+signal when killed, -1 when it could not run or timed out
  std::string out, err;
};

// Runs zerav to the end. A run that outlasts opts.timeout is killed (with
// its process group) and reported as a test failure.
RunResult runZerav(const RunOptions& opts);

// Starts zerav as a long-running service in its own process group; the
// Process kills the group when destroyed. A failed start is a test failure
// and yields nullptr. Its temporary HOME lives until the test program ends.
std::unique_ptr<proc::Process> startZerav(const RunOptions& opts);

// Waits until the file contains text; on time-out the failure shows what the
// file held. Use as ASSERT_TRUE(waitForText(...)).
::testing::AssertionResult waitForText(const std::string& file, std::string_view text,
                                       std::chrono::milliseconds timeout);

}  // namespace zerav::testing
