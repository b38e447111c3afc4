/*
 * Serves a small Matrix client API over a loopback http::Server whose serve loop runs on its own
 * thread. Every request passes through serveOne, which records it, counts syncs, checks the bearer
 * token and routes it to whoami, serveSync or serveJoin. Test-side calls append events and
 * invitations to seq_, whose indices are the "sN" sync tokens, and notify cv_. A held sync waits
 * on cv_ until hasNews finds something or its hold ends, and then syncBody renders the answer. All
 * state sits behind mu_, which cv_ also uses for waitForSyncCount and for the destructor's
 * closing_ flag.
 */
#include "support/fake_homeserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "platform/json.h"

namespace zerav::testing {

namespace {

constexpr std::string_view kPrefix = "/_matrix/client/v3/";
constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPrefix = "/_matrix/client/v3/join/";
// Marks a sync without since. A parsed since is clamped to seq_.size(), so it never equals this
// value.
constexpr size_t kInitial = SIZE_MAX;

void answerJSON(http::ServerResponse& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

void answerError(http::ServerResponse& res, int status, std::string_view errcode, std::string_view msg) {
  json::Ordered e;
  e["errcode"] = errcode;
  e["error"] = msg;
  answerJSON(res, status, json::encode(e));
}

// "sN" -> N; anything else is nullopt.
std::optional<size_t> parseToken(std::string_view t) {
  // At most 11 digits follow the 's', so n stays below 10^11 and does not overflow a 64-bit
  // size_t. "s42" gives 42, while "s" and "s4x" give nullopt.
  if (t.size() < 2 || t.size() > 12 || t[0] != 's') return std::nullopt;
  size_t n = 0;
  for (char c : t.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

// A non-negative count of milliseconds; anything else (or absent) is 0.
int64_t parseMillis(std::string_view v) {
  // Nine digits cap the value at 999999999 ms. "1500" gives 1500, while "-5", "1.5" or an absent
  // parameter give 0, which means no hold.
  if (v.empty() || v.size() > 9) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

FakeHomeserver::FakeHomeserver() {
  server_.handleOther([this](const http::ServerRequest& req, http::ServerResponse& res) { serveOne(req, res); });
  // Port 0 lets the system pick a free port, which is read into port_ below. On failure port_
  // stays 0 and no serve thread starts, so the destructor skips the join.
  Status st = server_.listen("127.0.0.1", 0);
  if (!st.ok()) {
    ADD_FAILURE() << "fake homeserver cannot listen: " << st.error().what();
    return;
  }
  port_ = server_.port();
  serveThread_ = std::thread([this] { (void)server_.serve(); });
}

FakeHomeserver::~FakeHomeserver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ before notifying, so every held sync's wait predicate sees it and answers at
    // once instead of delaying shutdown for up to its hold.
    closing_ = true;
  }
  cv_.notify_all();
  server_.close();
  if (serveThread_.joinable()) serveThread_.join();
}

std::string FakeHomeserver::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHomeserver::setUserID(std::string mxid) {
  std::lock_guard<std::mutex> lock(mu_);
  userID_ = std::move(mxid);
}

void FakeHomeserver::setToken(std::string expected) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(expected);
}

void FakeHomeserver::setMaxHold(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  maxHold_ = d;
}

void FakeHomeserver::addJoinedRoom(const std::string& roomID) {
  std::lock_guard<std::mutex> lock(mu_);
  joined_.insert(roomID);
  invites_.erase(roomID);
}

void FakeHomeserver::addInvite(const std::string& roomID) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (joined_.count(roomID) > 0) return;
    // The position is the index this invitation is about to take in seq_. Inviting the same room
    // again moves its position to the newest one.
    invites_[roomID] = seq_.size();
    seq_.push_back({roomID, ""});
  }
  cv_.notify_all();
}

void FakeHomeserver::postMessage(const std::string& roomID, const std::string& sender, const std::string& body,
                                 const std::string& msgtype) {
  json::Ordered ev;
  ev["type"] = "m.room.message";
  ev["sender"] = sender;
  ev["content"] = {{"msgtype", msgtype}, {"body", body}};
  ev["room_id"] = roomID;
  appendEvent(roomID, json::encode(ev));
}

void FakeHomeserver::postEvent(const std::string& roomID, const std::string& rawEvent) {
  EXPECT_TRUE(json::valid(rawEvent)) << "postEvent needs valid JSON: " << rawEvent;
  appendEvent(roomID, rawEvent);
}

void FakeHomeserver::appendEvent(const std::string& roomID, std::string rawEvent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq_.push_back({roomID, std::move(rawEvent)});
  }
  cv_.notify_all();
}

void FakeHomeserver::failNextSyncs(int n, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failCount_ = n;
  failAlways_ = false;
  syncFailure_ = {status, std::move(body)};
}

void FakeHomeserver::setSyncFailure(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failCount_ = 0;
  failAlways_ = true;
  syncFailure_ = {status, std::move(body)};
}

void FakeHomeserver::clearSyncFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  failCount_ = 0;
  failAlways_ = false;
}

void FakeHomeserver::failJoin(const std::string& roomID, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  joinFailures_[roomID] = {status, std::move(body)};
}

std::vector<std::string> FakeHomeserver::joins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return joins_;
}

int FakeHomeserver::syncCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

bool FakeHomeserver::waitForSyncCount(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return syncs_ >= n; });
}

std::vector<RecordedRequest> FakeHomeserver::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

