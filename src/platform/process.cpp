/*
 * Starts child processes with posix_spawn and collects their output and exit status.
 * Process::start checks the command, wires the child's standard descriptors to pipes, /dev/null or
 * files through spawn file actions, and keeps the parent's ends. waitUntil then alternates
 * reapNoHang with pump, which feeds stdin data and reads captured output via poll, and once the
 * child is reaped drainAfterExit gives captured pipes up to a second to reach EOF. A mutex ties
 * kill() to the reaped flag, so a signal is sent only while the child is unreaped. LineReader
 * splits a descriptor's bytes into bounded lines, and the remaining helpers write with a deadline
 * and search $PATH.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform/fsutil.h"

// buildEnv copies this when the spec gives no environment.
extern char** environ;

namespace zerav::proc {

namespace {

using std::chrono::milliseconds;

// Whether SIGPIPE was already ignored before ignoreSigpipe() (then our
// children inherit that, as they would have without us).
std::atomic<bool> g_sigpipeWasIgnored{false};

// Resets the variable to -1, so a second call does nothing and the fd >= 0 checks in pump and
// drainAfterExit see it closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Existing flags are kept; if F_GETFL fails the descriptor is left as it is.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps our descriptors off 0..2, so that wiring the child's standard fds
// never overwrites one we still have to dup from (happens when the parent
// runs with a standard fd closed).
int aboveStdFds(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD_CLOEXEC returns the lowest free number from 3 up with close-on-exec set. Example: with
  // fd 0 closed, pipe2 may return 0 and 3; the 0 is moved to 4 and closed. If the dup fails, -1
  // comes back and the original is closed anyway.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Error sysError(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, fs::errnoText(err))); }

// Parent-side descriptors that belong to the child and are closed once it
// has been started (or the start failed).
struct ChildEnds {
  // Closing these in the parent matters: while the parent held a pipe's write end, its read end
  // would never report EOF.
  std::vector<int> fds;
  ~ChildEnds() {
    for (int fd : fds) ::close(fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  // These wrappers destroy the spawn objects on every return path of start().
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};


// Starts from spec.env when set, else the parent's environment; each extraEnv key then removes
// every entry beginning with "KEY=" and appends its own. Example: "A=1", "B=2" with A=3 gives
// "B=2", "A=3".
std::vector<std::string> buildEnv(const Spec& spec) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : spec.extraEnv) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// Sets up one of the child's output fds (1 or 2). Returns the parent's read
// end for Capture/Pipe through parentFd.
Status wireOutput(Spec::Out mode, const std::string& file, int target, FileActions& fa, ChildEnds& child,
                  int& parentFd) {
  int childFd = -1;
  // Inherit, Null and File leave parentFd untouched; Inherit adds no file action, so the child
  // keeps the parent's descriptor.
  switch (mode) {
    case Spec::Out::Inherit:
      return okStatus();
    case Spec::Out::Capture:
    case Spec::Out::Pipe: {
      int fds[2];
      // Both ends are close-on-exec; the dup2 action gives the child a copy at target without that
      // flag, so the pipe's own ends do not leak into the program.
      if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
      parentFd = aboveStdFds(fds[0]);
      childFd = aboveStdFds(fds[1]);
      // Capture's read end is non-blocking so readInto can stop on EAGAIN; a Pipe end stays
      // blocking for the caller to read.
      if (mode == Spec::Out::Capture) setNonBlocking(parentFd);
      break;
    }
    case Spec::Out::Null:
      childFd = aboveStdFds(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (childFd < 0) return fs::pathError("open", "/dev/null", errno);
      break;
    case Spec::Out::File:
      // O_APPEND so that stdout and stderr may share one file.
      childFd = aboveStdFds(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
      if (childFd < 0) return fs::pathError("open", file, errno);
      break;
  }
  // The parent's copy is closed by ChildEnds when start() returns.
  child.fds.push_back(childFd);
  posix_spawn_file_actions_adddup2(&fa.fa, childFd, target);
  return okStatus();
}

// Indexed by signal number; numbers outside the table give nullptr, and exitError then falls back
// to "signal N".
const char* signalName(int sig) {
  // Go's names, which are glibc's descriptions in lower case.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return nullptr;
}

// Rounds up, so 0.3 ms left gives 1 and a wait still happens; a passed deadline gives 0, and large
// values are clamped to INT_MAX for poll.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

// With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of ending
// the process. The previous setting is recorded once, so start() can restore the default in
// children.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {}, old{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPIPE, &sa, &old) == 0) g_sigpipeWasIgnored = old.sa_handler == SIG_IGN;
  });
}

Error exitError(const Output& o) {
  if (o.termSignal != 0) {
    const char* name = signalName(o.termSignal);
    std::string text = name != nullptr ? name : fmt::format("signal {}", o.termSignal);
    // The code follows the 128 + signal convention: SIGKILL (9) gives 137 and the text "signal:
    // killed".
    return Error("signal: " + text, ErrorKind::Generic, 128 + o.termSignal);
  }
  return Error(fmt::format("exit status {}", o.exitCode), ErrorKind::Generic, o.exitCode);
}

Result<std::unique_ptr<Process>> Process::start(const Spec& spec) {
  if (spec.argv.empty()) return Error("exec: no command");
  if (spec.stdinData && spec.stdinPipe) return Error("exec: stdinData and stdinPipe are both set");
  // The program is resolved before anything is created, so a missing one fails with no descriptors
  // to clean up.
  auto path = lookPath(spec.argv[0]);
  if (!path) return path.error();
  if (!spec.dir.empty()) {
    struct stat st {};
    // Checked here so a bad directory is reported under its own name rather than as a spawn
    // failure.
    if (::stat(spec.dir.c_str(), &st) != 0) return fs::pathError("chdir", spec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return fs::pathError("chdir", spec.dir, ENOTDIR);
  }
  ignoreSigpipe();

  std::unique_ptr<Process> p(new Process());
  p->newGroup_ = spec.newProcessGroup;
  p->stdinPipe_ = spec.stdinPipe;
  p->outPiped_ = spec.stdoutMode == Spec::Out::Pipe;
  p->errPiped_ = spec.stderrMode == Spec::Out::Pipe;

  ChildEnds child;
  FileActions fa;
  // Both options give the child a pipe as stdin, with the parent's write end in stdinFd_; only
  // stdinData makes it non-blocking, since feedStdin writes it from the wait loop.
  if (spec.stdinData || spec.stdinPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
    child.fds.push_back(aboveStdFds(fds[0]));
    p->stdinFd_ = aboveStdFds(fds[1]);
    posix_spawn_file_actions_adddup2(&fa.fa, child.fds.back(), 0);
    if (spec.stdinData) {
      setNonBlocking(p->stdinFd_);
      p->stdinData_ = *spec.stdinData;
    }
  } else if (spec.newProcessGroup) {
    // A child in its own group without stdin input reads /dev/null instead of the parent's stdin.
    int devnull = aboveStdFds(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull < 0) return fs::pathError("open", "/dev/null", errno);
    child.fds.push_back(devnull);
    posix_spawn_file_actions_adddup2(&fa.fa, devnull, 0);
  }
  if (auto st = wireOutput(spec.stdoutMode, spec.stdoutFile, 1, fa, child, p->outFd_); !st) return st.error();
  if (auto st = wireOutput(spec.stderrMode, spec.stderrFile, 2, fa, child, p->errFd_); !st) return st.error();
  // Last, so that relative output file names above are the parent's.
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, spec.dir.c_str());

  SpawnAttr attr;
  // SETSIGMASK with an empty set starts the child with no signals blocked, whatever the calling
  // thread blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  // Ignored signals stay ignored across exec, so SIGPIPE is reset to default in the child unless
  // it was already ignored before ignoreSigpipe().
  if (!g_sigpipeWasIgnored) sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &dflt);
  if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group whose id is its pid, which kill() targets as
    // -pid.
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so they must outlive posix_spawn.
  std::vector<std::string> envStrings = buildEnv(spec);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno; ENOENT maps to NotFound.
  int rc = ::posix_spawn(&pid, path->c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) {
    return Error(fmt::format("fork/exec {}: {}", *path, fs::errnoText(rc)),
                 rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  p->pid_ = pid;

  // Empty data closes the pipe at once so the child sees EOF; otherwise feedStdin writes what fits
  // without blocking.
  if (spec.stdinData) {
    if (p->stdinData_.empty()) {
      closeFd(p->stdinFd_);
    } else {
      p->feedStdin();  // whatever fits now; the rest while waiting
    }
  }
  // On return ChildEnds closes the parent's copies of the child's ends.
  return p;
}

Process::~Process() {
  // An unreaped child is killed with SIGKILL, its whole group when it has its own, and waited for,
  // so destroying a Process leaves no zombie.
  if (pid_ > 0) {
    kill(SIGKILL);
    std::lock_guard lk(mu_);
    if (!reaped_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  closeFd(stdinFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

Status Process::writeStdin(std::string_view data) {
  if (!stdinPipe_) return Error("exec: stdin is not a pipe");
  if (stdinFd_ < 0) return Error("write |1: file already closed");
  // A blocking write loop; with SIGPIPE ignored, a child that closed its stdin yields an EPIPE
  // error.
  while (!data.empty()) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write |1", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

void Process::closeStdin() {
  // Closing the write end is how the child gets EOF; fed stdinData closes its own end in
  // feedStdin.
  if (stdinPipe_) closeFd(stdinFd_);
}

// Writes from stdinOff_ until the data is done, the pipe is full, or a write fails. On EAGAIN it
// returns and resumes when pump sees POLLOUT; in the other two cases the fd is closed so the child
// sees EOF, and the buffer is released.
void Process::feedStdin() {
  while (stdinFd_ >= 0 && stdinOff_ < stdinData_.size()) {
    ssize_t n = ::write(stdinFd_, stdinData_.data() + stdinOff_, stdinData_.size() - stdinOff_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      break;  // EPIPE: the child does not want the rest, which is its business
    }
    stdinOff_ += static_cast<size_t>(n);
  }
  closeFd(stdinFd_);
  stdinData_.clear();
  stdinData_.shrink_to_fit();
}

void Process::readInto(int& fd, std::string& sink) {
  // At most 16 reads of 64 KiB, 1 MiB per call; whatever remains waits for the next pump.
  char buf[65536];
  // A bounded number of reads per round, so that a child writing without
  // pause cannot keep waitFor() past its deadline.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EOF comes once every writer, including descendants holding a copy, has closed.
    closeFd(fd);  // EOF or a read error
    return;
  }
}

// Polls only descriptors the wait loop owns: stdin while stdinData is fed, and stdout or stderr in
// Capture mode; Pipe-mode ends belong to the caller. With none left it only sleeps, which paces
// waitUntil's loop.
void Process::pump(int timeoutMs) {
  struct pollfd fds[3];
  int n = 0, in = -1, out = -1, err = -1;
  if (!stdinPipe_ && stdinFd_ >= 0) {
    fds[n] = {stdinFd_, POLLOUT, 0};
    in = n++;
  }
  if (!outPiped_ && outFd_ >= 0) {
    fds[n] = {outFd_, POLLIN, 0};
    out = n++;
  }
  if (!errPiped_ && errFd_ >= 0) {
    fds[n] = {errFd_, POLLIN, 0};
    err = n++;
  }
  if (n == 0) {
    if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
    return;
  }
  // A timeout or a poll error returns with nothing done; the caller's loop comes back.
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
  // Any event, POLLHUP and POLLERR included, runs the handler, which closes the fd on EOF or
  // error.
  if (in >= 0 && fds[in].revents != 0) feedStdin();
  if (out >= 0 && fds[out].revents != 0) readInto(outFd_, out_);
  if (err >= 0 && fds[err].revents != 0) readInto(errFd_, err_);
}

bool Process::reapNoHang() {
  // mu_ keeps kill() from signalling between waitpid returning the pid and reaped_ being set.
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      statusKnown_ = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere (SIGCHLD ignored, or a waitpid(-1) somewhere).
    reaped_ = true;
    // The status stays unknown, so collect() leaves exitCode and termSignal at their defaults.
    return true;
  }
}

// Runs once. The child has exited, but a descendant may still hold its output pipes open, so
// reading goes on for at most one second before the capture ends are closed regardless.
void Process::drainAfterExit() {
  if (drained_) return;
  // Undelivered stdin data is dropped.
  if (!stdinPipe_) closeFd(stdinFd_);
  auto until = Clock::now() + std::chrono::seconds(1);
  auto capturing = [&] { return (!outPiped_ && outFd_ >= 0) || (!errPiped_ && errFd_ >= 0); };
  while (capturing()) {
    int left = millisLeft(until);
    if (left == 0) break;
    pump(left);
  }
  if (!outPiped_) closeFd(outFd_);
  if (!errPiped_) closeFd(errFd_);
  drained_ = true;
}

Output Process::collect() const {
  Output o;
  o.out = out_;
  o.err = err_;
  // A child reaped elsewhere leaves both fields at their defaults.
  if (statusKnown_) {
    if (WIFEXITED(status_)) o.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) o.termSignal = WTERMSIG(status_);
  }
  return o;
}

// Each round checks for exit, then pumps for up to 10 ms, less when the deadline is nearer. On
// timeout it returns false with the child still running and owned; draining happens only after a
// reap.
bool Process::waitUntil(std::optional<Clock::time_point> deadline) {
  constexpr int kSliceMs = 10;  // how often a child without captured output is checked
  while (!reapNoHang()) {
    int slice = kSliceMs;
    if (deadline) {
      int left = millisLeft(*deadline);
      if (left == 0) return false;
      slice = std::min(slice, left);
    }
    pump(slice);
  }
  drainAfterExit();
  return true;
}

// Waits with no deadline; a nonzero exit or a signal is not an error here but shows in the Output,
// and exitError turns it into one.
Result<Output> Process::wait() {
  waitUntil(std::nullopt);
  return collect();
}

// nullopt on timeout; the Process stays usable, so the caller can kill and wait again.
std::optional<Output> Process::waitFor(std::chrono::milliseconds limit) {
  if (!waitUntil(Clock::now() + limit)) return std::nullopt;
  return collect();
}

void Process::kill(int sig) {
  std::lock_guard lk(mu_);
  // Only before reaping: afterwards the pid may belong to somebody else.
  if (!reaped_ && pid_ > 0) ::kill(newGroup_ ? -pid_ : pid_, sig);
}

bool Process::running() {
  // pump(0) keeps stdin data and captured output moving without blocking; a false result means the
  // child was reaped, though its pipes are drained only by a later wait.
  pump(0);
  return !reapNoHang();
}

// The Process is destroyed after wait() has copied the output out.
Result<Output> run(const Spec& spec) {
  auto p = Process::start(spec);
  if (!p) return p.error();
  return (*p)->wait();
}

// A maxLine of 0 is raised to 1 so next() always makes progress.
LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(std::max<size_t>(maxLine, 1)) {}

// Appends the bytes of one read; on a non-blocking fd with nothing ready it blocks in poll. EOF
// and any other read error both set eof_ and return false.
bool LineReader::fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      buf_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    eof_ = true;  // EOF or an error: either way nothing more comes
    return false;
  }
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // Keep the buffer from creeping: drop what has been handed out.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 65536)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t avail = buf_.size() - pos_;
    // A newline within maxLine bytes ends a line; a line of exactly maxLine
    // bytes is still one line.
    size_t nl = buf_.find('\n', pos_);
    // With maxLine 4, "abcd\n" yields "abcd", while "abcdefg\n" fails this test because the
    // newline is 7 bytes away.
    if (nl != std::string::npos && nl - pos_ <= maxLine_) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      // A trailing carriage return is dropped, so CRLF lines read like LF lines; it still counts
      // toward maxLine.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The first maxLine bytes go out as a piece of their own: "abcdefg\n" gives "abcd" now and
    // "efg" on the next call.
    if (avail > maxLine_) {
      std::string piece = buf_.substr(pos_, maxLine_);
      pos_ += maxLine_;
      return piece;
    }
    // More input is read only when the buffer holds neither a line nor an overlong piece; at the
    // end an unterminated remainder is returned once, then nullopt.
    if (eof_ || !fill()) {
      if (pos_ == buf_.size()) return std::nullopt;
      std::string rest = buf_.substr(pos_);
      pos_ = buf_.size();
      return rest;
    }
  }
}

// Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while nobody has it open for
// reading, instead of blocking. SIGPIPE is ignored first, so a reader that leaves later causes
// EPIPE rather than a signal.
Result<int> openFifoWriteNonBlocking(const std::string& path) {
  ignoreSigpipe();
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error e = fs::pathError("open", path, errno);
    if (errno == ENXIO) e.kind = ErrorKind::NotFound;  // a FIFO nobody reads
    return e;
  }
  return fd;
}

// Polls for room before each write and returns the number of bytes written, or a Timeout error
// telling how many made it.
Result<int> writeAllWithDeadline(int fd, std::string_view data, std::chrono::milliseconds limit) {
  ignoreSigpipe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // POLLOUT on a pipe promises PIPE_BUF bytes of room; a blocking fd must
  // not be given more than that at once or the write could outlast the
  // deadline.
  int flags = ::fcntl(fd, F_GETFL);
  // A non-blocking fd can take everything at once since write returns what fits; a blocking one
  // gets at most PIPE_BUF per write.
  const size_t maxChunk = (flags >= 0 && (flags & O_NONBLOCK)) ? data.size() : PIPE_BUF;
  size_t done = 0;
  while (done < data.size()) {
    int left = millisLeft(deadline);
    if (left == 0) {
      return Error(fmt::format("write: i/o timeout ({} of {} bytes written within {}ms)", done, data.size(),
                               limit.count()),
                   ErrorKind::Timeout);
    }
    struct pollfd p {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    // A poll timeout loops back to the deadline check, which then reports the timeout.
    if (r == 0) continue;
    // POLLNVAL means fd is not an open descriptor.
    if (p.revents & POLLNVAL) return sysError("write", EBADF);
    ssize_t n = ::write(fd, data.data() + done, std::min(maxChunk, data.size() - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// Go's exec.LookPath: a name with a slash is used as is, else the first
// executable regular file of that name along $PATH.
Result<std::string> lookPath(const std::string& file) {
  // Names with a slash, relative ones included, are returned unchecked; posix_spawn then reports a
  // missing or unrunnable file.
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Example: PATH "/bin::/usr/bin" tries "/bin/ls", "./ls", "/usr/bin/ls" in that order; an
    // empty element between colons means the current directory.
    std::string cand = std::string(dir.empty() ? "." : dir) + "/" + file;
    struct stat st {};
    // Directories are skipped even with the execute bit; access() checks execute permission for
    // the real user.
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", file), ErrorKind::NotFound);
}

}  // namespace zerav::proc
