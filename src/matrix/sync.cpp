/*
 * A long-polling Matrix client. MatrixSyncClient sends authorized requests to one homeserver and
 * decodes /sync answers leniently into SyncResponse. MatrixSyncer::run resolves its own user ID,
 * then does an initial sync whose next_batch becomes the since token and whose joined rooms seed
 * the watched set. After that it repeats syncs, accepting invitations and passing new text
 * messages to the callback. The room set is shared with other threads under a shared_mutex, and
 * run() lends the client a cancel flag for as long as it runs.
 */
#include "matrix/sync.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/quote.h"

namespace zerav::matrix {

namespace {

constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";

// An object member that is itself an object, else nullptr.
const json::Value* objectMember(const json::Value& v, std::string_view key) {
  const json::Value* m = json::getMember(v, key);
  return (m != nullptr && m->is_object()) ? m : nullptr;
}

// Only type, sender and content are kept. content is copied whole and is decoded into a message
// later, and only for m.room.message events.
TimelineEvent decodeEvent(const json::Value& ev) {
  TimelineEvent out;
  out.type = json::getString(ev, "type");
  out.sender = json::getString(ev, "sender");
  if (const json::Value* c = json::getMember(ev, "content")) out.content = *c;
  return out;
}

// A room without a timeline object or an events array yields no events. Array entries that are not
// objects are skipped, and the rest keep their order.
JoinedRoom decodeJoinedRoom(const json::Value& room) {
  JoinedRoom out;
  const json::Value* timeline = objectMember(room, "timeline");
  if (timeline == nullptr) return out;
  const json::Value* events = json::getMember(*timeline, "events");
  if (events == nullptr || !events->is_array()) return out;
  for (const json::Value& ev : *events) {
    if (ev.is_object()) out.events.push_back(decodeEvent(ev));
  }
  return out;
}

// A string member as Go decodes it into a string field: absent or null is "",
// any other type is a decoding error (false).
bool stringField(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* m = json::getMember(obj, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

}  // namespace

// Only a body that fails to parse is an error, prefixed with "parsing sync response". An answer
// without a rooms object carries just next_batch.
Result<SyncResponse> parseSyncResponse(std::string_view body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed.ok()) return wrap("parsing sync response", parsed.error());
  const json::Value& v = *parsed;

  SyncResponse out;
  out.nextBatch = json::getString(v, "next_batch");
  const json::Value* rooms = objectMember(v, "rooms");
  if (rooms == nullptr) return out;
  if (const json::Value* join = objectMember(*rooms, "join")) {
    for (const auto& [id, room] : join->items()) out.join[id] = decodeJoinedRoom(room);
  }
  if (const json::Value* invite = objectMember(*rooms, "invite")) {
    // Only the invited room IDs are kept; the invitation contents are ignored.
    for (const auto& [id, ignored] : invite->items()) out.invite.push_back(id);
  }
  return out;
}

// A body that is missing reads as an empty string, which deliver then drops. A body that is a
// number makes the whole content nullopt.
std::optional<MessageContent> decodeMessageContent(const json::Value& content) {
  if (!content.is_object()) return std::nullopt;
  MessageContent out;
  if (!stringField(content, "msgtype", out.msgtype) || !stringField(content, "body", out.body)) {
    return std::nullopt;
  }
  return out;
}

// ---- MatrixSyncClient -------------------------------------------------------

MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token)
    : homeserver_(std::move(homeserver)),
      token_(std::move(token)),
      http_(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)) {
  if (!homeserver_.empty() && homeserver_.back() == '/') homeserver_.pop_back();
}

Result<std::string> MatrixSyncClient::request(std::string_view method, std::string_view path, QueryParams query,
                                              std::optional<std::string> body) const {
  http::Request req;
  req.method = std::string(method);
  req.url = homeserver_ + std::string(path);
  if (!query.empty()) {
    // Sorting by name makes the URL the same on every call; parameters with the same name keep
    // their order. A sync with since and timeout becomes ?since=...&timeout=8000.
    std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    req.url += "?" + http::buildQuery(query);
  }
  req.headers.push_back({"Authorization", "Bearer " + token_});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }

  // The cancel flag that run() installs is passed with every request. The HTTP client bounds each
  // request at kRequestTimeout, 30 seconds.
  Result<http::Response> res = http_.send(req, cancel_);
  if (!res.ok()) return res.error();
  // Redirects (3xx) count as failures too. The status is kept in the error so callers can tell
  // HTTP errors from transport errors.
  if (res->status >= 300) {
    return Error(fmt::format("Matrix {} {}: HTTP {}: {}", method, path, res->status, trimSpace(res->body)),
                 ErrorKind::HttpStatus, res->status);
  }
  return std::move(res->body);
}

Result<SyncResponse> MatrixSyncClient::sync(const std::string& since) const {
  // The default server-side wait of 8000 ms is well under the 30-second request timeout, so an
  // idle long poll returns before the client gives up on it.
  QueryParams q{{"timeout", std::to_string(syncTimeoutMs_)}};
  if (!since.empty()) q.emplace_back("since", since);
  Result<std::string> body = request("GET", kSyncPath, std::move(q));
  if (!body.ok()) return body.error();
  return parseSyncResponse(*body);
}

Status MatrixSyncClient::joinRoom(const std::string& roomID) const {
  // Room IDs contain characters such as '!' and ':', so they are escaped as a single path segment.
  // Sending the body "{}" also adds the JSON Content-Type header.
  Result<std::string> body = request("POST", std::string(kJoinPath) + http::urlPathEscape(roomID), {}, "{}");
  if (!body.ok()) return body.error();
  return okStatus();
}

