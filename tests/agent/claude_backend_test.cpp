/*
 * Tests DispatchRouter, which delivers each event as a framed message into a FIFO that has a
 * reader; with no reader, only "dispatch" and "matrix_message" start a shell command, which gets
 * the raw body on stdin and DISPATCH_* variables. The tests also cover a full pipe that times out,
 * dropping dispatches while a command runs, reporting failures, and killing on destruction.
 * Helpers collect ErrLog texts (ErrLines), poll with a deadline (eventually), fill a FIFO
 * (fillPipe) and redirect fds 1 and 2 (CapturedStdFds). Commands leave marker files that the tests
 * wait for.
 */
#include "agent/claude_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/wakeup_event.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace zerav::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the router wrote to "standard error".
class ErrLines {
 public:
  // The lambda keeps a pointer to this object, so an ErrLines must outlive every router it is
  // given to.
  DispatchRouter::ErrLog sink() {
    return [this](const std::string& text) {
      std::lock_guard lk(mu_);
      texts_.push_back(text);
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while the router keeps writing.
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  // Exact matches only; each logged text carries its trailing newline, as kTimedOut shows.
  int count(const std::string& text) {
    int n = 0;
    for (const auto& t : texts()) n += t == text ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// Polls cond for up to 10 s; the generous limit only guards against a hang.
bool eventually(const std::function<bool()>& cond) {
  // The last cond() after the deadline gives one final check instead of failing on a sleep that
  // overran.
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A failed mkfifo is recorded, but the path is still returned so that the test runs on and reports
// what follows.
std::string makeFifo(const testing::TempDir& dir) {
  std::string path = dir.file("events.fifo");
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
  return path;
}

// Compared byte for byte, including the em dash and the newline.
constexpr const char* kTimedOut = "event pipe write timed out \u2014 treating as no reader\n";

TEST(DispatchRouterTest, TryWriteEventPipeWithoutReaderIsFalse) {
  testing::TempDir dir;
  const std::string fifo = makeFifo(dir);
  // Empty path, missing path and a FIFO with no reader all return false, and the missing path is
  // not created.
  EXPECT_FALSE(tryWriteEventPipe("", "{}"));
  EXPECT_FALSE(tryWriteEventPipe(dir.file("missing.fifo"), "{}"));
  EXPECT_FALSE(exists(dir.file("missing.fifo")));  // never created
  EXPECT_FALSE(tryWriteEventPipe(fifo, "{}"));     // a pipe nobody reads
}

TEST(DispatchRouterTest, EventsGoIntoAReadPipeAndTheCommandIsNotStarted) {
  testing::TempDir dir;
  const std::string fifo = makeFifo(dir);
  // A real reader. Opened read-write, so cat never sees the end of its
  // input when one of our writers closes, and we can check for it first.
  proc::Spec reader;
  reader.argv = {"/bin/sh", "-c", "exec cat 0<>'" + fifo + "' >'" + dir.file("out") + "'"};
  reader.stdoutMode = proc::Spec::Out::Null;
  auto cat = proc::Process::start(reader);
  ASSERT_TRUE(cat.ok()) << cat.error().message;
  // On a FIFO, a non-blocking open for writing succeeds only once a reader has it open, so this
  // waits until cat is ready before routing.
  ASSERT_TRUE(eventually([&] {
    auto fd = proc::openFifoWriteNonBlocking(fifo);
    if (fd) ::close(*fd);
    return fd.ok();
  }));

  // The escaped quote and the non-ASCII character check that the framing in the output keeps the
  // body unchanged.
  const std::string dispatch = R"({"event":"dispatch","repo":"o/r","issue":3,"intent":"fix \"it\" ✓"})";
  const std::string comment = R"({"event":"issue_comment","user":"bob","comment":"hi"})";
  ErrLines errs;
  {
    DispatchRouter router(fifo, "touch '" + dir.file("ran") + "'", errs.sink());
    router.route("dispatch", dispatch);
    router.route("issue_comment", comment);
    // Both events, framed and in routing order, with nothing between them.
    const std::string want = formatStreamJSONMessage(dispatch) + formatStreamJSONMessage(comment);
    EXPECT_TRUE(eventually([&] { return dir.read("out").size() >= want.size(); }));
    EXPECT_EQ(dir.read("out"), want);
  }
  // Checked after the router is gone: while a reader existed, neither event may start the command.
  EXPECT_FALSE(exists(dir.file("ran")));
  EXPECT_TRUE(errs.texts().empty());
}

// The script records what it was given; the marker file comes last.
std::string recorderCommand(const testing::TempDir& dir) {
  // The marker is written last, so once "done" exists, the stdin and env files are complete.
  return "cat > '" + dir.file("stdin") + "'; env | grep '^DISPATCH_' | sort > '" + dir.file("env") +
         "'; echo done > '" + dir.file("done") + "'";
}

TEST(DispatchRouterTest, CommandStartsAtOnceWithTheDispatchEnvironment) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string env;
  };
  // Expected DISPATCH_* values, sorted by the script: intent falls back to comment, an absent
  // issue is 0, and a body that is not an object leaves every field empty.
  const std::vector<Case> cases = {
      {"intent falls back to comment, issue absent", "matrix_message",
       R"({"event":"matrix_message","user":"@a:x","comment":"hello ✓","matrix_room_id":"!r:x"})",
       "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=hello ✓\nDISPATCH_ISSUE=0\nDISPATCH_MATRIX_ROOM_ID=!r:x\n"
       "DISPATCH_REPO=\nDISPATCH_SENDER=@a:x\nDISPATCH_SLOT=\n"},
      {"every field", "dispatch",
       R"({"event":"dispatch","repo":"o/r","issue":144,"user":"alice","intent":"ship it","comment":"ignored",)"
       R"("slot_name":"s1","matrix_room_id":"!q:x","dispatcher_url":"http://d:1"})",
       "DISPATCH_DISPATCHER_URL=http://d:1\nDISPATCH_INTENT=ship it\nDISPATCH_ISSUE=144\n"
       "DISPATCH_MATRIX_ROOM_ID=!q:x\nDISPATCH_REPO=o/r\nDISPATCH_SENDER=alice\nDISPATCH_SLOT=s1\n"},
      {"not an object", "dispatch", "[1,2]",
       "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=\nDISPATCH_ISSUE=0\nDISPATCH_MATRIX_ROOM_ID=\n"
       "DISPATCH_REPO=\nDISPATCH_SENDER=\nDISPATCH_SLOT=\n"},
  };
  // A same-named variable of ours is replaced, not doubled.
  ::setenv("DISPATCH_REPO", "stale", 1);
  // Each case gets its own directory and FIFO, so marker files cannot leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string fifo = makeFifo(dir);  // exists, but nobody reads it
    ErrLines errs;
    {
      DispatchRouter router(fifo, recorderCommand(dir), errs.sink());
      // The time is only printed for inspection; no bound is asserted.
      auto t0 = Clock::now();
      router.route(c.type, c.body);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      std::cout << "route returned after " << ms << " ms\n";
      ASSERT_TRUE(eventually([&] { return exists(dir.file("done")); }));
    }
    // The command sees the raw body, not the framed message written to pipes.
    EXPECT_EQ(dir.read("stdin"), c.body);
    EXPECT_EQ(dir.read("env"), c.env);
    EXPECT_TRUE(errs.texts().empty());  // in particular no pipe time-out
  }
  ::unsetenv("DISPATCH_REPO");
}

