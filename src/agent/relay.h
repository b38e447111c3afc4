// Registration of wakeup URLs with the webhook relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cli.h"
#include "platform/error.h"

namespace zerav {

struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  std::string url;
};

// {"repo":..,"issue":..,"branch":..,"url":..} in field order; issue and branch only when set.
std::string encodeAgentRegistration(const AgentRegistration& r);

// POSTs or DELETEs the registration at url. Any status below 300 is success;
// otherwise "relay returned HTTP %d: %s" with the answer's body.
Status relayCall(std::string_view method, const std::string& url, const AgentRegistration& reg,
                 const std::atomic<bool>* cancel = nullptr);

// The machine's address for callback URLs.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> ipv4;  // IPv4 forms of the interface's addresses, in order (empty string = none)
  std::vector<bool> addrLoopback; // whether each address is a loopback address
};
Result<std::string> lanIPFrom(const std::vector<NetInterface>& interfaces);
Result<std::vector<NetInterface>> listInterfaces();
Result<std::string> lanIP();

// The flags shared by the commands that register with the relay.
struct RelayFlags {
  std::string relay;
  std::string repo;
  int issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};
void addRelayFlags(cli::Command& cmd, RelayFlags& f);

void addRelayCommands(cli::Command& agent);

// Re-sends a registration every period (first after one period) until stopped.
// The owner reports each outcome with its own log lines.
class RegistrationRefresher {
 public:
  using Report = std::function<void(const Status&)>;
  RegistrationRefresher(std::string url, AgentRegistration reg, Report report,
                        std::chrono::nanoseconds period = std::chrono::hours(12));
  ~RegistrationRefresher();  // stops and joins
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace zerav
