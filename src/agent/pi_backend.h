// The pi RPC backend of the wakeup listener: one persistent `pi --mode rpc`
// child, spoken to in line-delimited JSON over its stdin and stdout. Events
// become "prompt" commands, or "steer" commands while a run is streaming.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backend.h"
#include "platform/error.h"

namespace zerav::agent {

// The child as the backend sees it.
class PiProcess {
 public:
  virtual ~PiProcess() = default;
  virtual void kill() = 0;      // SIGKILL, if started and not yet waited for; any thread
  virtual int pid() const = 0;  // 0 when not started
  virtual Status wait() = 0;    // blocks until the end; an unsuccessful end is the error
};

// A started pi child and our ends of its stdin and stdout (owned by the caller).
struct PiChild {
  std::unique_ptr<PiProcess> proc;
  int stdinFd = -1;
  int stdoutFd = -1;
};

// Starts `binary --mode rpc extraArgs...`, its stderr being ours.
Result<PiChild> spawnPi(const std::string& binary, const std::vector<std::string>& extraArgs);

using PiLogf = std::function<void(const std::string&)>;  // one line, without "\n"; any thread

struct PiLimits {
  std::chrono::milliseconds ready{15000};  // for the ready handshake
  std::chrono::milliseconds kill{3000};    // from closing stdin to killing the child
};

class PiRPCBackend : public DispatchBackend {
 public:
  ~PiRPCBackend() override;  // close()
  PiRPCBackend(const PiRPCBackend&) = delete;
  PiRPCBackend& operator=(const PiRPCBackend&) = delete;

  void route(const std::string& eventType, const std::string& body) override;
  bool isStreaming() const { return streaming_.load(); }

  // Once: closes the child's stdin, waits up to the kill limit for it to end,
  // then kills it. Every call returns once the read loop has finished.
  void close();

 private:
  friend Result<std::unique_ptr<PiRPCBackend>> newPiRPCBackendWithProc(std::unique_ptr<PiProcess>, int, int,
                                                                        PiLogf, PiLimits);
  PiRPCBackend(std::unique_ptr<PiProcess> proc, int stdinFd, int stdoutFd, PiLogf logf, PiLimits limits);

  void readLoop();
  void handleLine(const std::string& line, bool& readySeen);
  void setReady(Status st);
  Status waitReady(std::chrono::milliseconds limit);
  Status writeFrame(const std::string& frame);
  bool waitDone(std::optional<std::chrono::milliseconds> limit);

  int stdin_;   // guarded by writeMu_; -1 once closed
  int stdout_;  // read by the read loop only
  std::unique_ptr<PiProcess> proc_;
  const PiLogf logf_;
  const PiLimits limits_;

  std::mutex writeMu_;
  std::atomic<int64_t> reqSeq_{0};
  std::atomic<bool> streaming_{false};

  // Two eventfds: one ends waits for room in stdin (close), one ends the read
  // loop (after the kill, when something else still holds stdout open).
  int writeCancel_ = -1;
  int readCancel_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> readyc_;  // the one-slot ready channel
  bool donec_ = false;            // the read loop ended and the child was waited for

  std::thread reader_;
  std::once_flag stop_;
};

// Takes ownership of proc and both fds, starts the read loop, sends the ready
// probe and waits for readiness; on failure the backend is closed and the
// error returned. A missing logf discards the log.
Result<std::unique_ptr<PiRPCBackend>> newPiRPCBackendWithProc(std::unique_ptr<PiProcess> proc, int stdinFd,
                                                               int stdoutFd, PiLogf logf, PiLimits limits = {});

// spawnPi and newPiRPCBackendWithProc; logs "pi rpc backend ready (pid N)".
Result<std::unique_ptr<PiRPCBackend>> newPiRPCBackend(const std::string& binary,
                                                      const std::vector<std::string>& extraArgs, PiLogf logf,
                                                      PiLimits limits = {});

}  // namespace zerav::agent