// Fills the pipe to the last byte; returns how much went in.
size_t fillPipe(const std::string& fifo) {
  // The non-blocking open for writing works only while the caller holds a read end open.
  int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (wr < 0) {
    ADD_FAILURE() << "open " << fifo << " for writing";
    return 0;
  }
  size_t filled = 0;
  const std::string block(4096, 'x');
  // 4096-byte blocks first, then single bytes, until write stops accepting, so the pipe is full to
  // the last byte whatever its capacity.
  for (size_t chunk : {block.size(), size_t{1}}) {
    for (ssize_t n; (n = ::write(wr, block.data(), chunk)) > 0;) filled += static_cast<size_t>(n);
  }
  ::close(wr);
  return filled;
}

TEST(DispatchRouterTest, FullPipeTimesOutStartsTheCommandAndStillDeliversLater) {
  testing::TempDir dir;
  const std::string fifo = makeFifo(dir);
  // A reader that stopped reading: it holds the pipe open and never drains it.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const size_t filled = fillPipe(fifo);
  ASSERT_GT(filled, 0u);

  const std::string body = R"({"event":"dispatch","intent":"late"})";
  ErrLines errs;
  {
    DispatchRouter router(fifo, "touch '" + dir.file("ran") + "'", errs.sink());
    auto t0 = Clock::now();
    router.route("dispatch", body);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::cout << "route with a full pipe returned after " << ms << " ms\n";
    // The full pipe produces exactly one time-out message, and the command then starts as though
    // there were no reader.
    EXPECT_EQ(errs.count(kTimedOut), 1);
    EXPECT_TRUE(eventually([&] { return exists(dir.file("ran")); }));

    // The writer was not stopped: once the reader drains, the line arrives whole.
    std::string got;
    const std::string want = formatStreamJSONMessage(body);
    EXPECT_TRUE(eventually([&] {
      char buf[65536];
      // Reads until the pipe is empty on each poll; got grows across polls until the filler and
      // the message have arrived.
      for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      return got.size() >= filled + want.size();
    }));
    ASSERT_GE(got.size(), filled);
    // The filler comes first, then the framed body intact.
    EXPECT_EQ(got.substr(filled), want);

    // Full again, and this time the router goes away while its writer waits:
    // destruction abandons the write instead of hanging on it.
    ASSERT_GT(fillPipe(fifo), 0u);
    // This write times out too; the scope then ends with the writer still blocked, and the test
    // must not hang there.
    router.route("issue_comment", R"({"event":"issue_comment"})");
    EXPECT_EQ(errs.count(kTimedOut), 2);
  }
  ::close(rd);
}

