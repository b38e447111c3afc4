/*
 * Drives the process layer end to end by spawning real shell and utility children. The tests cover
 * feeding stdin while both output streams are captured, exit-status and signal reporting,
 * start-failure text, environment and directory setup, timeouts, kills, group reaping and pipe
 * descriptors not leaking between children. Further tests run LineReader over plain pipes, the
 * non-blocking FIFO writer and its deadline, SignalWatcher's shared delivery and handler
 * restoration, and the fs helpers for atomic writes, locking and error text. Most tests build a
 * Spec, start or run it, then check the Output fields or the Error's text and kind.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/fsutil.h"
#include "platform/signals.h"
#include "support/tempdir.h"

namespace zerav {
namespace {

using namespace std::chrono_literals;
using proc::Spec;
using zerav::testing::TempDir;

// Entries other than . and .. are returned sorted, so tests can compare against a fixed vector; a
// directory that cannot be opened yields an empty list rather than an error.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // Lowercase filler whose i/4096 term shifts the sequence by 21 letters (mod 26) from one
  // 4096-byte block to the next, so a block copied to a neighbouring offset breaks the comparison.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Wraps a script as sh -c; every other Spec field keeps its default.
Spec shell(std::string script) {
  Spec s;
  s.argv = {"sh", "-c", std::move(script)};
  return s;
}

TEST(Process, FeedsStdinWhileCapturingBothStreams) {
  // More than any pipe buffer in every direction at once: stalls if stdin is
  // written before the outputs are read, or one output before the other.
  const std::string data = pattern((1 << 20) + 12345);
  // tee copies stdin to both stdout and stderr, so each capture must equal the input byte for
  // byte.
  Spec s = shell("tee /dev/stderr");
  s.stdinData = data;
  s.stderrMode = Spec::Out::Capture;
  auto p = proc::Process::start(s);
  ASSERT_TRUE(p) << p.error().what();
  // waitFor returns an empty optional on timeout, so the 60-second bound turns a deadlock into a
  // failed assertion instead of a hung test.
  auto r = (*p)->waitFor(60s);
  ASSERT_TRUE(r.has_value()) << "stuck: stdin and the outputs are not served together";
  EXPECT_EQ(r->exitCode, 0);
  // Compared with == so a mismatch prints only the size, not a megabyte of text.
  EXPECT_TRUE(r->out == data) << "stdout differs, " << r->out.size() << " bytes";
  EXPECT_TRUE(r->err == data) << "stderr differs, " << r->err.size() << " bytes";
}

// Taken before any test runs: whether SIGPIPE was ignored by whoever started
// us (then children rightly inherit that).
const bool kSigpipeIgnoredAtStart = [] {
  // A null new action only queries the current disposition and changes nothing.
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}();

TEST(Process, ExitStatusAndSignalEnds) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    int exitCode, termSignal;
    const char* text;  // exitError's message
  };
  // exitCode is -1 whenever a signal ended the child, and termSignal is 0 for a normal exit.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, 0, "exit status 3"},
      {"echo ok", "ok\n", "", 0, 0, "exit status 0"},
      {"echo before; kill -KILL $$", "before\n", "", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", "", "", -1, SIGTERM, "signal: terminated"},
      // We ignore SIGPIPE ourselves; the child must get the default back.
      {"kill -PIPE $$", "", "", -1, SIGPIPE, "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // When SIGPIPE was already ignored at start the child inherits that, kill -PIPE would not end
    // it, and the case is skipped.
    if (c.termSignal == SIGPIPE && kSigpipeIgnoredAtStart) continue;
    Spec s = shell(c.script);
    s.stderrMode = Spec::Out::Capture;
    // run starts the child and waits for it, yielding either the Output or the start Error.
    auto r = proc::run(s);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->termSignal, c.termSignal);
    EXPECT_EQ(proc::exitError(*r).what(), c.text);
  }
}

TEST(Process, StartFailuresReadLikeGo) {
  TempDir tmp;
  tmp.write("plain", "#!/bin/sh\n");  // not executable
  struct Case {
    std::string prog, dir, message;
    ErrorKind kind;
  };
  // A bare name fails the PATH search with an exec: message, a path with a slash fails at
  // fork/exec with the errno text, and a missing dir fails at chdir; permission denied maps to
  // Generic, the missing cases to NotFound.
  const Case cases[] = {
      {"zerav-no-such-program", "", "exec: \"zerav-no-such-program\": executable file not found in $PATH",
       ErrorKind::NotFound},
      {tmp.file("missing"), "", "fork/exec " + tmp.file("missing") + ": no such file or directory",
       ErrorKind::NotFound},
      {tmp.file("plain"), "", "fork/exec " + tmp.file("plain") + ": permission denied", ErrorKind::Generic},
      {"true", tmp.file("nodir"), "chdir " + tmp.file("nodir") + ": no such file or directory",
       ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    Spec s;
    s.argv = {c.prog};
    s.dir = c.dir;
    auto r = proc::run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.message);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  TempDir tmp;
  char real[PATH_MAX];
  // pwd prints the resolved path, so the temp dir is resolved first in case it sits under a
  // symlink.
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  Spec s = shell("echo \"$A $B $C\"; env | grep -c '^B='; pwd");
  s.env = std::vector<std::string>{"A=1", "B=2"};
  // extraEnv is layered over env: B is overridden rather than added twice (grep -c prints 1) and C
  // is appended, giving 1 3 4.
  s.extraEnv = {{"B", "3"}, {"C", "4"}};
  s.dir = tmp.path();
  auto r = proc::run(s);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->out, "1 3 4\n1\n" + std::string(real) + "\n");
}

TEST(Process, WaitForTimesOutThenKillEndsIt) {
  // exec makes sleep replace the shell, so later signals reach the sleeping process directly.
  Spec s = shell("echo ready; exec sleep 30");
  s.stdoutMode = Spec::Out::Pipe;
  auto p = proc::Process::start(s);
  ASSERT_TRUE(p) << p.error().what();
  proc::LineReader lines((*p)->stdoutFd());
  EXPECT_EQ(lines.next(), "ready");

  // A 50 ms wait on a 30-second sleep must time out and leave the child running.
  EXPECT_FALSE((*p)->waitFor(50ms).has_value());
  EXPECT_TRUE((*p)->running());
  (*p)->kill(SIGTERM);
  auto out = (*p)->waitFor(10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->termSignal, SIGTERM);
  EXPECT_FALSE((*p)->running());
  EXPECT_EQ(lines.next(), std::nullopt);  // the pipe reached EOF with the child gone
}

// A zombie or nothing at all: the process no longer runs.
bool gone(int pid) {
  std::string stat;
  if (auto data = fs::readFile("/proc/" + std::to_string(pid) + "/stat")) stat = *data;
  // The state letter follows the last ')', because the command name in parentheses may itself
  // contain one; a missing /proc entry leaves stat empty and counts as gone.
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

TEST(Process, DestructionKillsAndReapsTheGroup) {
  // The shell prints its background sleep's pid and then waits, so that sleep is a grandchild in
  // the new process group.
  Spec s = shell("sleep 30 & echo $!; wait");
  s.stdoutMode = Spec::Out::Pipe;
  s.newProcessGroup = true;
  auto p = proc::Process::start(s);
  ASSERT_TRUE(p) << p.error().what();
  const int pid = (*p)->pid();
  auto line = proc::LineReader((*p)->stdoutFd()).next();
  ASSERT_TRUE(line.has_value());
  const int grandchild = std::stoi(*line);
  ASSERT_FALSE(gone(grandchild));

  // Resetting the owner destroys the Process, which must kill the group and reap the direct child;
  // waitpid then fails with ECHILD because nothing is left to collect.
  p->reset();
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1) << "the child was not reaped";
  EXPECT_EQ(errno, ECHILD);
  // The grandchild was killed with the group; its new parent reaps it some time.
  for (int i = 0; i < 1000 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
}

TEST(Process, KillFromAnotherThreadEndsWait) {
  Spec s;
  s.argv = {"sleep", "30"};
  auto p = proc::Process::start(s);
  ASSERT_TRUE(p) << p.error().what();
  std::optional<proc::Output> out;
  // wait blocks in the helper thread while kill comes from the main thread; the expected SIGKILL
  // shows what kill sends with no argument.
  std::jthread waiter([&] {
    if (auto r = (*p)->wait()) out = *r;
  });
  (*p)->kill();
  waiter.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->termSignal, SIGKILL);
}

TEST(Process, ChildrenDoNotInheritEachOthersPipes) {
  Spec catSpec;
  catSpec.argv = {"cat"};
  catSpec.stdinPipe = true;
  auto cat = proc::Process::start(catSpec);
  ASSERT_TRUE(cat) << cat.error().what();
  // Started later: were cat's stdin write end inherited here, closing ours
  // would never give cat its EOF.
  Spec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto other = proc::Process::start(sleeper);
  ASSERT_TRUE(other) << other.error().what();

  // Closing stdin gives cat its EOF, so it exits and waitFor returns its stdout, which is captured
  // by default here.
  ASSERT_TRUE((*cat)->writeStdin("x\n"));
  (*cat)->closeStdin();
  auto out = (*cat)->waitFor(10s);
  ASSERT_TRUE(out.has_value()) << "cat never saw EOF on its stdin";
  EXPECT_EQ(out->out, "x\n");
}

TEST(Process, WriteToAChildThatClosedStdinFailsWithoutSigpipe) {
  Spec s;
  s.argv = {"true"};
  s.stdinPipe = true;
  auto p = proc::Process::start(s);
  ASSERT_TRUE(p) << p.error().what();
  // Waiting first makes sure the child has exited, so no reader remains when the write starts.
  ASSERT_TRUE((*p)->wait());
  // More than a pipe buffer, so the write must reach the closed reader.
  auto st = (*p)->writeStdin(pattern(1 << 18));
  ASSERT_FALSE(st);
  // Reaching this check at all shows SIGPIPE did not end the test process; the failure comes back
  // as an error.
  EXPECT_EQ(st.error().what(), "write |1: broken pipe");
}

TEST(LineReader, SplitsLinesAndBoundsLongOnes) {
  struct Case {
    std::string input;
    size_t maxLine;
    std::vector<std::string> lines;
  };
  // A trailing \r is dropped, empty lines are kept, and a last line without a newline is still
  // returned. Lines longer than maxLine come back in maxLine-sized pieces, an exact-length line at
  // EOF adds no empty piece, and empty input gives no lines.
  const Case cases[] = {
      {"a\nb\r\n\nlast", 1 << 20, {"a", "b", "", "last"}},
      {"abcdefghij\nxy\n", 4, {"abcd", "efgh", "ij", "xy"}},
      {"abcd\nefgh", 4, {"abcd", "efgh"}},
      {"", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Every input fits in one pipe buffer, so this write cannot block with no reader running;
    // closing the write end afterwards lets next() reach EOF.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    proc::LineReader r(fds[0], c.maxLine);
    std::vector<std::string> got;
    while (auto l = r.next()) got.push_back(*l);
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(Fifo, NoReaderIsNotFound) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both a FIFO with no reader, where a non-blocking write-only open fails, and a path that does
  // not exist must come back as NotFound.
  for (const std::string& path : {fifo, tmp.file("missing")}) {
    auto fd = proc::openFifoWriteNonBlocking(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_TRUE(fd.error().is(ErrorKind::NotFound)) << fd.error().what();
  }
}

TEST(Fifo, DataReachesARealReader) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reader = proc::Process::start(shell("cat '" + fifo + "' > '" + tmp.file("got") + "'"));
  ASSERT_TRUE(reader) << reader.error().what();

  // The reader opens the FIFO some time after it starts.
  Result<int> fd = Error("not tried");
  // Retries every 10 ms for about ten seconds while the error is NotFound, meaning no reader has
  // opened yet; any other error ends the loop and fails the assertion.
  for (int i = 0; i < 1000; ++i) {
    fd = proc::openFifoWriteNonBlocking(fifo);
    if (fd || !fd.error().is(ErrorKind::NotFound)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fd) << fd.error().what();
  const std::string data = pattern(300 * 1024);  // several pipe buffers
  // On success the result is the number of bytes written, checked against the full size below.
  auto n = proc::writeAllWithDeadline(*fd, data, 30s);
  ::close(*fd);
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(*n, static_cast<int>(data.size()));
  auto out = (*reader)->waitFor(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_TRUE(tmp.read("got") == data);
}

TEST(Fifo, ReaderThatNeverReadsHitsTheDeadline) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This read end is opened but never read, so the FIFO fills and the 1 MiB write cannot finish;
  // O_NONBLOCK keeps this open from waiting for a writer.
  int readFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(readFd, 0);
  auto fd = proc::openFifoWriteNonBlocking(fifo);
  ASSERT_TRUE(fd) << fd.error().what();
  auto n = proc::writeAllWithDeadline(*fd, pattern(1 << 20), 50ms);
  ::close(*fd);
  ::close(readFd);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::Timeout)) << n.error().what();
}

TEST(SignalWatcher, KeepsSignalsUntilTaken) {
  sig::SignalWatcher w;
  sig::SignalWatcher other;  // every live watcher hears every signal
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);  // a second signal is harmless too

  // A zero timeout makes poll only report whether the watcher's descriptor is already readable.
  struct pollfd p {w.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // Signals come back in the order raised, not by number; a default stop_token can never be
  // stopped, and waitFor(0ms) gives nullopt once the queue is empty.
  EXPECT_EQ(w.wait(std::stop_token{}), SIGTERM);
  EXPECT_EQ(w.waitFor(0ms), SIGINT);
  EXPECT_EQ(w.waitFor(0ms), std::nullopt);
  // other still holds both signals after w has drained its own copies.
  EXPECT_EQ(other.waitFor(0ms), SIGTERM);
  EXPECT_EQ(other.waitFor(0ms), SIGINT);
}

TEST(SignalWatcher, StopTokenWakesWait) {
  sig::SignalWatcher w;
  int got = -1;
  std::jthread waiter([&](std::stop_token st) { got = w.wait(st); });
  std::this_thread::sleep_for(50ms);  // most likely blocked in wait by now; either way it must return
  waiter.request_stop();
  waiter.join();
  // wait returns 0 when its stop token fires rather than a signal.
  EXPECT_EQ(got, 0);
}

TEST(SignalWatcher, LastOneRestoresTheDefaults) {
  {
    sig::SignalWatcher a;
    {
      sig::SignalWatcher b;
    }
    struct sigaction cur {};
    ::sigaction(SIGINT, nullptr, &cur);
    // Handlers for SIGINT and SIGTERM stay installed while any watcher lives; only destroying the
    // last one puts back SIG_DFL.
    EXPECT_NE(cur.sa_handler, SIG_DFL) << "a is still alive";
  }
  for (int s : {SIGINT, SIGTERM}) {
    struct sigaction cur {};
    ::sigaction(s, nullptr, &cur);
    EXPECT_EQ(cur.sa_handler, SIG_DFL) << s;
  }
}

TEST(FsUtil, WriteFileAtomicReplacesContentAndMode) {
  TempDir tmp;
  const std::string target = tmp.file("config");
  tmp.write("config", "old content that is longer");
  // The mode must hold even where the umask would take bits away.
  mode_t oldMask = ::umask(077);
  // Under umask 077 a plain create with 0640 would give 0600, so getting 0640 back shows the mode
  // is applied regardless of the umask.
  auto st = fs::writeFileAtomic(target, "new", 0640);
  ::umask(oldMask);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(tmp.read("config"), "new");
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  // Only the target remains, so no temporary file is left beside it.
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"config"});
}

TEST(FsUtil, WriteFileAtomicFailureLeavesNoTrace) {
  TempDir tmp;
  tmp.mkdir("target/inner");  // a non-empty directory cannot be renamed over
  auto st = fs::writeFileAtomic(tmp.file("target"), "data", 0644);
  ASSERT_FALSE(st);
  // Neither a temporary file next to the target nor anything new inside the directory survives the
  // failed rename.
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(listDir(tmp.file("target")), std::vector<std::string>{"inner"});
}

TEST(FsUtil, FileLockSerialisesProcesses) {
  TempDir tmp;
  const std::string lock = tmp.file("lock");
  const std::string counter = tmp.file("counter");
  tmp.write("counter", "0");
  constexpr int kRounds = 40;
  // Read, pause, write back: without mutual exclusion updates get lost.
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto l = fs::FileLock::acquire(lock);
      if (!l) return 1;
      auto v = fs::readFile(counter);
      if (!v) return 1;
      ::usleep(500);
      // The lock is held from acquire until l leaves scope at the end of each round, covering the
      // read, the pause and the write.
      if (!fs::writeFileAtomic(counter, std::to_string(std::stoi(*v) + 1), 0644)) return 1;
    }
    return 0;
  };
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = ::fork();
    ASSERT_GE(k, 0);
    // Children run worker and leave through _exit, skipping the parent's exit handlers and the
    // test framework's teardown.
    if (k == 0) ::_exit(worker());
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Two workers at 40 rounds each must leave exactly 80 with no update lost.
  EXPECT_EQ(tmp.read("counter"), std::to_string(2 * kRounds));
}

TEST(FsUtil, ErrorsReadLikeGo) {
  TempDir tmp;
  tmp.write("file", "x");
  auto missing = fs::readFile(tmp.file("missing"));
  ASSERT_FALSE(missing);
  // Open failures name the path after open, and a missing file maps to NotFound.
  EXPECT_EQ(missing.error().what(), "open " + tmp.file("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  auto dir = fs::readFile(tmp.path());
  ASSERT_FALSE(dir);
  // The message says read rather than open: the directory opens and the read fails.
  EXPECT_EQ(dir.error().what(), "read " + tmp.path() + ": is a directory");

  auto through = fs::mkdirAll(tmp.file("file/sub"), 0755);
  ASSERT_FALSE(through);
  // mkdirAll names the component that is a regular file, not the full requested path.
  EXPECT_EQ(through.error().what(), "mkdir " + tmp.file("file") + ": not a directory");

  // A trailing slash is accepted, and a path that already exists succeeds.
  ASSERT_TRUE(fs::mkdirAll(tmp.file("a/b/c/"), 0755));
  ASSERT_TRUE(fs::mkdirAll(tmp.file("a/b"), 0755));  // existing is fine
  struct stat sb {};
  EXPECT_EQ(::stat(tmp.file("a/b/c").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

}  // namespace
}  // namespace zerav
