/*
 * Runs a pi child in RPC mode and feeds it wakeup events as JSON lines on its stdin, while a
 * reader thread parses the lines on its stdout. spawnPi wires the pipes and starts the process.
 * newPiRPCBackendWithProc then starts the read loop, sends a get_state probe and waits until
 * readiness is settled, either by a response to that probe, a ready frame, or the reader ending
 * first. route turns dispatch and Matrix events into prompt frames, and turns any event into a
 * steer frame while the agent streams between agent_start and agent_end. close shuts stdin, gives
 * the child limits.kill to exit and then kills it; readyc_ and donec_ under mu_ carry readiness
 * and exit to waiters.
 */
#include "agent/pi_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "frame/wakeup_event.h"
#include "platform/fsutil.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/timefmt.h"

extern char** environ;

namespace zerav::agent {

namespace {

// An unterminated line that grows to this many bytes ends the read loop with an error.
constexpr size_t kMaxFrameLine = 1 << 20;
// Must equal the id inside kProbeFrame, since handleLine compares a response's id against it to
// recognise the probe answer.
constexpr const char* kProbeID = "zerav_ready_probe";
constexpr std::string_view kProbeFrame = "{\"id\":\"zerav_ready_probe\",\"type\":\"get_state\"}\n";

// Adding 1 to the eventfd makes it readable, which wakes any poll that watches it; a negative fd,
// left by a failed eventfd creation, is ignored.
void signalFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Setting -1 makes a second call a no-op and lets writeFrame see that stdin is closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps a descriptor off 0..2, so that wiring the child's standard fds never
// overwrites one that is still to be duplicated.
int aboveStdFds(int fd) {
  // If stdin had been closed and pipe2 returned 0 for out[1], the dup2 onto fd 0 would overwrite
  // it before it could be duplicated onto fd 1. F_DUPFD_CLOEXEC takes the lowest free fd from 3
  // up; on failure the result is -1, which spawnPi checks.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// An all-whitespace input gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}


// Our own child. wait() first waits without reaping, so that a kill() from
// another thread can never hit a recycled pid.
class ChildPiProcess : public PiProcess {
 public:
  explicit ChildPiProcess(pid_t pid) : pid_(pid) {}
  // A child that was never reaped is killed and reaped here, so it does not outlive the object as
  // a zombie.
  ~ChildPiProcess() override {
    std::lock_guard lk(mu_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // wait() reaps under the same lock and sets reaped_, so a kill can never reach a pid that has
  // already been released.
  void kill() override {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  int pid() const override { return pid_; }

  Status wait() override {
    siginfo_t info{};
    // WNOWAIT blocks until exit but leaves the pid unreaped; this runs outside the lock, so kill()
    // from another thread stays possible meanwhile.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    if (!reaped_) {
      int st = 0;
      pid_t r;
      // Only the first caller reaps; every later call returns the cached result_.
      while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (r < 0) {
        result_ = Error("wait: " + fs::errnoText(errno));
      } else {
        proc::Output o;
        if (WIFEXITED(st)) o.exitCode = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) o.termSignal = WTERMSIG(st);
        if (o.exitCode != 0) result_ = proc::exitError(o);
      }
    }
    return result_;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  Status result_;
};

}  // namespace

Result<PiChild> spawnPi(const std::string& binary, const std::vector<std::string>& extraArgs) {
  proc::ignoreSigpipe();
  // in carries our writes to the child's stdin, out carries the child's stdout back; O_CLOEXEC
  // keeps these ends out of the child except where they are duplicated onto fds 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error("pi stdin pipe: pipe: " + fs::errnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error("pi stdout pipe: pipe: " + fs::errnoText(err));
  }
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = aboveStdFds(*fd);
  // Closes whichever of the four fds are still open and prefixes the error with the binary name.
  auto fail = [&](const Error& e) -> Result<PiChild> {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return wrap("starting " + binary, e);
  };
  if (in[0] < 0 || in[1] < 0 || out[0] < 0 || out[1] < 0) return fail(Error("pipe: " + fs::errnoText(errno)));

  // Resolved first because posix_spawn takes a path and does not search PATH.
  auto path = proc::lookPath(binary);
  if (!path) return fail(path.error());

  // argv[0] keeps the name as given, followed by "--mode rpc" and then the caller's extra
  // arguments.
  std::vector<std::string> args = {binary, "--mode", "rpc"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask and SIGPIPE back at its default action.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);  // we ignore it; the child gets it back
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets formatted.
  if (rc != 0) return fail(Error(fmt::format("fork/exec {}: {}", *path, fs::errnoText(rc))));

  ::close(in[0]);
  ::close(out[1]);
  return PiChild{std::make_unique<ChildPiProcess>(pid), in[1], out[0]};
}

PiRPCBackend::PiRPCBackend(std::unique_ptr<PiProcess> proc, int stdinFd, int stdoutFd, PiLogf logf,
                           PiLimits limits)
    : stdin_(stdinFd),
      stdout_(stdoutFd),
      proc_(std::move(proc)),
      logf_(logf ? std::move(logf) : PiLogf([](const std::string&) {})),
      limits_(limits),
      writeCancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readCancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The stdout fd stays blocking; the read loop polls it together with readCancel_ before each
  // read.
  proc::ignoreSigpipe();
  // Non-blocking, so that a write waiting for room can be abandoned by close().
  if (int flags = ::fcntl(stdin_, F_GETFL); flags >= 0) ::fcntl(stdin_, F_SETFL, flags | O_NONBLOCK);
}

// close() waits until the reader has set donec_, so the join cannot hang; stdout and the eventfds
// are closed only after the thread that polls them has ended.
PiRPCBackend::~PiRPCBackend() {
  close();
  if (reader_.joinable()) reader_.join();
  closeFd(stdout_);
  closeFd(writeCancel_);
  closeFd(readCancel_);
}

Result<std::unique_ptr<PiRPCBackend>> newPiRPCBackendWithProc(std::unique_ptr<PiProcess> proc, int stdinFd,
                                                               int stdoutFd, PiLogf logf, PiLimits limits) {
  std::unique_ptr<PiRPCBackend> b(new PiRPCBackend(std::move(proc), stdinFd, stdoutFd, std::move(logf), limits));
  try {
    // The thread gets a raw pointer while b owns the object; if starting it fails, close() takes
    // its no-reader branch and kills and reaps the child itself.
    b->reader_ = std::thread([p = b.get()] { p->readLoop(); });
  } catch (const std::system_error& e) {
    Error err(std::string("starting the pi read loop: ") + e.what());
    b->close();
    return err;
  }
  // The published pi never sends "ready" but answers every command: any
  // answer to this probe proves that the child reads its stdin.
  if (auto st = b->writeFrame(std::string(kProbeFrame)); !st) {
    b->logf_(fmt::format("pi get_state [{}] write: {}", kProbeID, st.error().message));
  }
  if (auto st = b->waitReady(limits.ready); !st) {
    b->close();
    return st.error();
  }
  return b;
}

Result<std::unique_ptr<PiRPCBackend>> newPiRPCBackend(const std::string& binary,
                                                      const std::vector<std::string>& extraArgs, PiLogf logf,
                                                      PiLimits limits) {
  auto child = spawnPi(binary, extraArgs);
  if (!child) return child.error();
  // The pid is taken before the process object is moved into the backend.
  const int pid = child->proc->pid();
  auto b = newPiRPCBackendWithProc(std::move(child->proc), child->stdinFd, child->stdoutFd, logf, limits);
  if (!b) return b.error();
  if (logf) logf(fmt::format("pi rpc backend ready (pid {})", pid));
  return b;
}

void PiRPCBackend::route(const std::string& eventType, const std::string& body) {
  std::string kind;
  // While the agent streams, every event becomes a steer frame; otherwise only dispatch and Matrix
  // events are sent, as prompts.
  if (streaming_.load()) {
    kind = "steer";
  } else if (eventType == "dispatch" || eventType == "matrix_message") {
    kind = "prompt";
  } else {
    return;
  }
  // reqSeq_ makes ids unique per backend: req_1, req_2, and so on.
  const std::string id = fmt::format("req_{}", ++reqSeq_);
  const std::string message = renderWakeupText(body);
  json::Ordered frame = json::Ordered::object();
  if (!id.empty()) frame["id"] = id;
  frame["type"] = kind;
  if (!message.empty()) frame["message"] = message;
  // Encoded as a single line and ended with a newline, which is how the child and the reader both
  // split frames.
  if (auto st = writeFrame(json::encode(frame) + "\n"); !st) {
    logf_(fmt::format("pi {} [{}] write: {}", kind, id, st.error().message));
  }
}

// The whole frame goes out under writeMu_, so frames of concurrent callers
// never interleave. A child that does not read keeps us waiting, until close().
Status PiRPCBackend::writeFrame(const std::string& frame) {
  std::lock_guard lk(writeMu_);
  std::string_view rest = frame;
  while (!rest.empty()) {
    // Checked on every pass, because close() may set stdin_ to -1 between partial writes.
    if (stdin_ < 0) return Error("write |1: file already closed");
    ssize_t n = ::write(stdin_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error("write |1: " + fs::errnoText(errno));
    struct pollfd fds[2] = {{stdin_, POLLOUT, 0}, {writeCancel_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error("poll: " + fs::errnoText(errno));
    // A readable cancel fd means close() has begun, so the rest of the frame is dropped.
    if (fds[1].revents != 0) return Error("write |1: file already closed");
  }
  return okStatus();
}

void PiRPCBackend::readLoop() {
  bool readySeen = false;
  std::optional<Error> err;
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no newline
  char chunk[65536];
  for (;;) {
    size_t start = 0;
    // Example: buf "a\nb\nc" with scanned 0 hands over "a" and "b", erases 4 bytes, and leaves "c"
    // with scanned 1, so the next search starts after the bytes already checked.
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string_view line(buf.data() + start, nl - start);
      handleLine(std::string(line), readySeen);
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // Checked after complete lines are removed, so only an unterminated remainder counts toward
    // the limit.
    if (buf.size() >= kMaxFrameLine) {
      err = Error("bufio.Scanner: token too long");
      break;
    }
    struct pollfd fds[2] = {{stdout_, POLLIN, 0}, {readCancel_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = Error("poll: " + fs::errnoText(errno));
      break;
    }
    // The cancel signal is checked before reading, so a grandchild that keeps stdout open cannot
    // hold the loop.
    if (fds[1].revents != 0) break;  // close() gave up on the child
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 is EOF: the child closed its stdout.
    if (n < 0) {
      err = Error("read |0: " + fs::errnoText(errno));
    } else if (!buf.empty()) {
      handleLine(buf, readySeen);  // a last line without newline still counts
    }
    break;
  }
  if (err) logf_("pi stdout scanner: " + err->message);
  // Waiters in waitReady get this error if neither the probe answer nor a ready frame came.
  if (!readySeen) setReady(Error("pi process exited before sending ready"));
  (void)proc_->wait();
  {
    std::lock_guard lk(mu_);
    // Set only after the child has been reaped, so waitDone returning true means the process has
    // ended.
    donec_ = true;
  }
  cv_.notify_all();
}

// The frame is logged before readiness is signalled, so that the log shows
// what made the child ready ahead of the caller's own "ready" line.
void PiRPCBackend::handleLine(const std::string& raw, bool& readySeen) {
  const std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  // Non-JSON output is logged and otherwise ignored.
  if (!json::valid(line)) {
    logf_(fmt::format("pi> (unparseable frame) {}", line));
    return;
  }
  const json::Lenient f = json::Lenient::of(line);
  const std::string type = f.str("type");
  bool nowReady = false;
  if (type == "response") {
    const std::string id = f.str("id");
    if (f.boolean("success")) {
      logf_(fmt::format("pi {} [{}] accepted", f.str("command"), id));
    } else {
      logf_(fmt::format("pi {} [{}] REJECTED: {}", f.str("command"), id, f.str("error")));
    }
    // Only the answer to our own probe counts as readiness; responses to route() requests do not.
    nowReady = id == kProbeID;
  } else {
    // These two frames switch route() between steer and prompt.
    if (type == "agent_start") streaming_.store(true);
    if (type == "agent_end") streaming_.store(false);
    logf_(fmt::format("pi> {}", line));
    nowReady = type == "ready";
  }
  // readySeen is local to the read loop, so readiness is set at most once from here.
  if (nowReady && !readySeen) {
    readySeen = true;
    setReady(okStatus());
  }
}

void PiRPCBackend::setReady(Status st) {
  {
    std::lock_guard lk(mu_);
    // The first status wins: after ready, a later error from the same loop is ignored.
    if (readyc_) return;
    readyc_ = std::move(st);
  }
  cv_.notify_all();
}

Status PiRPCBackend::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return readyc_.has_value(); })) {
    return Error(fmt::format("timed out after {} waiting for pi ready frame", formatDuration(limit)),
                 ErrorKind::Timeout);
  }
  return *readyc_;
}

bool PiRPCBackend::waitDone(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lk(mu_);
  if (!limit) {
    cv_.wait(lk, [&] { return donec_; });
    return true;
  }
  return cv_.wait_for(lk, *limit, [&] { return donec_; });
}

void PiRPCBackend::close() {
  std::call_once(stop_, [this] {
    signalFd(writeCancel_);  // a write waiting for room gives up
    {
      std::lock_guard lk(writeMu_);
      closeFd(stdin_);
    }
    // Without a read loop nobody else would reap the child or set donec_, so close() does both
    // itself.
    if (!reader_.joinable()) {  // the read loop never started
      proc_->kill();
      (void)proc_->wait();
      std::lock_guard lk(mu_);
      donec_ = true;
      return;
    }
    // Closing stdin is the request to exit; the child gets limits_.kill to act on it.
    if (!waitDone(limits_.kill)) {
      logf_(fmt::format("pi did not exit on stdin close; killing pid {}", proc_->pid()));
      proc_->kill();
      // Whatever still holds its stdout (a grandchild) must not keep us.
      signalFd(readCancel_);
    }
  });
  // Every caller, including a second caller that skipped the call_once body, blocks here until the
  // child has been reaped.
  waitDone(std::nullopt);
}

}  // namespace zerav::agent
