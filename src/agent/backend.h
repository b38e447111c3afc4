// Where the wakeup listener hands an event once it passed the filters: the
// claude backend (event pipe plus on-dispatch script) or the pi RPC backend.
#pragma once

#include <string>

namespace zerav::agent {

class DispatchBackend {
 public:
  virtual ~DispatchBackend() = default;
  // Delivers one event. Called concurrently from the HTTP handler threads and
  // the Matrix thread; never fails, whatever goes wrong is logged.
  virtual void route(const std::string& eventType, const std::string& body) = 0;
};

}  // namespace zerav::agent
