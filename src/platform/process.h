// Running other programs: start, feed stdin, capture or pipe the outputs,
// wait with or without a time limit, signal. Start failures read like Go's
// os/exec ("exec: \"x\": executable file not found in $PATH").
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zerav::proc {

struct Spec {
  std::vector<std::string> argv;  // argv[0] is looked up in $PATH when it has no '/'
  // Stdin from memory, fed while the outputs are read. nullopt = inherit, or
  // /dev/null for a process in its own group (it must not read the terminal).
  std::optional<std::string> stdinData;
  bool stdinPipe = false;  // the caller writes through Process::writeStdin / closeStdin

  // Capture: collected into Output; Pipe: read by the caller through
  // stdoutFd()/stderrFd(); File: written to stdoutFile/stderrFile (created or
  // truncated, 0644; the same file may take both).
  enum class Out { Inherit, Capture, Null, Pipe, File };
  Out stdoutMode = Out::Capture, stderrMode = Out::Inherit;
  std::string stdoutFile, stderrFile;

  std::optional<std::vector<std::string>> env;  // "K=V" entries, the full environment; nullopt = inherit
  std::vector<std::pair<std::string, std::string>> extraEnv;  // added to (and overriding) the above
  std::string dir;                                            // working directory; empty = inherit
  bool newProcessGroup = false;  // then kill() signals the whole group
};

struct Output {
  int exitCode = -1;   // -1 when killed by a signal
  int termSignal = 0;  // the signal that ended it, else 0
  std::string out, err;
};

// Go's text for an unsuccessful end: "exit status N", "signal: killed".
// Error::status is the exit code, or 128+signal as a shell reports it.
Error exitError(const Output& o);

// A started child. Not meant to be shared between threads, except that
// kill() may be called from any thread and the Pipe fds may be read by
// another thread.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(const Spec& spec);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // a child still running is killed (its group with newProcessGroup) and reaped

  int pid() const { return pid_; }

  // With stdinPipe. Blocks until all is written. A child that has closed its
  // stdin yields an error ("write |1: broken pipe"), never SIGPIPE.
  Status writeStdin(std::string_view data);
  void closeStdin();

  int stdoutFd() const { return outPiped_ ? outFd_ : -1; }  // with Out::Pipe, else -1
  int stderrFd() const { return errPiped_ ? errFd_ : -1; }

  // Waits for the end and returns the status and captured output. Captured
  // pipes are drained to EOF, for at most a second after the child ended (a
  // grandchild keeping them open must not hold us). May be called again.
  Result<Output> wait();
  // Like wait(), nullopt when the child is still running after `limit`.
  std::optional<Output> waitFor(std::chrono::milliseconds limit);

  void kill(int sig = SIGKILL);
  bool running();

 private:
  Process() = default;
  using Clock = std::chrono::steady_clock;

  bool waitUntil(std::optional<Clock::time_point> deadline);
  void pump(int timeoutMs);
  void feedStdin();
  void readInto(int& fd, std::string& sink);
  bool reapNoHang();
  void drainAfterExit();
  Output collect() const;

  int pid_ = -1;
  bool newGroup_ = false;

  int stdinFd_ = -1;  // write end; blocking for stdinPipe, non-blocking when fed from memory
  bool stdinPipe_ = false;
  std::string stdinData_;
  size_t stdinOff_ = 0;

  int outFd_ = -1, errFd_ = -1;  // read ends
  bool outPiped_ = false, errPiped_ = false;
  std::string out_, err_;
  bool drained_ = false;

  std::mutex mu_;  // guards reaping against kill() from another thread
  bool reaped_ = false;
  int status_ = 0;
  bool statusKnown_ = false;
};

// Runs to the end; a non-zero exit is not an error here (see exitError).
Result<Output> run(const Spec& spec);

// Reads lines from an fd (not owned) that may be blocking or not.
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = 1 << 20);
  // The next line without "\n" (or "\r\n"); nullopt at EOF. A final line
  // without newline is still returned. Lines longer than maxLine come in
  // pieces of maxLine bytes instead of growing the buffer without bound.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// SIGPIPE ignored process-wide: a write to a closed pipe or socket then
// fails with EPIPE instead of killing us. main calls it; Process::start and
// the FIFO helpers call it too. Children get SIGPIPE's original disposition.
void ignoreSigpipe();

// Opens a named pipe for writing without blocking. No reader is
// ErrorKind::NotFound (as is a missing FIFO). The fd is non-blocking.
Result<int> openFifoWriteNonBlocking(const std::string& path);

// Writes all of data, waiting for room as needed, or fails with
// ErrorKind::Timeout once `limit` has passed. Returns the bytes written.
Result<int> writeAllWithDeadline(int fd, std::string_view data, std::chrono::milliseconds limit);

// Go's exec.LookPath: a name with a slash is used as it is, else the first
// executable regular file of that name along $PATH.
Result<std::string> lookPath(const std::string& file);

}  // namespace zerav::proc
