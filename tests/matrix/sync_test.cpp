/*
 * Tests MatrixSyncer, the long-poll loop that hands room messages to a callback, against a
 * FakeHomeserver. It then tests MatrixSyncClient's requests on their own with RawPeer, and the
 * sync-response and message-content parsers. The fixture runs run() on a jthread and collects
 * deliveries and log lines under one mutex, waking waiters through a condition variable. Tests
 * post events to the server and wait for a body or a log line instead of sleeping. stop() requests
 * the jthread's stop and waits for run() to report its status.
 */
#include "matrix/sync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_homeserver.h"

namespace zerav::matrix {
namespace {

using namespace std::chrono_literals;
using testing::FakeHomeserver;

// Every wait below gives up after this; a passing test moves on as soon as its condition holds.
constexpr auto kWait = 10s;
const std::string kMe = "@bot:example.org";
const std::string kRoom = "!room:example.org";

// Records one callback call; the defaulted == and the stream operator let gtest compare and print
// whole vectors.
struct Delivered {
  std::string room, sender, body;
  bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "{" << d.room << " " << d.sender << " " << d.body << "}";
}

// Runs a MatrixSyncer against a FakeHomeserver on its own thread and collects
// what it delivers and logs.
class MatrixSyncTest : public ::testing::Test {
 protected:
  // The server answers whoami with kMe and accepts only the token tok; requests with another token
  // get 401, as the start-up cases show.
  MatrixSyncTest() {
    hs.setUserID(kMe);
    hs.setToken("tok");
    // Short holds keep stops quick; the client still asks for timeout=8000.
    hs.setMaxHold(200ms);
  }

  // Stopping in the destructor keeps run() from outliving the members its callbacks write to.
  ~MatrixSyncTest() override { stop(); }

  // Defaults: kMe as the mxid so no whoami is sent, every room watched, no allow list, and a 20 ms
  // retry backoff.
  struct Options {
    std::string mxid = kMe;
    bool watchAll = true;
    std::vector<std::string> allowed;
    std::string token = "tok";
    std::string homeserver;  // default hs.url()
    std::chrono::milliseconds backoff = 20ms;
  };

  // result is cleared so a restarted runner reports only its own status; deliveries and log lines
  // are pushed under mu, and every push notifies cv.
  void start(Options o) {
    result.reset();
    syncer = std::make_unique<MatrixSyncer>(o.homeserver.empty() ? hs.url() : o.homeserver, o.token, o.mxid,
                                            o.watchAll,
                                            [this](const std::string& room, const std::string& sender,
                                                   const std::string& body) {
                                              std::lock_guard<std::mutex> lock(mu);
                                              delivered.push_back({room, sender, body});
                                              cv.notify_all();
                                            });
    syncer->setAllowedSenders(o.allowed);
    syncer->setRetryBackoff(o.backoff);
    syncer->setLog([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      logLines.push_back(line);
      cv.notify_all();
    });
    // The jthread hands its stop_token to run(), so request_stop on runner is what ends the loop.
    runner = std::jthread([this](std::stop_token st) {
      Status s = syncer->run(st);
      std::lock_guard<std::mutex> lock(mu);
      result = s;
      cv.notify_all();
    });
  }

  // Starts and waits until the loop is entered.
  void startLooping(Options o) {
    start(std::move(o));
    // This line is logged once the initial sync is done; messages posted before it count as
    // history and are not delivered.
    ASSERT_TRUE(waitForLog("matrix sync: initial sync complete, entering loop")) << dumpLogs();
  }

  bool waitForLog(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns the predicate's value, so false means the line never came within kWait.
    return cv.wait_for(lock, kWait, [&] { return std::count(logLines.begin(), logLines.end(), line) > 0; });
  }

  // Waits until n lines satisfy pred.
  bool waitForLogs(const std::function<bool(const std::string&)>& pred, long n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return std::count_if(logLines.begin(), logLines.end(), pred) >= n; });
  }

