// The dispatcher's HTTP API: event intake, slot reports, listings, broadcast.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "dispatcher/dispatcher.h"
#include "platform/quote.h"

namespace zerav::dispatcher {

namespace {

// A 1 MiB body cap for /slot/free and /slot/opened-pr, passed to the server when the routes are
// registered.
constexpr size_t kSlotReportBodyLimit = size_t(1) << 20;

// Always status 200, with a newline after the encoded JSON.
void writeJSON(http::ServerResponse& res, const std::string& encoded) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = encoded + "\n";
}

// A string member decoded as Go decodes it into a struct field: absent or null
// is empty, any other non-string is an error.
bool strictString(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A number or object under the key makes the whole request fail, instead of giving a silently
  // empty value.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts integers only, so 3.0 or "3" fail. An unsigned value above INT64_MAX, such as
// 9223372036854775808, fails instead of wrapping to a negative number.
bool strictInt(const json::Value& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

// The first JSON value of a body as an object (null counts as an empty one).
const json::Value* firstObject(const Result<json::Value>& v) {
  // A parse error or a first value that is not an object gives null. A literal null passes
  // through; it has no fields, so the required-field checks then reject it.
  if (!v) return nullptr;
  if (!v->is_object() && !v->is_null()) return nullptr;
  return &*v;
}

// What Go's decoding into interface{} makes of numbers: every number is a float64.
void numbersToDouble(json::Value& v) {
  // Recurses through arrays and objects and turns each integer into a double; for example, {"n":3}
  // gets n as 3.0. Integers beyond 2^53 lose precision.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDouble(child);
  }
}

}  // namespace

// The third argument is a body size limit for each path; the GET listings and /healthz pass 0.
// /healthz answers 200 with an empty body to any method.
void Dispatcher::Router(http::Server& server) {
  server.handle(
      "/wakeup", [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleWakeup(req, res); },
      kMaxWakeupBody);
  server.handle(
      "/slot/free", [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleSlotFree(req, res); },
      kSlotReportBodyLimit);
  server.handle(
      "/slot/opened-pr",
      [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleSlotOpenedPR(req, res); },
      kSlotReportBodyLimit);
  server.handle(
      "/slots", [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleSlots(req, res); }, 0);
  server.handle(
      "/queue", [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleQueue(req, res); }, 0);
  server.handle(
      "/broadcast",
      [this](const http::ServerRequest& req, http::ServerResponse& res) { HandleBroadcast(req, res); },
      kMaxWakeupBody);
  server.handle(
      "/healthz", [](const http::ServerRequest&, http::ServerResponse& res) { res.status = 200; }, 0);
}

namespace {

// At most the first 64 KiB of a body count; the server already keeps no more.
std::string_view limitedBody(const http::ServerRequest& req) {
  return std::string_view(req.body).substr(0, kMaxWakeupBody);
}

}  // namespace

// Only a non-POST request or an undecodable body gets an error. action_run events and unknown
// event types are logged and still answered 200.
void Dispatcher::HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  // The body arrives cut at 64 KiB (Router); what is left must still decode.
  const std::string_view body = limitedBody(req);
  auto evt = decodeWakeupEvent(body);
  if (!evt) {
    http::writeError(res, 400, "invalid JSON");
    return;
  }
  const WakeupEvent& e = *evt;
  if (e.event == "issue_comment") {
    handleIssueComment(e);
  } else if (e.event == "pull_request_closed") {
    handlePullRequestClosed(e);
  } else if (e.event == "matrix_message") {
    handleMatrixMessage(e);
  } else if (e.event == "action_run") {
    logf(fmt::format("dispatcher: action_run event repo={} branch={} status={} (no action)", e.repo, e.branch,
                     e.status));
  } else {
    logf("dispatcher: ignoring event type " + goQuote(e.event));
  }
  res.status = 200;
}

// Clears the assignment under mu_, saves after the lock is released, and then starts a background
// drain so a queued item can take the freed slot. openedPR is left unchanged.
void Dispatcher::HandleSlotFree(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  auto v = json::parseFirst(req.body);
  const json::Value* obj = firstObject(v);
  std::string name;
  // Rejects a missing, empty or non-string slot, and any body whose first value is neither an
  // object nor null.
  if (obj == nullptr || (obj->is_object() && !strictString(*obj, "slot", name)) || name.empty()) {
    http::writeError(res, 400, "slot is required");
    return;
  }
  bool known = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (SlotState* s = findSlot(name)) {
      s->status = "free";
      s->assignedIssue = 0;
      s->assignedRepo.clear();
      s->assignedAt = Timestamp::zero();
      known = true;
    }
  }
  // An unknown name changes nothing and saves nothing.
  if (!known) {
    http::writeError(res, 404, "unknown slot");
    return;
  }
  save();
  logf(fmt::format("dispatcher: slot {} marked free", name));
  res.status = 200;
  startDrain();
}

