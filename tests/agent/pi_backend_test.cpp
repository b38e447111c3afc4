/*
 * Tests the pi RPC backend in two ways. One runs the fake-pi program through a generated shell
 * wrapper. The other uses an in-process FakeChild, where the test holds the far end of both pipes.
 * Backends come from newPiRPCBackend, or from newPiRPCBackendWithProc for a child that was spawned
 * earlier or faked. Each backend logs into a LogLines sink, where tests wait for or count exact
 * lines. The cases cover the readiness handshake, start failures and timeouts, routing of events
 * as prompt or steer frames numbered req_N, close and kill, and concurrent routing.
 */
#include "agent/pi_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/tempdir.h"

namespace zerav::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This is the first frame the backend writes to every child. Tests compare what the child received
// against it.
constexpr const char* kProbe = R"({"id":"zerav_ready_probe","type":"get_state"})";

// The backend calls the sink from its own threads while the test thread reads the lines. Every
// access therefore takes mu_, and each append wakes any waitFor.
class LogLines {
 public:
  // The lambda captures this, so the LogLines must outlive any backend holding the sink.
  PiLogf sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines are compared whole, so a line that only starts with the text does not count.
  int count(const std::string& line) {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // Waits (10 s at most, a guard against hanging) until line has been logged n times.
  bool waitFor(const std::string& line, int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return std::count(lines_.begin(), lines_.end(), line) >= n; });
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. It returns the
  // first such line, or "" when none matches.
  std::string startingWith(const std::string& prefix) {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// ---- over the fake-pi program ----

// A wrapper that starts fake-pi with the given settings and passes its
// arguments on; exec keeps the pid.
std::string fakePiBinary(const testing::TempDir& dir, const std::string& mode, const std::string& moreEnv = "") {
  // From the expected pi.log contents, fake-pi writes its argv and each line it receives to
  // FAKE_PI_LOG. moreEnv is pasted into the command unquoted, so it must already be valid shell
  // assignments.
  const std::string path = dir.file("pi");
  dir.write("pi", "#!/bin/sh\nFAKE_PI_MODE=" + mode + " FAKE_PI_LOG='" + dir.file("pi.log") + "' " + moreEnv +
                      " exec '" ZERAV_FAKES_DIR "/fake-pi' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Example: "a\nb\n" and "a\nb" both give {"a","b"}. A final newline adds no empty element, and an
// unterminated tail is kept.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Each mode proves readiness differently. "ready" sends a ready frame. "npm" only answers the
// probe. The banner case logs a non-JSON line as unparseable before the ready frame.
TEST(PiRPCBackendTest, HandshakeWithReadyNpmStyleAndBannerChildren) {
  struct Case {
    const char* mode;
    std::string env;
    std::vector<std::string> wantLogged;
  };
  const std::vector<Case> cases = {
      {"ready", "", {R"(pi> {"type":"ready"})"}},
      // No ready frame at all: the answer to the probe is the proof of life.
      {"npm", "", {"pi get_state [zerav_ready_probe] accepted"}},
      {"ready", "FAKE_PI_BANNER='pi 0.9 starting up'",
       {"pi> (unparseable frame) pi 0.9 starting up", R"(pi> {"type":"ready"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.env);
    testing::TempDir dir;
    LogLines log;
    auto b = newPiRPCBackend(fakePiBinary(dir, c.mode, c.env), {"--provider", "X", "--model", "Y"}, log.sink());
    ASSERT_TRUE(b.ok()) << b.error().message;
    // The ready line ends with the pid, so it can only be found by its prefix.
    const std::string readyLine = log.startingWith("pi rpc backend ready (pid ");
    EXPECT_FALSE(readyLine.empty());
    for (const auto& want : c.wantLogged) EXPECT_TRUE(log.waitFor(want)) << want;
    // The probe's answer is logged even when a ready frame came first.
    EXPECT_TRUE(log.waitFor("pi get_state [zerav_ready_probe] accepted"));
    EXPECT_FALSE((*b)->isStreaming());

    (*b)->close();
    (*b)->close();
    // close has just been called twice, so the log is read only after a repeated close has
    // returned.
    auto lines = log.lines();
    // The banner comes first, and readiness is only reported once it was seen.
    if (!c.env.empty()) {
      EXPECT_EQ(lines.front(), c.wantLogged.front());
    }
    // The last readiness sign must appear before the backend reports ready.
    EXPECT_LT(std::find(lines.begin(), lines.end(), c.wantLogged.back()),
              std::find(lines.begin(), lines.end(), readyLine));
    EXPECT_EQ(log.startingWith("pi did not exit"), "");  // it left on stdin EOF
    // Two lines mean the child got only its argv and the probe. The argv shows "--mode rpc" placed
    // before the given arguments.
    auto received = splitLines(dir.read("pi.log"));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "argv: --mode rpc --provider X --model Y");
    EXPECT_EQ(received[1], kProbe);
  }
}

TEST(PiRPCBackendTest, StartFailures) {
  testing::TempDir dir;
  LogLines log;

  // A bare name is looked up on PATH, and the whole error text is checked word for word.
  auto missing = newPiRPCBackend("zerav-no-such-pi", {}, log.sink());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "starting zerav-no-such-pi: exec: \"zerav-no-such-pi\": executable file not found in $PATH");

  // In "die" mode the child exits before any ready sign, so the backend reports the exit instead
  // of waiting for the timeout.
  auto died = newPiRPCBackend(fakePiBinary(dir, "die"), {}, log.sink());
  ASSERT_FALSE(died.ok());
  EXPECT_EQ(died.error().message, "pi process exited before sending ready");

  // Silent: reads, never answers, and stays after stdin closes, so it is killed.
  auto silent = newPiRPCBackend(fakePiBinary(dir, "silent"), {}, log.sink(), PiLimits{200ms, 200ms});
  // The first PiLimits field is the one named in the timeout message.
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "timed out after 200ms waiting for pi ready frame");
  const std::string killLine = log.startingWith("pi did not exit on stdin close; killing pid ");
  ASSERT_FALSE(killLine.empty());
  // The pid is the last space-separated token of the kill line.
  const int pid = std::stoi(killLine.substr(killLine.rfind(' ') + 1));
  // kill with signal 0 only tests whether the pid exists. A zombie would still pass that test, so
  // failure here means the child was also reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_EQ(log.startingWith("pi rpc backend ready"), "");
}

TEST(PiRPCBackendTest, RoutesPromptsAndSteersWhileStreaming) {
  testing::TempDir dir;
  LogLines log;
  // Spawning first gives the test the child's stdin descriptor before the backend takes it over.
  auto child = spawnPi(fakePiBinary(dir, "ready"), {});
  ASSERT_TRUE(child.ok()) << child.error().message;
  // Our own line into the child's stdin, to end its run when we want.
  const int control = ::fcntl(child->stdinFd, F_DUPFD_CLOEXEC, 3);
  auto b = newPiRPCBackendWithProc(std::move(child->proc), child->stdinFd, child->stdoutFd, log.sink());
  ASSERT_TRUE(b.ok()) << b.error().message;
  PiRPCBackend& pi = **b;

  // While the child is not streaming, an issue_comment produces no frame and takes no number,
  // which is why the dispatch below is req_1.
  pi.route("issue_comment", R"({"event":"issue_comment","user":"bob","comment":"early"})");  // idle: ignored
  pi.route("dispatch", R"({"event":"dispatch","intent":"fix the bug"})");
  // fake-pi answers a prompt with agent_start. From then on isStreaming is true, and routed events
  // go out as steer frames.
  ASSERT_TRUE(log.waitFor(R"(pi> {"type":"agent_start"})"));
  EXPECT_TRUE(pi.isStreaming());
  pi.route("issue_comment", R"({"event":"issue_comment","user":"bob","comment":"also this"})");
  pi.route("pull_request_closed", R"({"event":"pull_request_closed","status":"merged","title":"T"})");

  // end_run is meant for fake-pi itself, which replies with agent_end. It still appears among the
  // lines fake-pi logged as received.
  const std::string endRun = "{\"type\":\"end_run\"}\n";
  ASSERT_EQ(::write(control, endRun.data(), endRun.size()), static_cast<ssize_t>(endRun.size()));
  ASSERT_TRUE(log.waitFor(R"(pi> {"type":"agent_end"})"));
  EXPECT_FALSE(pi.isStreaming());
  // Once idle again, action_run is dropped and matrix_message becomes a prompt numbered req_4.
  // Dropped events use up no numbers.
  pi.route("action_run", R"({"event":"action_run"})");  // idle again: ignored
  pi.route("matrix_message", R"({"event":"matrix_message","user":"@a:x","comment":"hey","matrix_room_id":"!r:x"})");
  ASSERT_TRUE(log.waitFor("pi prompt [req_4] accepted"));
  ::close(control);
  // control was closed first because the child's stdin stays open through that duplicate. Without
  // it, the child would not see EOF when the backend closes its own end.
  pi.close();

  EXPECT_EQ(log.count("pi prompt [req_1] accepted"), 1);
  EXPECT_EQ(log.count("pi steer [req_2] accepted"), 1);
  EXPECT_EQ(log.count("pi steer [req_3] accepted"), 1);
  // This list shows the message formats: "[Dispatch] intent", "[Issue comment from
  // user]\ncomment", "[PR merged] title", and a Matrix message with its room on a last line.
  const std::vector<std::string> want = {
      "argv: --mode rpc",
      kProbe,
      R"({"id":"req_1","type":"prompt","message":"[Dispatch] fix the bug"})",
      R"({"id":"req_2","type":"steer","message":"[Issue comment from bob]\nalso this"})",
      R"({"id":"req_3","type":"steer","message":"[PR merged] T"})",
      R"({"type":"end_run"})",
      R"({"id":"req_4","type":"prompt","message":"[Matrix message from @a:x]\nhey\nMatrix room: !r:x"})",
  };
  EXPECT_EQ(splitLines(dir.read("pi.log")), want);
}

TEST(PiRPCBackendTest, CloseKillsAChildThatIgnoresStdinClose) {
  testing::TempDir dir;
  LogLines log;
  // The ready limit is 15 s so that ready is reached. The kill that follows close is what is under
  // test.
  auto b = newPiRPCBackend(fakePiBinary(dir, "ignore-close"), {}, log.sink(), PiLimits{15s, 200ms});
  ASSERT_TRUE(b.ok()) << b.error().message;
  const std::string readyLine = log.startingWith("pi rpc backend ready (pid ");
  // Example: a line ending "(pid 123)" gives "123". The substring starts after the last space and
  // leaves off the closing ")".
  const std::string pid = readyLine.substr(readyLine.rfind(' ') + 1, readyLine.size() - readyLine.rfind(' ') - 2);

  // Several closers at once; each returns only when the read loop has ended.
  std::vector<std::thread> closers;
  // The three closers run at once, yet the kill must be logged exactly once.
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { (*b)->close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(log.count("pi did not exit on stdin close; killing pid " + pid), 1);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);

  // After close, routing only logs the failed write.
  (*b)->route("dispatch", R"({"event":"dispatch"})");
  // Even after close, the dispatch still takes req_1 and logs the failed write with its error
  // text.
  EXPECT_EQ(log.count("pi prompt [req_1] write: write |1: file already closed"), 1);
}

// ---- over an in-process child: the test is the other end of both pipes ----

class FakeChild {
 public:
  // Both pipes are created with O_CLOEXEC. toChild_ carries the backend's writes to the test, and
  // fromChild_ carries the test's writes to the backend.
  FakeChild() {
    if (::pipe2(toChild_, O_CLOEXEC) != 0 || ::pipe2(fromChild_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  }
  // Only the test's own ends are closed here. The backend's ends were handed over by backendStdin
  // and backendStdout, which left -1 behind.
  ~FakeChild() {
    for (int fd : {toChild_[0], fromChild_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The process for the backend; it ends when killed or when exit() is called.
  std::unique_ptr<PiProcess> proc() { return std::make_unique<Proc>(state_); }
  // std::exchange hands the descriptor over once and leaves -1, so neither this object nor a
  // second call can reuse it.
  int backendStdin() { return std::exchange(toChild_[1], -1); }
  int backendStdout() { return std::exchange(fromChild_[0], -1); }

  // The loop repeats partial writes until the whole text is sent, or records a failure.
  void send(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fromChild_[1], rest.data(), rest.size());
      if (n <= 0) {
        ADD_FAILURE() << "write to backend";
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line the backend wrote, "\n" included; "" after 10 s or at EOF.
  std::string readLine() {
    // pending_ keeps any bytes past the first newline for the next call.
    size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
      struct pollfd p {toChild_[0], POLLIN, 0};
      char buf[65536];
      ssize_t n;
      // The poll limit of 10000 ms is the 10 s guard. A read of 0 bytes means the backend closed
      // its stdin.
      if (::poll(&p, 1, 10000) <= 0 || (n = ::read(toChild_[0], buf, sizeof buf)) <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    return line;
  }
  // Once nobody reads the pipe, the backend's next writes fail with EPIPE.
  // WriteToADeadChildIsLogged logs this as "broken pipe".
  void closeStdinReadEnd() {
    ::close(toChild_[0]);
    toChild_[0] = -1;
  }
  // Ends "the child": its stdout closes and wait() returns.
  void exit() {
    // Closing the test's write end gives the backend's reader EOF.
    if (fromChild_[1] >= 0) ::close(fromChild_[1]);
    fromChild_[1] = -1;
    // end(false) marks a normal exit, so wait() returns an ok status.
    state_->end(false);
  }
  bool killed() { return state_->killed(); }

 private:
  // The State is shared through shared_ptr by FakeChild and every Proc. A Proc held by the backend
  // keeps it alive after the FakeChild is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false, wasKilled = false;
    void end(bool byKill) {
      std::lock_guard lk(mu);
      // Only the first end counts. A kill after exit() does not mark the child as killed, and an
      // exit after a kill does not clear the flag.
      if (!ended) wasKilled = byKill;
      ended = true;
      cv.notify_all();
    }
    bool killed() {
      std::lock_guard lk(mu);
      return wasKilled;
    }
  };
  struct Proc : PiProcess {
    explicit Proc(std::shared_ptr<State> s) : state(std::move(s)) {}
    void kill() override { state->end(true); }
    // The fixed pid 4242 is what the backend's kill log line is expected to show.
    int pid() const override { return 4242; }
    Status wait() override {
      std::unique_lock lk(state->mu);
      state->cv.wait(lk, [&] { return state->ended; });
      // After kill() the error reads like a child ended by a signal. After exit() the status is
      // ok.
      return state->wasKilled ? Status(Error("signal: killed")) : okStatus();
    }
    std::shared_ptr<State> state;
  };

  std::string pending_;          // read from toChild_ but not yet returned
  int toChild_[2] = {-1, -1};    // backend writes [1], we read [0]
  int fromChild_[2] = {-1, -1};  // we write [1], backend reads [0]
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(PiRPCBackendTest, ReadinessComesOnlyFromReadyOrTheProbeAnswer) {
  struct Case {
    const char* name;
    std::string frames;
    bool ready;
    bool thenExit = false;  // the child ends right after those frames
  };
  // A probe answer counts as readiness even with success false. A non-string type or a response
  // with another id does not.
  const std::vector<Case> cases = {
      {"ready frame", "{\"type\":\"ready\"}\n", true},
      {"ready, padded and after blank lines", "\n  \r\n\t{\"type\":\"ready\"}  \r\n", true},
      {"probe accepted", R"({"type":"response","id":"zerav_ready_probe","command":"get_state","success":true})" "\n",
       true},
      {"probe rejected",
       R"({"type":"response","id":"zerav_ready_probe","command":"get_state","success":false,"error":"no"})" "\n",
       true},
      {"ready as the last line without newline", "{\"type\":\"ready\"}", true, true},
      {"exit before anything", "", false, true},
      {"answer to something else", R"({"type":"response","id":"req_9","success":true})" "\n", false},
      {"agent events", "{\"type\":\"agent_start\"}\n{\"type\":\"agent_end\"}\n", false},
      {"banner only", "pi says hello\n", false},
      {"type of the wrong kind", "{\"type\":[\"ready\"]}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChild child;
    child.send(c.frames);
    // The frames and the exit both come before the backend is built, so it reads them followed by
    // EOF.
    if (c.thenExit) child.exit();
    LogLines log;
    auto b = newPiRPCBackendWithProc(child.proc(), child.backendStdin(), child.backendStdout(), log.sink(),
                                     PiLimits{150ms, 50ms});
    // The probe is written whatever the child has already sent.
    EXPECT_EQ(child.readLine(), std::string(kProbe) + "\n");
    if (c.ready) {
      ASSERT_TRUE(b.ok()) << b.error().message;
      child.exit();
      (*b)->close();
      // The child exited before close, so close has no need to kill it.
      EXPECT_FALSE(child.killed());
    } else if (c.thenExit) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message, "pi process exited before sending ready");
      EXPECT_FALSE(child.killed());
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message, "timed out after 150ms waiting for pi ready frame");
      // FakeChild does not end when its stdin closes, so after the timeout the backend has to kill
      // it.
      EXPECT_TRUE(child.killed());
      EXPECT_EQ(log.count("pi did not exit on stdin close; killing pid 4242"), 1);
    }
  }
}

TEST(PiRPCBackendTest, FramesAndTheirLogLines) {
  FakeChild child;
  child.send("{\"type\":\"ready\"}\n");
  LogLines log;
  auto b = newPiRPCBackendWithProc(child.proc(), child.backendStdin(), child.backendStdout(), log.sink(),
                                   PiLimits{5s, 5s});
  ASSERT_TRUE(b.ok()) << b.error().message;
  PiRPCBackend& pi = **b;
  ASSERT_EQ(child.readLine(), std::string(kProbe) + "\n");

  pi.route("dispatch", R"({"event":"dispatch","intent":"go <now> & \"fast\""})");
  EXPECT_EQ(child.readLine(),
            R"({"id":"req_1","type":"prompt","message":"[Dispatch] go \u003cnow\u003e \u0026 \"fast\""})" "\n");

  child.send("{\"type\":\"ready\"}\n");  // a second one is only logged
  // A rejected response logs "REJECTED" with the response's error text.
  child.send(R"({"type":"response","id":"req_1","command":"prompt","success":false,"error":"agent busy"})" "\n");
  // No req_2 was sent. The log line still takes the command name from the response itself.
  child.send(R"({"type":"response","id":"req_2","command":"steer","success":true})" "\n");
  child.send("{\"type\":\"agent_start\"}\n");
  child.send("{not json\n");
  ASSERT_TRUE(log.waitFor("pi> (unparseable frame) {not json"));
  EXPECT_TRUE(pi.isStreaming());
  EXPECT_EQ(log.count(R"(pi> {"type":"ready"})"), 2);
  EXPECT_EQ(log.count("pi prompt [req_1] REJECTED: agent busy"), 1);
  EXPECT_EQ(log.count("pi steer [req_2] accepted"), 1);
  EXPECT_EQ(log.startingWith(R"(pi> {"type":"response")"), "");  // responses have only their own line

  // A line past 1 MiB ends reading.
  child.send(std::string((1 << 20) + 10, 'a'));
  ASSERT_TRUE(log.waitFor("pi stdout scanner: bufio.Scanner: token too long"));
  child.exit();
  pi.close();
  // The child ended through exit(), so close finishes without a kill even though the reader had
  // stopped.
  EXPECT_FALSE(child.killed());
}

TEST(PiRPCBackendTest, WriteToADeadChildIsLogged) {
  FakeChild child;
  child.send("{\"type\":\"ready\"}\n");
  LogLines log;
  auto b = newPiRPCBackendWithProc(child.proc(), child.backendStdin(), child.backendStdout(), log.sink());
  ASSERT_TRUE(b.ok()) << b.error().message;
  child.closeStdinReadEnd();  // nobody reads its stdin any more
  (*b)->route("matrix_message", R"({"event":"matrix_message"})");
  (*b)->route("stop", R"({"event":"stop"})");  // ignored: uses no number
  (*b)->route("dispatch", R"({"event":"dispatch"})");
  // matrix_message takes req_1 and dispatch takes req_2, so the ignored stop consumed no number.
  EXPECT_EQ(log.count("pi prompt [req_1] write: write |1: broken pipe"), 1);
  EXPECT_EQ(log.count("pi prompt [req_2] write: write |1: broken pipe"), 1);
  child.exit();
}

TEST(PiRPCBackendTest, ConcurrentRoutesGetDistinctNumbersAndWholeFrames) {
  FakeChild child;
  child.send("{\"type\":\"ready\"}\n");
  // A null sink is accepted, so this test checks frames only, not log lines.
  auto b = newPiRPCBackendWithProc(child.proc(), child.backendStdin(), child.backendStdout(), nullptr);
  ASSERT_TRUE(b.ok()) << b.error().message;
  ASSERT_EQ(child.readLine(), std::string(kProbe) + "\n");

  constexpr int kThreads = 4, kEach = 25;
  // A long message, so that a frame does not fit in one atomic pipe write.
  const std::string body = json::encode(json::Value{{"event", "dispatch"}, {"intent", std::string(9000, 'z')}});
  std::vector<std::thread> routers;
  for (int t = 0; t < kThreads; ++t) {
    routers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) (*b)->route("dispatch", body);
    });
  }
  std::set<std::string> ids;
  // The test reads while the routers write. Otherwise the pipe would fill and block them, and it
  // stops after exactly 4 × 25 = 100 lines.
  for (int i = 0; i < kThreads * kEach; ++i) {
    std::string line = child.readLine();
    auto frame = json::parse(line);
    if (!frame.ok()) {
      ADD_FAILURE() << "not one whole frame: " << line.substr(0, 80);
      child.closeStdinReadEnd();  // lets the routers finish
      break;
    }
    EXPECT_EQ(json::getString(*frame, "message"), "[Dispatch] " + std::string(9000, 'z'));
    ids.insert(json::getString(*frame, "id"));
  }
  for (auto& t : routers) t.join();
  // All 100 ids must differ, and the set must include req_1 and req_100.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(ids.count("req_1") && ids.count("req_100"));
  child.exit();
}

}  // namespace
}  // namespace zerav::agent