  bool waitForBody(const std::string& body) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] {
      return std::any_of(delivered.begin(), delivered.end(), [&](const Delivered& d) { return d.body == body; });
    });
  }

  // run()'s result once it has returned by itself.
  std::optional<Status> waitForResult() {
    // Returns an empty optional if run() has not returned within kWait.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kWait, [&] { return result.has_value(); });
    return result;
  }

  // Requests a stop and returns what run() returned.
  std::optional<Status> stop() {
    // A second call, such as the destructor after a test has already stopped, just returns the
    // stored status.
    if (!runner.joinable()) return result;
    runner.request_stop();
    std::optional<Status> r = waitForResult();
    EXPECT_TRUE(r.has_value()) << "run() did not return after the stop";
    runner.join();
    return result;
  }

  std::vector<Delivered> messages() {
    std::lock_guard<std::mutex> lock(mu);
    return delivered;
  }

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu);
    return logLines;
  }

  std::string dumpLogs() {
    std::string out = "log:\n";
    for (const std::string& l : logs()) out += "  " + l + "\n";
    return out;
  }

  std::vector<testing::RecordedRequest> syncRequests() {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : hs.requests()) {
      // Whoami and join requests are left out, so indexes count sync polls only.
      if (r.path == "/_matrix/client/v3/sync") out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last, after the runner and syncer that talk to it.
  FakeHomeserver hs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivered> delivered;
  std::vector<std::string> logLines;
  std::optional<Status> result;
  std::unique_ptr<MatrixSyncer> syncer;
  std::jthread runner;  // last: joined before the rest goes
};

TEST_F(MatrixSyncTest, DeliversNewMessagesButNotHistoryNorOwn) {
  // The message posted before start sits in the initial sync, which only sets the position; own
  // messages are dropped without a log line, so exactly the two start-up lines appear.
  hs.addJoinedRoom(kRoom);
  hs.postMessage(kRoom, "@alice:example.org", "old news");
  startLooping({});

  hs.postMessage(kRoom, kMe, "my own words");
  hs.postMessage(kRoom, "@alice:example.org", "hello");
  hs.postMessage(kRoom, "@bob:example.org", "second");
  // Waiting for the last message posted is enough because the expected vector shows events
  // arriving in posting order.
  ASSERT_TRUE(waitForBody("second"));

  std::vector<Delivered> want{{kRoom, "@alice:example.org", "hello"}, {kRoom, "@bob:example.org", "second"}};
  EXPECT_EQ(messages(), want);
  EXPECT_EQ(logs(), (std::vector<std::string>{"matrix sync: running as @bot:example.org",
                                             "matrix sync: initial sync complete, entering loop"}));
  std::optional<Status> r = stop();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
}

TEST_F(MatrixSyncTest, SenderAllowListDropsOthersWithALogLine) {
  hs.addJoinedRoom(kRoom);
  Options o;
  o.allowed = {"@alice:example.org", "@carol:example.org"};
  startLooping(o);

  // The own message is dropped before the allow list is consulted, so only mallory's drop is
  // logged.
  hs.postMessage(kRoom, "@mallory:example.org", "let me in");
  hs.postMessage(kRoom, kMe, "own, not even logged");
  hs.postMessage(kRoom, "@carol:example.org", "allowed");
  ASSERT_TRUE(waitForBody("allowed"));

  EXPECT_EQ(messages(), (std::vector<Delivered>{{kRoom, "@carol:example.org", "allowed"}}));
  std::vector<std::string> l = logs();
  EXPECT_EQ(std::count(l.begin(), l.end(),
                       "matrix sync: dropping message from unlisted sender @mallory:example.org"),
            1);
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("dropping") != s.npos; }),
            1)
      << dumpLogs();
}

