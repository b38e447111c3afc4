// A small long-polling client of the Matrix Client-Server API (v3 paths). It
// follows the rooms of one identity, accepts invitations and hands every new
// plain-text message to a callback. The per-slot wakeup listener runs it over
// the rooms it knows (optionally with a sender allow-list); the dispatcher
// runs it over every joined room.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace zerav::matrix {

// One timeline event, as much of it as the loop looks at.
struct TimelineEvent {
  std::string type;
  std::string sender;
  json::Value content;  // as sent; decoded into a message only when it is one
};

struct JoinedRoom {
  std::vector<TimelineEvent> events;  // rooms.join.<id>.timeline.events, in order
};

// The parts of a /sync answer we use. Decoding is lenient: a member that is
// missing or of another type reads as empty. Only a body that is not JSON at
// all is an error.
struct SyncResponse {
  std::string nextBatch;
  std::map<std::string, JoinedRoom> join;
  std::vector<std::string> invite;  // room IDs of rooms.invite
};

Result<SyncResponse> parseSyncResponse(std::string_view body);

// The plain-text part of an m.room.message content. nullopt when the content
// is not an object or msgtype/body are present with another type than string.
struct MessageContent {
  std::string msgtype;
  std::string body;
};
std::optional<MessageContent> decodeMessageContent(const json::Value& content);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class MatrixSyncClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};
  static constexpr int kDefaultSyncTimeoutMs = 8000;

  // A trailing "/" of homeserver is dropped.
  MatrixSyncClient(std::string homeserver, std::string token);

  // method homeserver+path[?query sorted by name]. A status >= 300 is the
  // error "Matrix METHOD PATH: HTTP N: <trimmed body>" (ErrorKind::HttpStatus);
  // transport errors come back as they are. With a body the request is sent
  // as application/json.
  Result<std::string> request(std::string_view method, std::string_view path, QueryParams query = {},
                              std::optional<std::string> body = std::nullopt) const;

  // GET /sync with timeout (and since, when not empty).
  Result<SyncResponse> sync(const std::string& since) const;
  // POST /join/<room ID> with the body {}; the answer is not looked at.
  Status joinRoom(const std::string& roomID) const;
  // The user ID the token belongs to.
  Result<std::string> whoami() const;

  // The server-side wait of a sync, in milliseconds (query value "timeout").
  void setSyncTimeout(int ms) { syncTimeoutMs_ = ms; }
  const std::string& homeserver() const { return homeserver_; }
  // When set and true, a request in flight is abandoned (the owner is stopping).
  void setCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  std::string homeserver_;
  std::string token_;
  http::Client http_;
  const std::atomic<bool>* cancel_ = nullptr;
  int syncTimeoutMs_ = kDefaultSyncTimeoutMs;
};

class MatrixSyncer {
 public:
  using OnMessage = std::function<void(const std::string& room, const std::string& sender, const std::string& body)>;
  using Logf = std::function<void(const std::string& line)>;

  static constexpr std::chrono::milliseconds kDefaultRetryBackoff{5000};

  // mxid may be empty: run() asks the homeserver (whoami) then. With
  // watchAll every joined room counts; otherwise only the rooms added with
  // addRoom, the ones joined at start-up and the invitations accepted.
  MatrixSyncer(std::string homeserver, std::string token, std::string mxid, bool watchAll, OnMessage onMessage);
  MatrixSyncer(const MatrixSyncer&) = delete;
  MatrixSyncer& operator=(const MatrixSyncer&) = delete;

  // Configuration; call these before run().
  void setAllowedSenders(std::vector<std::string> senders);  // empty = everyone
  void setLog(Logf logf);                                    // one line, no trailing newline
  void setRetryBackoff(std::chrono::milliseconds d) { backoff_ = d; }
  void setSyncTimeout(int ms) { client_.setSyncTimeout(ms); }

  // Safe from any thread, also while run() runs. An empty ID is ignored.
  void addRoom(std::string roomID);
  bool shouldProcess(const std::string& roomID) const;
  bool senderAllowed(const std::string& sender) const;

  // Blocks until stop is requested, then returns success. Errors only when
  // start-up fails ("whoami: ..." or "initial sync: ..."). A sync in flight is
  // not interrupted: a stop takes effect once it has come back. onMessage is
  // called on this thread.
  Status run(std::stop_token stop);

 private:
  void log(const std::string& line) const;
  void acceptInvite(const std::string& roomID, bool pending);
  void deliver(const SyncResponse& resp);

  MatrixSyncClient client_;
  std::string mxid_;  // run()'s thread only once run() has started
  bool watchAll_;
  OnMessage onMessage_;
  Logf logf_;
  std::set<std::string> allowedSenders_;
  std::chrono::milliseconds backoff_ = kDefaultRetryBackoff;

  mutable std::shared_mutex roomsMu_;
  std::set<std::string> rooms_;  // only grows
};

}  // namespace zerav::matrix
