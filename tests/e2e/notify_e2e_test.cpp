// agent done and agent opened-pr against a fake dispatcher.
#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "support/run_zerav.h"
#include "support/tempdir.h"

namespace zerav::testing {
namespace {

// The directory is passed through unchanged. The call without one passes an explicit --slot, so it
// does not rely on detecting the slot from the path.
RunResult zerav(std::vector<std::string> args, std::string dir = "") {
  RunOptions o;
  o.args = std::move(args);
  o.dir = std::move(dir);
  return runZerav(o);
}

TEST(NotifyE2E, DoneAndOpenedPRFromASlotWorktree) {
  FakeHttpPeer dispatcher;
  dispatcher.on("POST", "/slot/free", 200, "");
  dispatcher.on("POST", "/slot/opened-pr", 200, "");
  TempDir dir("zerav-notify");
  // Running from a subdirectory below the slot directory checks that the slot name is found from
  // an ancestor path component, not only from the working directory's own name.
  const std::string slot = dir.mkdir("zerav-slot-3/src");

  auto done = zerav({"agent", "done", "--dispatcher-url", dispatcher.url()}, slot);
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot zerav-slot-3 marked free\n");
  // The PR argument 0x10 is read as hexadecimal, so both the printed line and the request body
  // carry 16.
  auto pr = zerav({"agent", "opened-pr", "0x10", "--dispatcher-url", dispatcher.url()}, slot);
  EXPECT_EQ(pr.exitCode, 0) << pr.err;
  EXPECT_EQ(pr.out, "slot zerav-slot-3 recorded opened PR #16\n");
  auto named = zerav({"agent", "done", "--slot", "kube-slot-1", "--dispatcher-url", dispatcher.url()});
  EXPECT_EQ(named.out, "slot kube-slot-1 marked free\n");

  auto reqs = dispatcher.requests();
  // One request per command, in the order they ran; the first request also checks that bodies are
  // sent as JSON.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/slot/free");
  EXPECT_EQ(reqs[0].body, R"({"slot":"zerav-slot-3"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/slot/opened-pr");
  EXPECT_EQ(reqs[1].body, R"({"pr":16,"slot":"zerav-slot-3"})");
  EXPECT_EQ(reqs[2].body, R"({"slot":"kube-slot-1"})");
}

TEST(NotifyE2E, Failures) {
  FakeHttpPeer dispatcher;
  dispatcher.on("POST", "/slot/free", 404, "unknown slot\n");
  dispatcher.on("POST", "/slot/opened-pr", 404, "unknown slot\n");
  TempDir dir("zerav-notify");
  const std::string slot = dir.mkdir("zerav-slot-1");
  const std::string outside = dir.mkdir("elsewhere");
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string message;
  } cases[] = {
      {{"agent", "opened-pr", "0"}, slot, "pr must be a positive integer, got \"0\""},
      {{"agent", "opened-pr", "x12"}, slot, "pr must be a positive integer, got \"x12\""},
      {{"agent", "opened-pr", "180"}, outside,
       "--slot not set and could not auto-detect from path: not inside a zerav-slot-N or kube-slot-N worktree "
       "(current path: " + outside + ")"},
      {{"agent", "done"}, slot, "notifying dispatcher: HTTP 404: unknown slot\n"},
      {{"agent", "opened-pr", "5"}, slot, "HTTP 404: unknown slot\n"},
      {{"agent", "opened-pr"}, slot, "accepts 1 arg(s), received 0"},
  };
  for (auto& c : cases) {
    // The URL is appended after the positional arguments in the --flag=value form. The no-argument
    // case therefore still sees zero positionals, and both flag spellings get exercised.
    c.args.push_back("--dispatcher-url=" + dispatcher.url());
    auto r = zerav(c.args, c.dir);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    // The prefix check wants Error: and the message, then a newline. For the HTTP cases the
    // dispatcher's own trailing newline stays in the message, so stderr ends in two newlines.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    // The suffix check pins the message to the very end of stderr, so no usage text or other
    // output may follow it.
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 1), c.message + "\n") << r.err;
  }
  // No listener is expected on this loopback port, so the POST fails at connection time. The
  // transport error follows the quoted request URL.
  auto down = zerav({"agent", "done", "--slot", "s", "--dispatcher-url", "http://127.0.0.1:1"});
  EXPECT_NE(down.err.find("Error: notifying dispatcher: Post \"http://127.0.0.1:1/slot/free\": "), std::string::npos)
      << down.err;
}

}  // namespace
}  // namespace zerav::testing