TEST_F(MatrixSyncTest, OnlyNonEmptyPlainTextMessagesAreDelivered) {
  hs.addJoinedRoom(kRoom);
  startLooping({});

  const std::string alice = "@alice:example.org";
  hs.postMessage(kRoom, alice, "a notice", "m.notice");
  hs.postMessage(kRoom, alice, "an emote", "m.emote");
  hs.postMessage(kRoom, alice, "");
  // Only m.room.message events with msgtype m.text and a non-empty string body are delivered;
  // notices, emotes, reactions, wrongly typed members and non-object events are dropped without
  // any log line.
  const char* skipped[] = {
      R"({"type":"m.reaction","sender":"@alice:example.org","content":{"msgtype":"m.text","body":"reaction"}})",
      R"({"type":"m.room.message","sender":"@alice:example.org","content":{"msgtype":"m.text","body":42}})",
      R"({"type":"m.room.message","sender":"@alice:example.org","content":{"msgtype":7,"body":"typed"}})",
      R"({"type":"m.room.message","sender":"@alice:example.org","content":"m.text"})",
      R"({"type":"m.room.message","sender":"@alice:example.org","content":null})",
      R"({"type":"m.room.message","sender":"@alice:example.org"})",
      R"({"type":"m.room.message","sender":"@alice:example.org","content":{"body":"no msgtype"}})",
      R"(42)",
      R"({"type":["m.room.message"],"content":{"msgtype":"m.text","body":"odd type"}})",
  };
  for (const char* ev : skipped) hs.postEvent(kRoom, ev);
  // Members we do not know do not matter.
  hs.postEvent(kRoom,
               R"({"type":"m.room.message","sender":"@alice:example.org","unsigned":{"age":1},)"
               R"("content":{"msgtype":"m.text","body":"plain","format":"org.matrix.custom.html"}})");
  // plain is posted last, so once it arrives every event before it has been handled.
  ASSERT_TRUE(waitForBody("plain"));

  EXPECT_EQ(messages(), (std::vector<Delivered>{{kRoom, alice, "plain"}}));
  // The two lines are the start-up lines, so none of the skipped events was logged.
  EXPECT_EQ(logs().size(), 2u) << dumpLogs();
}

TEST_F(MatrixSyncTest, KnownRoomsOnlyUnlessWatchAll) {
  const std::string other = "!other:example.org";
  hs.addJoinedRoom(kRoom);
  Options o;
  o.watchAll = false;
  startLooping(o);

  // Joined on the server after start-up (by someone else's doing): not ours.
  hs.addJoinedRoom(other);
  // With watchAll off only rooms known at start or given to addRoom count, so a room joined later
  // is ignored.
  hs.postMessage(other, "@alice:example.org", "not for us");
  hs.postMessage(kRoom, "@alice:example.org", "marker");
  ASSERT_TRUE(waitForBody("marker"));
  EXPECT_EQ(messages(), (std::vector<Delivered>{{kRoom, "@alice:example.org", "marker"}}));
  EXPECT_EQ(logs().size(), 2u) << dumpLogs();

  // As the listener does from an HTTP handler thread while the loop runs.
  std::thread([&] {
    syncer->addRoom(other);
    // An empty room ID is not added, as shouldProcess confirms below.
    syncer->addRoom("");
  }).join();
  EXPECT_TRUE(syncer->shouldProcess(other));
  EXPECT_FALSE(syncer->shouldProcess(""));
  hs.postMessage(other, "@alice:example.org", "now for us");
  ASSERT_TRUE(waitForBody("now for us"));
  EXPECT_EQ(messages().back(), (Delivered{other, "@alice:example.org", "now for us"}));
}

TEST_F(MatrixSyncTest, WatchAllDeliversFromRoomsJoinedLater) {
  Options o;
  o.watchAll = true;
  startLooping(o);
  hs.addJoinedRoom("!late:example.org");
  hs.postMessage("!late:example.org", "@alice:example.org", "late");
  ASSERT_TRUE(waitForBody("late"));
}

TEST_F(MatrixSyncTest, PendingInviteAtStartIsJoinedAndWatched) {
  const std::string invited = "!invited:example.org";
  const std::string refused = "!refused:example.org";
  hs.addInvite(invited);
  hs.addInvite(refused);
  // Invites present at start are joined in the order they were added; a refused join is logged
  // with the server's answer and does not stop start-up.
  hs.failJoin(refused, 403, R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})");
  Options o;
  o.watchAll = false;
  startLooping(o);

  EXPECT_EQ(hs.joins(), (std::vector<std::string>{invited, refused}));
  std::vector<std::string> l = logs();
  // The ! of the room ID goes out as %21 in the join path, which the failure line quotes.
  std::vector<std::string> want{
      "matrix sync: running as @bot:example.org",
      "matrix sync: accepting pending invite to !invited:example.org",
      "matrix sync: accepting pending invite to !refused:example.org",
      "matrix sync: join !refused:example.org failed: Matrix POST /_matrix/client/v3/join/%21refused:example.org: "
      "HTTP 403: {\"errcode\":\"M_FORBIDDEN\",\"error\":\"You are not invited to this room.\"}",
      "matrix sync: initial sync complete, entering loop",
  };
  EXPECT_EQ(l, want);
  EXPECT_TRUE(syncer->shouldProcess(invited));
  // Only a successful join puts a room on the watch list.
  EXPECT_FALSE(syncer->shouldProcess(refused));

  hs.postMessage(invited, "@alice:example.org", "welcome");
  ASSERT_TRUE(waitForBody("welcome"));
}

