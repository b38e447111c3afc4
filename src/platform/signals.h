// SIGINT/SIGTERM as something to wait for, for the services and follow
// loops. Handlers write the signal number into a self-pipe, so no thread
// needs a blocked mask and a signal that arrives before anyone waits is kept.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace zerav::sig {

struct WatcherSlot;  // a watcher's self-pipe, see signals.cpp

// While any watcher lives, SIGINT and SIGTERM no longer end the process but
// are reported to every live watcher. Several watchers may coexist.
class SignalWatcher {
 public:
  SignalWatcher();   // installs the handlers (with the first watcher)
  ~SignalWatcher();  // with the last watcher, puts back the dispositions found (normally the default)
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Blocks until a signal arrives (returns its number) or stop is requested
  // (returns 0). A signal already pending is returned at once.
  int wait(std::stop_token stop);
  // A signal that arrived before or within `limit`, else nullopt.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  // Readable while a signal is pending; collect it with waitFor(0ms).
  int fd() const;

 private:
  std::optional<int> take();

  WatcherSlot* slot_;
};

}  // namespace zerav::sig