void FakeHomeserver::serveOne(const http::ServerRequest& req, http::ServerResponse& res) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded and counted before any check, so refused and failed requests still show in
    // requests() and syncCount(). The notify below wakes waitForSyncCount.
    recorded_.push_back({req.method, req.path, req.rawQuery, req.headers, req.body});
    if (req.path == kSyncPath) ++syncs_;
    token = token_;
  }
  cv_.notify_all();

  // Paths outside the client API get a 404 before authentication, so they are refused with or
  // without a valid token.
  if (req.path.substr(0, kPrefix.size()) != kPrefix) {
    answerError(res, 404, "M_UNRECOGNIZED", "Unrecognized request");
    return;
  }
  if (!token.empty()) {
    std::string auth = req.header("Authorization");
    if (auth.empty()) {
      answerError(res, 401, "M_MISSING_TOKEN", "Missing access token");
      return;
    }
    if (auth != "Bearer " + token) {
      answerError(res, 401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
      return;
    }
  }

  if (req.path == "/_matrix/client/v3/account/whoami" && req.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    json::Ordered who;
    who["user_id"] = userID_;
    answerJSON(res, 200, json::encode(who));
  } else if (req.path == kSyncPath && req.method == "GET") {
    serveSync(req, res);
  } else if (req.path.size() > kJoinPrefix.size() && req.path.substr(0, kJoinPrefix.size()) == kJoinPrefix &&
             req.method == "POST") {
    serveJoin(req.path.substr(kJoinPrefix.size()), res);
  } else {
    answerError(res, 404, "M_UNRECOGNIZED", "Unrecognized request");
  }
}

void FakeHomeserver::serveSync(const http::ServerRequest& req, http::ServerResponse& res) {
  std::string sinceText = req.query("since");
  int64_t timeoutMs = parseMillis(req.query("timeout"));

  std::unique_lock<std::mutex> lock(mu_);
  // Failures are checked before since is used. With failNextSyncs(2, ...) the first two syncs get
  // the failure body and the third is served normally. failAlways_ never changes the count.
  if (failAlways_ || failCount_ > 0) {
    if (failCount_ > 0) --failCount_;
    answerJSON(res, syncFailure_.status, syncFailure_.body);
    return;
  }

  size_t since = kInitial;
  if (!sinceText.empty()) {
    std::optional<size_t> pos = parseToken(sinceText);
    if (!pos) {
      lock.unlock();
      answerError(res, 400, "M_INVALID_PARAM", "Invalid since token");
      return;
    }
    // A token ahead of the sequence is clamped: "s99" with five happenings becomes 5, so the sync
    // waits for a sixth.
    since = std::min(*pos, seq_.size());
    // An absent or zero timeout gives a zero hold and an immediate answer. wait_for releases mu_
    // while waiting, so appendEvent and addInvite can run and wake it.
    auto hold = std::min(std::chrono::milliseconds(timeoutMs), maxHold_);
    cv_.wait_for(lock, hold, [&] { return closing_ || hasNews(since); });
  }
  answerJSON(res, 200, syncBody(since));
}

void FakeHomeserver::serveJoin(const std::string& roomID, http::ServerResponse& res) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every join attempt is logged before the failure check. A failJoin entry is never removed, so
  // every later join of that room fails as well.
  joins_.push_back(roomID);
  auto failure = joinFailures_.find(roomID);
  if (failure != joinFailures_.end()) {
    answerJSON(res, failure->second.status, failure->second.body);
    return;
  }
  joined_.insert(roomID);
  invites_.erase(roomID);
  json::Ordered ok;
  ok["room_id"] = roomID;
  answerJSON(res, 200, json::encode(ok));
}

bool FakeHomeserver::hasNews(size_t since) const {
  // An invitation at position since counts as new: after "s3", the happening at index 3 is the
  // first one the client has not seen. Events in rooms that are not joined never wake a held sync.
  for (const auto& [room, pos] : invites_) {
    if (pos >= since) return true;
  }
  for (size_t i = since; i < seq_.size(); ++i) {
    if (!seq_[i].event.empty() && joined_.count(seq_[i].room) > 0) return true;
  }
  return false;
}

std::string FakeHomeserver::syncBody(size_t since) const {
  bool initial = since == kInitial;
  size_t from = initial ? 0 : since;

  // Built as text: posted events go out exactly as they were given.
  std::map<std::string, std::vector<const std::string*>> timelines;
  // An initial sync lists every joined room, even one with no events, because this creates an
  // empty timeline entry. Later syncs list only rooms that have new events.
  if (initial) {
    for (const std::string& room : joined_) timelines[room];
  }
  for (size_t i = from; i < seq_.size(); ++i) {
    const Happening& h = seq_[i];
    // Pointers into seq_ stay valid because the caller holds mu_, so nothing is appended while the
    // body is built. Events of a room joined after they were posted still appear in syncs whose
    // since precedes them.
    if (!h.event.empty() && joined_.count(h.room) > 0) timelines[h.room].push_back(&h.event);
  }

  std::string join;
  for (const auto& [room, events] : timelines) {
    if (!join.empty()) join += ',';
    join += json::quoteString(room) + R"(:{"timeline":{"events":[)";
    for (size_t i = 0; i < events.size(); ++i) {
      if (i > 0) join += ',';
      join += *events[i];
    }
    join += "]}}";
  }
  std::string invite;
  for (const auto& [room, pos] : invites_) {
    // Pending invitations older than since are left out, while an initial sync lists all of them.
    if (!initial && pos < since) continue;
    if (!invite.empty()) invite += ',';
    invite += json::quoteString(room) + R"(:{"invite_state":{"events":[]}})";
  }
  // next_batch is the current sequence length. With three happenings it is "s3", and a sync since
  // "s3" then holds until a fourth arrives.
  return R"({"next_batch":")" + fmt::format("s{}", seq_.size()) + R"(","rooms":{"join":{)" + join +
         R"(},"invite":{)" + invite + "}}}";
}

}  // namespace zerav::testing