TEST_F(MatrixSyncTest, InviteDuringLoopIsJoinedAndItsLaterMessagesArrive) {
  const std::string invited = "!new:example.org";
  Options o;
  o.watchAll = false;
  startLooping(o);

  hs.addInvite(invited);
  // Invites arriving during the loop are logged without the word pending, unlike those found at
  // start.
  ASSERT_TRUE(waitForLog("matrix sync: accepting invite to !new:example.org")) << dumpLogs();
  hs.postMessage(invited, "@alice:example.org", "hi there");
  ASSERT_TRUE(waitForBody("hi there"));
  EXPECT_EQ(hs.joins(), (std::vector<std::string>{invited}));
  EXPECT_EQ(messages(), (std::vector<Delivered>{{invited, "@alice:example.org", "hi there"}}));
}

// Whose messages count as our own: the given mxid, or else whoami's answer.
TEST_F(MatrixSyncTest, WhoamiOnlyWithoutAnMxid) {
  // Each round restarts the syncer; requests are counted from before, so the first round's whoami
  // is not counted again.
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "mxid given" : "mxid empty");
    stop();
    delivered.clear();
    logLines.clear();
    hs.setUserID("@whoami:example.org");
    hs.addJoinedRoom(kRoom);
    size_t before = hs.requests().size();
    Options o;
    o.mxid = given ? kMe : "";
    startLooping(o);

    hs.postMessage(kRoom, "@whoami:example.org", "from whoami's user");
    hs.postMessage(kRoom, kMe, "from the given mxid");
    hs.postMessage(kRoom, "@alice:example.org", "marker");
    ASSERT_TRUE(waitForBody("marker"));

    std::vector<testing::RecordedRequest> reqs = hs.requests();
    long whoamis = std::count_if(reqs.begin() + long(before), reqs.end(), [](const auto& r) {
      return r.path == "/_matrix/client/v3/account/whoami";
    });
    EXPECT_EQ(whoamis, given ? 0 : 1);
    std::vector<Delivered> got = messages();
    ASSERT_EQ(got.size(), 2u);
    // Own messages are dropped, so the first delivery is the other identity's: whoami's user when
    // the mxid was given, the given mxid when whoami chose.
    EXPECT_EQ(got[0].body, given ? "from whoami's user" : "from the given mxid");
    EXPECT_EQ(logs().front(), "matrix sync: running as " + (given ? kMe : "@whoami:example.org"));
  }
}

// Failures before the loop end run() with an HttpStatus error carrying the code; a whoami failure
// comes before any sync, so syncCount stays 0 when no mxid is given.
TEST_F(MatrixSyncTest, StartUpFailuresAreReturned) {
  struct Case {
    std::string name, mxid, token;
    std::function<void(FakeHomeserver&)> setup;
    std::string want;
    int status;
  };
  std::vector<Case> cases{
      {"whoami with a bad token", "", "wrong", nullptr,
       "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})",
       401},
      {"initial sync with a bad token", kMe, "wrong", nullptr,
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})",
       401},
      {"initial sync answered 502 with padding", kMe, "tok",
       [](FakeHomeserver& s) { s.failNextSyncs(1, 502, "\n  <html>bad gateway</html>\r\n\t "); },
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 502: <html>bad gateway</html>", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver server;
    server.setToken("tok");
    if (c.setup) c.setup(server);
    MatrixSyncer s(server.url(), c.token, c.mxid, true, nullptr);
    std::vector<std::string> lines;
    s.setLog([&](const std::string& line) { lines.push_back(line); });
    // A default stop_token can never be stopped, so run() returns only through the failure.
    Status st = s.run(std::stop_token());
    ASSERT_FALSE(st.ok());
    // The 502 body is trimmed of surrounding whitespace before it goes into the message.
    EXPECT_EQ(st.error().what(), c.want);
    EXPECT_TRUE(st.error().is(ErrorKind::HttpStatus));
    EXPECT_EQ(st.error().status, c.status);
    EXPECT_EQ(server.syncCount(), c.mxid.empty() ? 0 : 1);
  }
}

