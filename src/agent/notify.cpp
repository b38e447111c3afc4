/*
 * Implements the `agent done` and `agent opened-pr` commands, which tell the dispatcher over HTTP
 * that a slot is free or which PR it just opened. Each command owns its own options, which the
 * flag parser fills and the run lambda reads later. The slot name comes from --slot or from the
 * slot detected from the current path. Both commands post a JSON body through one shared client
 * and turn any status of 300 or more into an HttpStatus error that carries the response body.
 * scanInteger checks the PR argument before anything is sent.
 */
#include "agent/notify.h"

#include <cctype>
#include <limits>
#include <ostream>

#include "frame/slot.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/quote.h"

namespace zerav::agent {
namespace {

// Filled by the flag parser while the command line is read, then read by the run lambda when the
// command runs.
struct NotifyOptions {
  std::string slot;
  std::string dispatcherURL;
};

void addNotifyFlags(cli::Command& cmd, NotifyOptions& o) {
  cmd.flags().stringVar(&o.slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  cmd.flags().stringVar(&o.dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081", "dispatcher base URL");
}

// An explicit --slot wins; otherwise the name comes from the slot info detected from the current
// path, and a failed detection is wrapped with the hint that --slot was not set.
Result<std::string> slotName(const NotifyOptions& o) {
  if (!o.slot.empty()) return o.slot;
  auto info = currentSlotInfo();
  if (!info) return wrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

// The dispatcher's default client has no time-out.
Result<http::Response> postJSON(const std::string& url, const std::string& body) {
  // Function-local static: it is built on the first post and reused by every later one.
  static const http::Client client;
  return client.post(url, body, "application/json");
}

// "HTTP %d: %s" with the status and the body as the dispatcher sent it.
Error httpStatusError(const http::Response& resp) {
  return Error("HTTP " + std::to_string(resp.status) + ": " + resp.body, ErrorKind::HttpStatus, resp.status);
}

}  // namespace

Status notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot) {
  json::Ordered body = json::Ordered::object();
  body["slot"] = slot;
  auto resp = postJSON(dispatcherURL + "/slot/free", json::encode(body));
  if (!resp) return resp.error();
  // Any status of 300 or more, redirects included, counts as a failure.
  if (resp->status >= 300) {
    return httpStatusError(*resp);
  }
  // An empty Status is success.
  return {};
}

// Examples: "180" is 180, "0x1F" is 31, "012" is octal 10, "12abc" stops at 'a' and gives 12, and
// "0x" alone has no digit and gives nullopt.
std::optional<int64_t> scanInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool sawDigit = false;
  if (i < s.size() && s[i] == '0') {
    sawDigit = true;  // a lone 0 is a number
    char p = i + 1 < s.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1]))) : '\0';
    // A prefix letter resets sawDigit, so at least one digit must follow the prefix; a plain
    // leading 0 already counts as a digit and switches to octal.
    if (p == 'x') base = 16, i += 2, sawDigit = false;
    else if (p == 'o') base = 8, i += 2, sawDigit = false;
    else if (p == 'b') base = 2, i += 2, sawDigit = false;
    else base = 8, i += 1;
  }
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    // Letters map to 10..35 and anything else to 99, so the first character whose value is at or
    // above the base ends the number.
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99);
    if (d >= base) break;
    // Checks that v * base + d stays within INT64_MAX before computing it, so a longer number
    // gives nullopt instead of wrapping.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / base) return std::nullopt;
    v = v * base + d;
    sawDigit = true;
  }
  if (!sawDigit) return std::nullopt;
  // The magnitude never exceeds INT64_MAX, so negating it stays in range.
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

void addNotifyCommands(cli::Command& agent) {
  // Held by a shared pointer so that the run lambda's copy keeps the options alive after this
  // function returns.
  auto done = std::make_shared<NotifyOptions>();
  auto& d = agent.addCommand("done", "Signal the dispatcher that this slot has finished its assigned work");
  d.longDesc =
      "Mark this slot as free in the dispatcher, making it available for the next assignment.\n"
      "\n"
      "The slot name is auto-detected from the current worktree path. Call this when the\n"
      "agent has finished its assigned work.\n"
      "\n"
      "Examples:\n"
      "  zerav agent done\n"
      "  zerav agent done --dispatcher-url http://127.0.0.1:18081";
  addNotifyFlags(d, *done);
  d.run = [done](cli::Context& ctx) -> Status {
    auto slot = slotName(*done);
    if (!slot) return slot.error();
    if (auto st = notifyDispatcherDone(done->dispatcherURL, *slot); !st) {
      return wrap("notifying dispatcher", st.error());
    }
    ctx.out << "slot " << *slot << " marked free\n";
    return {};
  };

  auto opened = std::make_shared<NotifyOptions>();
  auto& p = agent.addCommand("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  p.longDesc =
      "Record the PR number that this slot opened, so that follow-up /claude comments on\n"
      "that PR are routed back to this slot rather than an arbitrary free slot.\n"
      "\n"
      "Call this immediately after creating a pull request with 'tea pr create' or\n"
      "'zerav pr create'.\n"
      "\n"
      "Examples:\n"
      "  zerav agent opened-pr 180\n"
      "  zerav agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";
  // Exactly one argument, so ctx.args[0] below always exists.
  p.args = cli::ArgRule::exact(1);
  addNotifyFlags(p, *opened);
  p.run = [opened](cli::Context& ctx) -> Status {
    auto slot = slotName(*opened);
    if (!slot) return slot.error();
    const std::string& arg = ctx.args[0];
    auto pr = scanInteger(arg);
    // Zero and negative numbers parse but are refused here; "-5" and "0x" both end with this
    // error, which quotes the argument as it was given.
    if (!pr || *pr < 1) return Error("pr must be a positive integer, got " + goQuote(arg));
    json::Ordered body = json::Ordered::object();
    body["pr"] = *pr;
    body["slot"] = *slot;
    auto resp = postJSON(opened->dispatcherURL + "/slot/opened-pr", json::encode(body));
    if (!resp) return wrap("notifying dispatcher", resp.error());
    if (resp->status >= 300) {
      return httpStatusError(*resp);
    }
    ctx.out << "slot " << *slot << " recorded opened PR #" << *pr << "\n";
    return {};
  };
}

}  // namespace zerav::agent