// pr must be an integer of at least 1, so {"slot":"a","pr":0} and a pr of 1.5 both get 400. Only
// openedPR changes, and no drain is started.
void Dispatcher::HandleSlotOpenedPR(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  auto v = json::parseFirst(req.body);
  const json::Value* obj = firstObject(v);
  std::string name;
  int64_t pr = 0;
  bool decoded = obj != nullptr;
  if (decoded && obj->is_object()) decoded = strictString(*obj, "slot", name) && strictInt(*obj, "pr", pr);
  if (!decoded || name.empty() || pr < 1) {
    http::writeError(res, 400, "slot and pr are required");
    return;
  }
  bool known = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (SlotState* s = findSlot(name)) {
      s->openedPR = pr;
      known = true;
    }
  }
  if (!known) {
    http::writeError(res, 404, "unknown slot");
    return;
  }
  save();
  logf(fmt::format("dispatcher: slot {} recorded opened PR #{}", name, pr));
  res.status = 200;
}

// Copies the slots under the lock and sorts them by name outside it. Config carries only name, URL
// and room, so the slot token is not emitted. A zero issue, an empty repo and a zero PR are left
// out, but assigned_at is always present.
void Dispatcher::HandleSlots(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  std::vector<SlotState> slots;
  size_t queueLen = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    slots = slots_;
    queueLen = queue_.size();
  }
  std::sort(slots.begin(), slots.end(),
            [](const SlotState& a, const SlotState& b) { return a.config.name < b.config.name; });
  json::Ordered list = json::Ordered::object();
  for (const auto& s : slots) {
    json::Ordered cfg = json::Ordered::object();
    cfg["Name"] = s.config.name;
    cfg["URL"] = s.config.url;
    cfg["MatrixRoomID"] = s.config.matrixRoomID;
    json::Ordered o = json::Ordered::object();
    o["Config"] = std::move(cfg);
    o["status"] = s.status;
    if (s.assignedIssue != 0) o["assigned_issue"] = s.assignedIssue;
    if (!s.assignedRepo.empty()) o["assigned_repo"] = s.assignedRepo;
    o["assigned_at"] = s.assignedAt.isZero() ? zeroTimeRFC3339() : s.assignedAt.rfc3339Nano();
    if (s.openedPR != 0) o["opened_pr"] = s.openedPR;
    list[s.config.name] = std::move(o);
  }
  json::Ordered root = json::Ordered::object();
  root["queue_length"] = queueLen;
  root["slots"] = std::move(list);
  writeJSON(res, json::encode(root));
}

// Encodes a copy of the queue taken under the lock, in queue order.
void Dispatcher::HandleQueue(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  json::Ordered arr = json::Ordered::array();
  for (const auto& w : queueSnapshot()) arr.push_back(queuedWorkToJSON(w));
  writeJSON(res, json::encode(arr));
}

// Parses the cut body with json::parse and accepts only an object. An existing "event" member of
// any type is kept; otherwise "broadcast" is set. The same message is posted to each slot in turn,
// and the reply is 200 with the counts even if every post failed.
void Dispatcher::HandleBroadcast(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  const std::string_view body = limitedBody(req);
  auto v = json::parse(body);
  if (!v || !v->is_object()) {  // null, arrays and scalars alike
    http::writeError(res, 400, "invalid JSON");
    return;
  }
  json::Value obj = std::move(*v);
  numbersToDouble(obj);
  if (!obj.contains("event")) obj["event"] = "broadcast";
  const std::string msg = json::encode(obj);

  // The configs are copied under the lock, so the posts, each of which can take up to the slot
  // client's timeout, run without holding mu_.
  std::vector<SlotConfig> targets;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& s : slots_) targets.push_back(s.config);
  }
  int sent = 0;
  int failed = 0;
  for (const auto& cfg : targets) {
    if (auto st = postToSlot(cfg, msg); st) {
      ++sent;
    } else {
      logf(fmt::format("dispatcher: broadcast to slot {} failed: {}", cfg.name, st.error().message));
      ++failed;
    }
  }
  logf(fmt::format("dispatcher: broadcast sent={} failed={}", sent, failed));
  json::Ordered result = json::Ordered::object();
  result["failed"] = failed;
  result["sent"] = sent;
  writeJSON(res, json::encode(result));
}

}  // namespace zerav::dispatcher