TEST_F(MatrixSyncTest, InitialSyncThatIsNotJSONFails) {
  hs.failNextSyncs(1, 200, "<html>");
  MatrixSyncer s(hs.url(), "tok", kMe, true, nullptr);
  Status st = s.run(std::stop_token());
  ASSERT_FALSE(st.ok());
  // A 200 answer that is not JSON also ends start-up, with the parse error under the initial sync
  // prefix.
  EXPECT_EQ(st.error().what().rfind("initial sync: parsing sync response: ", 0), 0u) << st.error().what();
}

TEST_F(MatrixSyncTest, SyncErrorsInTheLoopAreLoggedAndRetried) {
  auto retryLine = [](const std::string& err) {
    // The retry text says 5s whatever backoff was set, as both the 20 ms default here and the 60 s
    // stop test show.
    return "matrix sync: sync error: " + err + " \u2014 retrying in 5s";
  };
  struct Case {
    int status;
    std::string body;
    std::function<bool(const std::string&)> logged;
  };
  std::vector<Case> cases{
      {500, "  internal error \n",
       [&](const std::string& l) {
         return l == retryLine("Matrix GET /_matrix/client/v3/sync: HTTP 500: internal error");
       }},
      {401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Token expired"})",
       [&](const std::string& l) {
         return l == retryLine(R"(Matrix GET /_matrix/client/v3/sync: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN","error":"Token expired"})");
       }},
      {200, "not json",
       [](const std::string& l) {
         return l.starts_with("matrix sync: sync error: parsing sync response: ") &&
                l.ends_with(" \u2014 retrying in 5s");
       }},
  };
  hs.addJoinedRoom(kRoom);
  startLooping({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Two failed polls must give two log lines, and a message posted afterwards must still arrive,
    // showing the loop recovered.
    hs.failNextSyncs(2, c.status, c.body);
    ASSERT_TRUE(waitForLogs(c.logged, 2)) << dumpLogs();
    std::string body = fmt::format("after {}", c.status);
    hs.postMessage(kRoom, "@alice:example.org", body);
    ASSERT_TRUE(waitForBody(body)) << dumpLogs();
    std::vector<std::string> l = logs();
    EXPECT_EQ(std::count_if(l.begin(), l.end(), c.logged), 2) << dumpLogs();
  }
  // Each message once: a retry goes on from the same since, it does not start over.
  EXPECT_EQ(messages().size(), 3u);
  std::vector<testing::RecordedRequest> syncs = syncRequests();
  ASSERT_GE(syncs.size(), 8u);
  // Every poll after the first, failed ones included, carries a since position, so no retry went
  // back to a full initial sync.
  for (size_t i = 1; i < syncs.size(); ++i) {
    EXPECT_TRUE(syncs[i].rawQuery.starts_with("since=s")) << i << ": " << syncs[i].rawQuery;
  }
}