TEST(DispatchRouterTest, OnlyDispatchAndMatrixMessageStartTheCommand) {
  testing::TempDir dir;
  ErrLines errs;
  // An empty FIFO path means no pipe, so every event that qualifies goes to the command, which
  // appends the body and a newline.
  DispatchRouter router("", "cat >> '" + dir.file("bodies") + "'; echo >> '" + dir.file("bodies") + "'",
                        errs.sink());
  // Matching is exact and case-sensitive. Waiting after each route keeps a starting event from
  // being dropped as already running.
  for (const std::string type : {"issue_comment", "action_run", "Dispatch", "", "dispatch", "stop", "matrix_message"}) {
    router.route(type, "{\"t\":\"" + type + "\"}");
    ASSERT_TRUE(eventually([&] { return !router.commandRunning(); }));
  }
  EXPECT_EQ(dir.read("bodies"), "{\"t\":\"dispatch\"}\n{\"t\":\"matrix_message\"}\n");
  EXPECT_TRUE(errs.texts().empty());
}

TEST(DispatchRouterTest, DispatchWhileTheCommandRunsIsDropped) {
  testing::TempDir dir;
  ErrLines errs;
  // The command stays running until the test creates "release".
  DispatchRouter router("",
                        "cat >/dev/null; while [ ! -e '" + dir.file("release") + "' ]; do sleep 0.01; done; echo run >> '" +
                            dir.file("count") + "'",
                        errs.sink());
  router.route("dispatch", "{}");
  // Expected true right after route returns, so the start happens within the call.
  EXPECT_TRUE(router.commandRunning());
  router.route("matrix_message", "{}");
  router.route("dispatch", "{}");
  // Each dropped event gives one message that names its type.
  EXPECT_EQ(errs.count("matrix_message received but on-dispatch already running \u2014 skipping\n"), 1);
  EXPECT_EQ(errs.count("dispatch received but on-dispatch already running \u2014 skipping\n"), 1);

  dir.write("release", "");
  ASSERT_TRUE(eventually([&] { return !router.commandRunning(); }));
  router.route("dispatch", "{}");  // free again
  ASSERT_TRUE(eventually([&] { return !router.commandRunning(); }));
  // Two runs: the first dispatch and the one after release; the dropped events never ran.
  EXPECT_EQ(dir.read("count"), "run\nrun\n");
  EXPECT_EQ(errs.texts().size(), 2u);
}

