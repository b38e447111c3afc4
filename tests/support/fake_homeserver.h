// A Matrix homeserver small enough to reason about, for tests of the sync loop
// and of the services built on it (the listener's and dispatcher's end-to-end
// tests point the real zerav binary at url()). It listens on 127.0.0.1, a free
// port, from construction on, and is safe to drive from any thread.
//
// What it serves (every request is recorded first):
//   GET  /_matrix/client/v3/account/whoami  {"user_id": <setUserID>}
//   GET  /_matrix/client/v3/sync            see below
//   POST /_matrix/client/v3/join/<room ID>  joins; the room leaves the invites
//   anything else                           404 M_UNRECOGNIZED
//
// Sync tokens are positions in one global sequence of happenings ("s0",
// "s1", ...): every posted event and every invitation takes one position.
// A sync without since answers at once with every joined room and its whole
// timeline, every pending invitation, and next_batch = the current position.
// A sync with since answers with the events after it in joined rooms and the
// invitations made after it that are still pending; when there are none it
// holds the request until something arrives, for up to its timeout query
// parameter (milliseconds, capped by setMaxHold), then answers empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "support/fake_http.h"

namespace zerav::testing {

class FakeHomeserver {
 public:
  static constexpr std::chrono::milliseconds kDefaultMaxHold{10000};

  FakeHomeserver();  // a failure to listen is a test failure (url() has port 0 then)
  // Ends held syncs at once, then stops the server.
  ~FakeHomeserver();
  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

  // What whoami answers; "@zerav:example.org" until set.
  void setUserID(std::string mxid);
  // Requests not carrying "Authorization: Bearer <expected>" get 401
  // (M_MISSING_TOKEN without the header, M_UNKNOWN_TOKEN with another one).
  // Empty (the default) accepts anything.
  void setToken(std::string expected);
  // Upper bound of how long a sync is held (its timeout parameter is the other).
  void setMaxHold(std::chrono::milliseconds d);

  void addJoinedRoom(const std::string& roomID);  // joined already; drops a pending invite
  void addInvite(const std::string& roomID);      // ignored for a joined room
  // Appends an m.room.message event to the room's timeline and wakes held syncs.
  void postMessage(const std::string& roomID, const std::string& sender, const std::string& body,
                   const std::string& msgtype = "m.text");
  // Appends an event given as raw JSON text, copied into sync answers as it is
  // (so it can be any JSON value, but must be valid JSON).
  void postEvent(const std::string& roomID, const std::string& rawEvent);

  // The next n syncs are answered with status and body instead (the count runs
  // down across requests; a 200 with a body that is not JSON is allowed).
  void failNextSyncs(int n, int status, std::string body);
  // Every sync fails like that until clearSyncFailure().
  void setSyncFailure(int status, std::string body);
  void clearSyncFailure();  // also cancels failNextSyncs
  // Joins of this room are answered with status and body (the room is not joined).
  void failJoin(const std::string& roomID, int status, std::string body);

  // Room IDs of every join request received, in order, path-decoded (also the
  // ones answered with a failure).
  std::vector<std::string> joins() const;
  int syncCount() const;  // requests to the sync path, failed and refused ones included
  // true once at least n syncs have been received.
  bool waitForSyncCount(int n, std::chrono::milliseconds timeout) const;
  std::vector<RecordedRequest> requests() const;  // path decoded, query raw

 private:
  struct Happening {
    std::string room;
    std::string event;  // raw JSON; empty for an invitation
  };
  struct Failure {
    int status = 0;
    std::string body;
  };

  void serveOne(const http::ServerRequest& req, http::ServerResponse& res);
  void serveSync(const http::ServerRequest& req, http::ServerResponse& res);
  void serveJoin(const std::string& roomID, http::ServerResponse& res);
  void appendEvent(const std::string& roomID, std::string rawEvent);
  // Whether a sync since pos has anything to show. Caller holds mu_.
  bool hasNews(size_t since) const;
  // The sync answer for a since position (SIZE_MAX: an initial sync). Caller holds mu_.
  std::string syncBody(size_t since) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  std::string userID_ = "@zerav:example.org";
  std::string token_;
  std::chrono::milliseconds maxHold_ = kDefaultMaxHold;
  std::vector<Happening> seq_;
  std::set<std::string> joined_;
  std::map<std::string, size_t> invites_;  // pending: room -> its position
  int failCount_ = 0;
  bool failAlways_ = false;
  Failure syncFailure_;
  std::map<std::string, Failure> joinFailures_;
  std::vector<std::string> joins_;
  int syncs_ = 0;
  std::vector<RecordedRequest> recorded_;

  // Last, so the server (which joins its connection threads) goes first.
  int port_ = 0;
  http::Server server_;
  std::thread serveThread_;
};

}  // namespace zerav::testing