TEST_F(MatrixSyncTest, StopDuringBackoffReturnsSuccess) {
  hs.addJoinedRoom(kRoom);
  Options o;
  o.backoff = std::chrono::seconds(60);  // far beyond the stop wait below
  startLooping(o);
  // The next poll fails and the loop enters its 60 s backoff.
  hs.setSyncFailure(500, "down");
  ASSERT_TRUE(waitForLog(
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: down \u2014 retrying in 5s"));
  int before = hs.syncCount();
  // stop() waits only kWait, so an ok result here shows the stop cut the backoff short.
  std::optional<Status> r = stop();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(hs.syncCount(), before);  // no further attempt
}

TEST_F(MatrixSyncTest, RequestsCarryTokenTimeoutAndSince) {
  hs.addJoinedRoom(kRoom);
  hs.postMessage(kRoom, "@alice:example.org", "history");  // position s1
  // A trailing slash on the homeserver is dropped.
  Options o;
  o.homeserver = hs.url() + "/";
  startLooping(o);
  hs.postMessage(kRoom, "@alice:example.org", "new");  // s2
  ASSERT_TRUE(waitForBody("new"));
  // Waiting for one more poll makes sure the request carrying since=s2 has been recorded.
  ASSERT_TRUE(hs.waitForSyncCount(hs.syncCount() + 1, kWait));  // the poll after "new"

  std::vector<testing::RecordedRequest> syncs = syncRequests();
  ASSERT_GE(syncs.size(), 3u);
  for (const auto& r : syncs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.body, "");
  }
  // The first sync has no since; each later one carries the position the previous answer gave,
  // always with timeout=8000.
  EXPECT_EQ(syncs[0].rawQuery, "timeout=8000");
  EXPECT_EQ(syncs[1].rawQuery, "since=s1&timeout=8000");
  EXPECT_EQ(syncs.back().rawQuery, "since=s2&timeout=8000");
}

// ---- the client on its own --------------------------------------------------

// Accepts one connection on 127.0.0.1, reads one request (headers and a
// Content-Length body), answers 200 "{}" and keeps the bytes it read.
class RawPeer {
 public:
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back.
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "raw peer cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes an accept() that no client answered, so the thread
  // can be joined.
  ~RawPeer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    // Joining first means got_ is complete and no longer written by the serving thread.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    // want stays npos until the blank line ending the headers arrives, then becomes its offset
    // plus 4 plus Content-Length: with the blank line at offset 100 and Content-Length 2, want is
    // 106.
    while (want == std::string::npos || got_.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, size_t(n));
      size_t end = got_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = got_.find("Content-Length: ");
        // 16 is the length of "Content-Length: " and stoul stops at the carriage return; a
        // Content-Length found only after the headers is ignored.
        size_t length = cl != std::string::npos && cl < end ? std::stoul(got_.substr(cl + 16)) : 0;
        want = end + 4 + length;
      }
    }
    // sizeof counts the terminating NUL, hence the minus one when sending; MSG_NOSIGNAL keeps a
    // vanished client from raising SIGPIPE.
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string got_;
};

// Shown on the wire: ! becomes %21 while : stays, the token goes in a Bearer header, and the body
// is {} with a JSON content type.
TEST(MatrixSyncClientTest, JoinEscapesTheRoomIDAsOnePathSegment) {
  RawPeer peer;
  MatrixSyncClient client(peer.url(), "s3cret");
  Status st = client.joinRoom("!room:example.org");
  ASSERT_TRUE(st.ok()) << st.error().what();
  std::string wire = peer.received();
  EXPECT_EQ(wire.rfind("POST /_matrix/client/v3/join/%21room:example.org HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\n{}")) << wire;
}

TEST(MatrixSyncClientTest, JoinRoundTripsAwkwardRoomIDs) {
  FakeHomeserver hs;
  MatrixSyncClient client(hs.url(), "tok");
  // Slash, question mark, hash, percent and space must all be escaped so the server reads back the
  // same ID.
  const std::string id = "!a/b?c#d%e f:example.org";
  ASSERT_TRUE(client.joinRoom(id).ok());
  EXPECT_EQ(hs.joins(), std::vector<std::string>{id});
}

