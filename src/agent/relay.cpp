/*
 * Builds the JSON registration body, sends it to the relay with one shared HTTP client, picks a
 * LAN IPv4 address from the machine's interfaces, and wires the one-shot register and deregister
 * commands. The commands and RegistrationRefresher both go through relayCall; the refresher runs
 * it on its own thread every period until stopped. listInterfaces feeds lanIPFrom, which lanIP
 * combines for callback URLs.
 */
#include "agent/relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stop_token>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/settings.h"

namespace zerav {

// json::Ordered keeps insertion order, so {repo "a/b", issue 0, branch "main", url "u"} encodes as
// {"repo":"a/b","branch":"main","url":"u"}.
std::string encodeAgentRegistration(const AgentRegistration& r) {
  json::Ordered o = json::Ordered::object();
  o["repo"] = r.repo;
  if (r.issue != 0) o["issue"] = r.issue;
  if (!r.branch.empty()) o["branch"] = r.branch;
  o["url"] = r.url;
  return json::encode(o);
}

Status relayCall(std::string_view method, const std::string& url, const AgentRegistration& reg,
                 const std::atomic<bool>* cancel) {
  // The relay's default client waits as long as the relay takes: no time-out.
  static const http::Client client;
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = encodeAgentRegistration(reg);
  // cancel may be null; the refresher passes its flag so a stop can end a call that is still
  // waiting.
  auto resp = client.send(req, cancel);
  if (!resp) return resp.error();
  if (resp->status < 300) return {};
  return Error("relay returned HTTP " + std::to_string(resp->status) + ": " + resp->body, ErrorKind::HttpStatus,
               resp->status);
}

// Takes the first address of the first interface that is up and not loopback; empty strings, which
// stand for non-mapped IPv6 addresses, are skipped.
Result<std::string> lanIPFrom(const std::vector<NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (size_t i = 0; i < iface.ipv4.size(); i++) {
      // A missing flag, when addrLoopback is shorter than ipv4, counts as not loopback.
      if (i < iface.addrLoopback.size() && iface.addrLoopback[i]) continue;
      if (iface.ipv4[i].empty()) continue;
      return iface.ipv4[i];
    }
  }
  return Error("no non-loopback IPv4 address found");
}

Result<std::vector<NetInterface>> listInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Error(std::string("route ip+net: ") + std::strerror(errno));
  // Interfaces in index order, as the system numbers them; addresses in the order listed.
  std::vector<std::pair<unsigned, NetInterface>> byIndex;
  // getifaddrs yields one entry per address, so entries sharing a name merge into one
  // NetInterface; the index is taken only when the name is first seen.
  auto entryFor = [&](const char* name) -> NetInterface& {
    unsigned idx = ::if_nametoindex(name);
    for (auto& entry : byIndex) {
      if (entry.second.name == name) return entry.second;
    }
    NetInterface fresh;
    fresh.name = name;
    byIndex.emplace_back(idx, std::move(fresh));
    return byIndex.back().second;
  };
  for (auto* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& n = entryFor(a->ifa_name);
    // Flags are rewritten on every entry of the interface, so the last entry's flags stand.
    n.up = (a->ifa_flags & IFF_UP) != 0;
    n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      n.ipv4.emplace_back(buf);
      n.addrLoopback.push_back((ntohl(sin->sin_addr.s_addr) >> 24) == 127);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        ::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
        n.ipv4.emplace_back(buf);
        n.addrLoopback.push_back(sin6->sin6_addr.s6_addr[12] == 127);
      } else {
        // An empty entry keeps ipv4 and addrLoopback aligned index by index with the address list.
        n.ipv4.emplace_back();
        n.addrLoopback.push_back(IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr));
      }
    }
  }
  ::freeifaddrs(head);
  // stable_sort keeps listing order among equal indexes; a name whose index lookup fails gets 0
  // and sorts first.
  std::stable_sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetInterface> out;
  for (auto& [i, n] : byIndex) out.push_back(std::move(n));
  return out;
}

Result<std::string> lanIP() {
  auto ifs = listInterfaces();
  if (!ifs) return ifs.error();
  return lanIPFrom(*ifs);
}

// The flags write into f when parsed, so f must outlive cmd.
void addRelayFlags(cli::Command& cmd, RelayFlags& f) {
  auto& fl = cmd.flags();
  fl.stringVar(&f.relay, "relay", settings::relayURL(), "Relay base URL");
  fl.stringVar(&f.repo, "repo", "ovrandt/zerav", "repo in owner/name form");
  fl.intVar(&f.issue, "issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  fl.stringVar(&f.branch, "branch", "", "branch to watch for CI events (mutually exclusive with --issue/--all)");
  fl.boolVar(&f.all, "all", false, "wildcard: receive all repo events regardless of branch or issue");
  fl.stringVar(&f.url, "url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

namespace {

struct OneShot {
  const char* use;
  const char* shortDesc;
  const char* method;
  const char* urlRequired;
  const char* errContext;
  const char* done;
};

void addOneShot(cli::Command& agent, const OneShot& spec) {
  // Shared so the flag bindings and the run closure use the same RelayFlags after addOneShot
  // returns.
  auto flags = std::make_shared<RelayFlags>();
  auto& cmd = agent.addCommand(spec.use, spec.shortDesc);
  addRelayFlags(cmd, *flags);
  cmd.run = [flags, spec](cli::Context& ctx) -> Status {
    const RelayFlags& f = *flags;
    // At least one of issue or branch must be set.
    if (f.issue == 0 && f.branch.empty()) return Error("one of --issue or --branch is required");
    if (f.url.empty()) return Error(spec.urlRequired);
    AgentRegistration reg{f.repo, f.issue, f.branch, f.url};
    // Both commands hit "/register"; only the method tells registering from deregistering.
    if (auto st = relayCall(spec.method, f.relay + "/register", reg); !st) return wrap(spec.errContext, st.error());
    ctx.out << spec.done << ": relay=" << f.relay << " repo=" << f.repo << " url=" << f.url << "\n";
    return {};
  };
}

}  // namespace

void addRelayCommands(cli::Command& agent) {
  addOneShot(agent, {"register", "Register a wakeup URL with the relay (one-shot)", "POST",
                     "--url is required for register", "registering", "registered"});
  addOneShot(agent, {"deregister", "Deregister a wakeup URL from the relay (one-shot)", "DELETE",
                     "--url is required for deregister", "deregistering", "deregistered"});
}

RegistrationRefresher::RegistrationRefresher(std::string url, AgentRegistration reg, Report report,
                                             std::chrono::nanoseconds period)
    : thread_([url = std::move(url), reg = std::move(reg), report = std::move(report),
               period](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        // A relay that never answers must not keep the owner from stopping.
        std::atomic<bool> cancel{false};
        // Turns the stop request into the cancel flag that relayCall watches.
        std::stop_callback onStop(stop, [&cancel] { cancel = true; });
        while (true) {
          {
            std::unique_lock<std::mutex> lock(mu);
            // The predicate is always false, so wait_for returns true only when a stop was
            // requested; a timeout returns false and the POST follows.
            if (cv.wait_for(lock, stop, period, [] { return false; })) return;
            if (stop.stop_requested()) return;
          }
          Status st = relayCall("POST", url, reg, &cancel);
          // An outcome that arrives after a stop is dropped, so report never runs once stopping
          // has begun.
          if (stop.stop_requested()) return;
          report(st);
        }
      }) {}

RegistrationRefresher::~RegistrationRefresher() { stop(); }

void RegistrationRefresher::stop() {
  // After the first join the thread is not joinable, so further calls, the destructor's included,
  // do nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace zerav
