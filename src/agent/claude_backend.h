// The claude backend of the wakeup listener: each event goes into the
// session's event pipe as one stream-json line; a dispatch or Matrix message
// that found no reader there starts the on-dispatch script instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "platform/error.h"
#include "platform/process.h"

namespace zerav::agent {

// Writes formatStreamJSONMessage(body) into the named pipe at path, if a
// reader has it open. Never creates the pipe and never blocks on opening it;
// an empty path, a missing pipe or no reader is false. The line is written
// whole (a full pipe is waited on), unless cancelFd (-1 = none) becomes
// readable first: then the write is abandoned and the result is false.
bool tryWriteEventPipe(const std::string& path, const std::string& body, int cancelFd = -1);

// The DISPATCH_* variables for a body, in the order they are set.
std::vector<std::pair<std::string, std::string>> onDispatchEnv(std::string_view body);

// Starts `/bin/sh -c command` with the body on stdin, its stdout and stderr
// going to our standard error, and our environment plus onDispatchEnv(body).
Result<std::unique_ptr<proc::Process>> startOnDispatch(const std::string& command, const std::string& body);

// startOnDispatch and wait, without a time limit. A failed start or a
// non-zero end is the error ("exit status 2", "signal: killed").
Status runOnDispatch(const std::string& command, const std::string& body);

class DispatchRouter : public DispatchBackend {
 public:
  using ErrLog = std::function<void(const std::string&)>;  // gets whole texts ending in "\n"

  // How long route() waits for the pipe writer before taking the pipe as unread.
  static constexpr std::chrono::milliseconds kPipeWriteLimit{500};
  // How long destruction lets a running on-dispatch command finish before killing it.
  static constexpr std::chrono::milliseconds kDefaultShutdownGrace{5000};

  // eventPipe or onDispatch empty: that half is off.
  DispatchRouter(std::string eventPipe, std::string onDispatch, ErrLog errLog,
                 std::chrono::milliseconds shutdownGrace = kDefaultShutdownGrace);
  // Abandons pipe writes still waiting for room, gives a running on-dispatch
  // command shutdownGrace to end and then SIGKILLs it (its shell only, not
  // what that started), and joins every background thread. route() must no
  // longer be called by then.
  ~DispatchRouter() override;
  DispatchRouter(const DispatchRouter&) = delete;
  DispatchRouter& operator=(const DispatchRouter&) = delete;

  void route(const std::string& eventType, const std::string& body) override;

  // Whether an on-dispatch command is running (a dispatch now would be skipped).
  bool commandRunning();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool spawn(std::function<void()> fn);
  void joinFinished();
  void runCommand(const std::string& body);

  const std::string eventPipe_;
  const std::string onDispatch_;
  const ErrLog errLog_;
  const std::chrono::milliseconds shutdownGrace_;
  int cancelFd_ = -1;  // an eventfd that turns readable when destruction begins

  std::mutex pipeMu_;  // one writer at a time, so that long lines never interleave

  std::mutex mu_;
  std::condition_variable idle_;  // running went false
  bool running_ = false;
  bool stopping_ = false;             // past the shutdown grace: kill what starts or runs
  proc::Process* current_ = nullptr;  // the running command, while it runs

  std::mutex tasksMu_;
  std::list<Task> tasks_;
};

}  // namespace zerav::agent