TEST(DispatchRouterTest, FailedCommandIsReportedAndTheRouterTakesTheNextEvent) {
  ErrLines errs;
  // The command fails on every run; each failure is reported and the router still accepts the next
  // dispatch.
  DispatchRouter router("", "cat >/dev/null; exit 2", errs.sink());
  for (int i = 0; i < 2; ++i) {
    router.route("dispatch", "{}");
    ASSERT_TRUE(eventually([&] { return !router.commandRunning(); }));
  }
  EXPECT_EQ(errs.count("on-dispatch script failed: exit status 2\n"), 2);
  EXPECT_EQ(errs.texts().size(), 2u);

  // The same texts from the plain call; $$ is the command's own shell.
  EXPECT_TRUE(runOnDispatch("exit 0", "{}").ok());
  EXPECT_EQ(runOnDispatch("exit 2", "{}").error().message, "exit status 2");
  EXPECT_EQ(runOnDispatch("kill -9 $$", "{}").error().message, "signal: killed");
}

TEST(DispatchRouterTest, DestructionKillsACommandThatOutlivesTheGrace) {
  ErrLines errs;
  {
    // The fourth argument is the grace period; a 30-second sleep outlasts 100 ms, so the
    // destructor must kill it and report the signal.
    DispatchRouter router("", "exec sleep 30", errs.sink(), 100ms);
    router.route("dispatch", "{}");
  }
  EXPECT_EQ(errs.count("on-dispatch script failed: signal: killed\n"), 1);
}

// Points our fds 1 and 2 at files for the life of the object.
class CapturedStdFds {
 public:
  // Flushes first, so output buffered before the capture still goes to the original fds.
  explicit CapturedStdFds(const testing::TempDir& dir) {
    std::cout.flush();
    std::cerr.flush();
    for (int fd : {1, 2}) {
      // saved_ is indexed by fd - 1; the duplicate keeps the original open for the destructor.
      saved_[fd - 1] = ::dup(fd);
      int f = ::open(dir.file("fd" + std::to_string(fd)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(f, fd);
      ::close(f);
    }
  }
  // Points fds 1 and 2 back at the saved originals and closes the duplicates.
  ~CapturedStdFds() {
    for (int fd : {1, 2}) {
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
    }
  }

 private:
  int saved_[2] = {-1, -1};
};

TEST(DispatchRouterTest, CommandOutputAndErrorsGoToStandardError) {
  testing::TempDir dir;
  {
    CapturedStdFds captured(dir);
    // With a null sink, both output streams of the command, then the body echoed by cat, are
    // expected on fd 2.
    DispatchRouter router("", "echo to-out; echo to-err >&2; cat", nullptr);
    router.route("dispatch", R"({"x":1})");
    ASSERT_TRUE(eventually([&] { return !router.commandRunning(); }));
  }
  // Read after the capture has ended: nothing at all may reach standard output.
  EXPECT_EQ(dir.read("fd1"), "");
  EXPECT_EQ(dir.read("fd2"), "to-out\nto-err\n{\"x\":1}");
}

}  // namespace
}  // namespace zerav::agent