Result<std::string> MatrixSyncClient::whoami() const {
  Result<std::string> body = request("GET", kWhoamiPath);
  if (!body.ok()) return body.error();
  Result<json::Value> v = json::parse(*body);
  if (!v.ok()) return v.error();
  return json::getString(*v, "user_id");
}

// ---- MatrixSyncer -----------------------------------------------------------

MatrixSyncer::MatrixSyncer(std::string homeserver, std::string token, std::string mxid, bool watchAll,
                           OnMessage onMessage)
    : client_(std::move(homeserver), std::move(token)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)) {}

void MatrixSyncer::setAllowedSenders(std::vector<std::string> senders) {
  // Duplicate senders collapse into one entry. This set is read without a lock, so it must be
  // filled before run() starts.
  allowedSenders_ = std::set<std::string>(senders.begin(), senders.end());
}

void MatrixSyncer::setLog(Logf logf) { logf_ = std::move(logf); }

void MatrixSyncer::log(const std::string& line) const {
  if (logf_) logf_(line);
}

void MatrixSyncer::addRoom(std::string roomID) {
  // Writers take the lock exclusively while shouldProcess readers share it. This lets other
  // threads add rooms while run() is delivering.
  if (roomID.empty()) return;
  std::unique_lock lock(roomsMu_);
  rooms_.insert(std::move(roomID));
}

bool MatrixSyncer::shouldProcess(const std::string& roomID) const {
  // With watchAll set, every joined room passes and the room set and its lock are never consulted.
  if (watchAll_) return true;
  std::shared_lock lock(roomsMu_);
  return rooms_.count(roomID) > 0;
}

bool MatrixSyncer::senderAllowed(const std::string& sender) const {
  return allowedSenders_.empty() || allowedSenders_.count(sender) > 0;
}

void MatrixSyncer::acceptInvite(const std::string& roomID, bool pending) {
  log(fmt::format("matrix sync: accepting {}invite to {}", pending ? "pending " : "", roomID));
  // A failed join is only logged. The room is not added, so unless watchAll is set its messages
  // are not delivered.
  Status st = client_.joinRoom(roomID);
  if (!st.ok()) {
    log(fmt::format("matrix sync: join {} failed: {}", roomID, st.error().what()));
    return;
  }
  addRoom(roomID);
}

// Each event must pass these checks in turn: the room is watched, the event is m.room.message, the
// sender is not this identity, the sender is allowed, the msgtype is m.text and the body is not
// empty.
void MatrixSyncer::deliver(const SyncResponse& resp) {
  for (const auto& [room, joined] : resp.join) {
    if (!shouldProcess(room)) continue;
    for (const TimelineEvent& ev : joined.events) {
      if (ev.type != "m.room.message") continue;
      if (ev.sender == mxid_) continue;  // our own words
      if (!senderAllowed(ev.sender)) {
        log(fmt::format("matrix sync: dropping message from unlisted sender {}", ev.sender));
        continue;
      }
      std::optional<MessageContent> msg = decodeMessageContent(ev.content);
      if (!msg || msg->msgtype != "m.text" || msg->body.empty()) continue;
      if (onMessage_) onMessage_(room, ev.sender, msg->body);
    }
  }
}

Status MatrixSyncer::run(std::stop_token stop) {
  // A stop also abandons a long poll in flight, so the owner's shutdown is not
  // held up by the server's wait.
  std::atomic<bool> cancelled{false};
  // Once a stop is requested, the callback sets the flag that the client's requests watch. The
  // callback runs at once if the stop was already requested.
  std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
  client_.setCancel(&cancelled);
  // The guard clears the client's pointer on every return path, because cancelled is local to this
  // call and ends with it.
  struct Detach {
    MatrixSyncClient& c;
    ~Detach() { c.setCancel(nullptr); }
  } detach{client_};
  // The user ID has to be known before the loop, because deliver uses it to skip this identity's
  // own messages.
  if (mxid_.empty()) {
    Result<std::string> who = client_.whoami();
    if (!who.ok()) return wrap("whoami", who.error());
    mxid_ = std::move(*who);
  }
  log(fmt::format("matrix sync: running as {}", mxid_));

  // A sync with an empty since returns the current state; its next_batch is the starting point for
  // the loop.
  Result<SyncResponse> initial = client_.sync("");
  if (!initial.ok()) return wrap("initial sync", initial.error());
  std::string since = initial->nextBatch;
  // Without watchAll, the rooms already joined at start-up are the first members of the watched
  // set.
  if (!watchAll_) {
    for (const auto& [room, ignored] : initial->join) addRoom(room);
  }
  // Invitations that arrived while nothing was listening are accepted now, which also adds those
  // rooms to the set.
  for (const std::string& room : initial->invite) acceptInvite(room, true);
  // What the initial sync shows is history: its messages are not delivered.
  log("matrix sync: initial sync complete, entering loop");

  // The mutex and condition variable exist only to sleep in a way that can be interrupted. The
  // predicate is always false, so the wait ends only when backoff_ elapses or a stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    if (stop.stop_requested()) return okStatus();
    Result<SyncResponse> resp = client_.sync(since);
    if (!resp.ok()) {
      if (stop.stop_requested()) return okStatus();
      log(fmt::format("matrix sync: sync error: {} \u2014 retrying in 5s", resp.error().what()));
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, backoff_, [] { return false; });
      if (stop.stop_requested()) return okStatus();
      // Keeping the old since token means the next successful sync still returns everything after
      // the last batch that was handled.
      continue;  // with the same since
    }
    // The token advances before invitations and messages are handled. A batch is therefore
    // requested only once, whatever the callback does with it.
    since = resp->nextBatch;
    for (const std::string& room : resp->invite) acceptInvite(room, false);
    deliver(*resp);
  }
}

}  // namespace zerav::matrix