TEST(MatrixSyncClientTest, RequestSortsTheQueryAndReportsFailedStatuses) {
  FakeHomeserver hs;
  MatrixSyncClient client(hs.url(), "tok");
  // Query parameters go out sorted by key and form-encoded, space as + and & as %26, with an empty
  // value kept as m=.
  Result<std::string> r = client.request("GET", "/_matrix/client/v3/nothing", {{"z", "1"}, {"a", "x y&"}, {"m", ""}});
  ASSERT_FALSE(r.ok());
  // A non-2xx answer becomes an error naming method and path, followed by the status and body.
  EXPECT_EQ(r.error().what(),
            R"(Matrix GET /_matrix/client/v3/nothing: HTTP 404: {"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
  EXPECT_EQ(r.error().status, 404);
  std::vector<testing::RecordedRequest> reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rawQuery, "a=x+y%26&m=&z=1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "");  // no body, no type

  Result<std::string> who = client.request("GET", "/_matrix/client/v3/account/whoami");
  ASSERT_TRUE(who.ok()) << who.error().what();
  EXPECT_EQ(*who, R"({"user_id":"@zerav:example.org"})");
  // Without parameters the request has no query at all.
  EXPECT_EQ(hs.requests().back().rawQuery, "");
}

TEST(MatrixSyncClientTest, TransportErrorsComeBackUnchanged) {
  std::string url;
  {
    // Nothing listens at url once this block ends.
    FakeHomeserver gone;
    url = gone.url();
  }
  MatrixSyncClient client(url, "tok");
  Result<std::string> who = client.whoami();
  ASSERT_FALSE(who.ok());
  EXPECT_TRUE(who.error().is(ErrorKind::Connection)) << who.error().what();
  // Transport errors keep their own kind and text, without the Matrix prefix that HTTP status
  // errors get.
  EXPECT_EQ(who.error().what().find("Matrix"), std::string::npos) << who.error().what();
}

TEST(MatrixSyncParseTest, SyncResponseIsLenientButMustBeJSON) {
  Result<SyncResponse> bad = parseSyncResponse("{\"next_batch\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what().rfind("parsing sync response: ", 0), 0u) << bad.error().what();

  // Members of the wrong type are treated as absent, so each of these parses to an empty response;
  // only broken JSON fails.
  for (const char* body : {"{}", "[]", "null", R"({"rooms":[]})", R"({"rooms":{"join":[],"invite":"x"}})",
                           R"({"next_batch":5,"rooms":{"join":{"!r":{"timeline":{"events":{}}}}}})"}) {
    SCOPED_TRACE(body);
    Result<SyncResponse> r = parseSyncResponse(body);
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->nextBatch, "");
    EXPECT_TRUE(r->invite.empty());
    for (const auto& [id, room] : r->join) EXPECT_TRUE(room.events.empty());
  }

  // Non-object events such as 7 are dropped, missing content stays null, a room without a timeline
  // has no events, and every invite key counts even with a null value.
  Result<SyncResponse> r = parseSyncResponse(R"({"next_batch":"s9","rooms":{
      "join":{"!a":{"timeline":{"events":[
          {"type":"m.room.message","sender":"@x","content":{"body":"hi"}}, 7,
          {"type":"m.room.member","sender":"@y"}]}},
        "!b":{}},
      "invite":{"!c":{},"!d":null}}})");
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->nextBatch, "s9");
  ASSERT_EQ(r->join.size(), 2u);
  const JoinedRoom& a = r->join.at("!a");
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0].type, "m.room.message");
  EXPECT_EQ(a.events[0].sender, "@x");
  EXPECT_EQ(json::getString(a.events[0].content, "body"), "hi");
  EXPECT_EQ(a.events[1].type, "m.room.member");
  EXPECT_TRUE(a.events[1].content.is_null());
  EXPECT_TRUE(r->join.at("!b").events.empty());
  EXPECT_EQ(r->invite, (std::vector<std::string>{"!c", "!d"}));
}

TEST(MatrixSyncParseTest, MessageContentNeedsStringMembers) {
  struct Case {
    const char* content;
    bool ok;
    const char* msgtype;
    const char* body;
  };
  // Missing or null members become empty strings; a member of another type, or content that is not
  // an object, gives no value.
  Case cases[] = {
      {R"({"msgtype":"m.text","body":"hi","extra":[1]})", true, "m.text", "hi"},
      {R"({"body":"hi"})", true, "", "hi"},
      {R"({"msgtype":null,"body":null})", true, "", ""},
      {R"({"msgtype":"m.text","body":42})", false, "", ""},
      {R"({"msgtype":true,"body":"hi"})", false, "", ""},
      {R"({"msgtype":"m.text","body":{"text":"hi"}})", false, "", ""},
      {R"("m.text")", false, "", ""},
      {R"([])", false, "", ""},
      {R"(null)", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Every content string is valid JSON, so the parse result is dereferenced directly.
    std::optional<MessageContent> m = decodeMessageContent(*json::parse(c.content));
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->msgtype, c.msgtype);
    EXPECT_EQ(m->body, c.body);
  }
}

}  // namespace
}  // namespace zerav::matrix
