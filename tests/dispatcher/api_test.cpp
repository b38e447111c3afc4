// The dispatcher's HTTP API, served for real on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "dispatcher/fixture.h"
#include "support/tempdir.h"

namespace zerav::dispatcher {
namespace {

using namespace testutil;

// The dispatcher's routes on a real server at 127.0.0.1:0.
class ApiServer {
 public:
  // Routes are registered before listen() so no request can arrive at an empty router. Port 0 lets
  // the system pick a free port, which url() reads back later. A listen failure is recorded as a
  // test failure, and the serving thread is still started.
  explicit ApiServer(Dispatcher& d) {
    d.Router(server_);
    Status st = server_.listen("127.0.0.1", 0);
    if (!st) ADD_FAILURE() << st.error().message;
    // serve() runs on its own thread so the test thread can act as the client; its result is
    // discarded, and the destructor relies on close() to make it return.
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  // close() has to come before join(), or join() would wait for a serve() call that never returns.
  ~ApiServer() {
    server_.close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

  // A Content-Type header is added only when there is a body. On a transport error the failure is
  // recorded and a default Response is returned, so the caller's status and body checks still have
  // a value to compare.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::Request req;
    req.method = method;
    req.url = url(path);
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto resp = client_.send(req);
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().message;
      return {};
    }
    return *resp;
  }

 private:
  http::Server server_;
  std::thread thread_;
  // The 10-second timeout keeps a stuck request from hanging the whole test.
  http::Client client_{std::chrono::seconds(10)};
};

using ApiTest = DispatcherTest;

// Each registered route must reject the wrong method with a plain-text 405. Unknown paths,
// including a trailing slash on /slots, give 404. /healthz answers an empty 200 to both GET and
// POST.
TEST_F(ApiTest, MethodsAndPaths) {
  auto d = make({{"slot-1", "http://127.0.0.1:1", "", ""}});
  ApiServer api(*d);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/slots", 405, "method not allowed\n"},   {"POST", "/queue", 405, "method not allowed\n"},
      {"GET", "/broadcast", 405, "method not allowed\n"}, {"GET", "/slot/free", 405, "method not allowed\n"},
      {"GET", "/slot/opened-pr", 405, "method not allowed\n"}, {"GET", "/wakeup", 405, "method not allowed\n"},
      {"GET", "/nope", 404, "404 page not found\n"},     {"GET", "/slots/", 404, "404 page not found\n"},
      {"GET", "/healthz", 200, ""},                      {"POST", "/healthz", 200, ""},
  };
  for (const auto& c : cases) {
    // No body is sent, so none of these requests carries a Content-Type header.
    http::Response r = api.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ApiTest, Listings) {
  FakeSlot s1("slot-1");
  // slot-2 has a token and a room ID while slot-1 has neither, so the listing shows both shapes.
  auto d = make({{"slot-2", "http://127.0.0.1:1", "secret-token", "!r:example.com"}, s1.config()});
  ApiServer api(*d);

  http::Response slots = api.call("GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  // The listing's keys come out sorted, each Config holds Name, URL and MatrixRoomID, and a slot
  // that was never assigned reports the zero time "0001-01-01T00:00:00Z".
  EXPECT_EQ(slots.body,
            "{\"queue_length\":0,\"slots\":{"
            "\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" + s1.url() + "\",\"MatrixRoomID\":\"\"},"
            "\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},"
            "\"slot-2\":{\"Config\":{\"Name\":\"slot-2\",\"URL\":\"http://127.0.0.1:1\",\"MatrixRoomID\":\"!r:example.com\"},"
            "\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}}}\n");
  // This separate check makes plain that slot-2's token is left out of the listing, beyond the
  // exact-body match above.
  EXPECT_EQ(slots.body.find("secret-token"), std::string::npos);
  http::Response queue = api.call("GET", "/queue");
  EXPECT_EQ(queue.body, "[]\n");
  EXPECT_EQ(queue.header("Content-Type"), "application/json");

  d->handleIssueComment(issueComment(4, "/claude <a>"));  // to slot-1 (slot-2 is down)
  d->handleIssueComment(issueComment(5, "/claude b"));    // queued
  // PR 9 is recorded through the route, so the listing should show slot-1 busy on issue 4 with
  // opened_pr 9, and one queued request.
  api.call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":9})");
  json::Value listed = parsed(api.call("GET", "/slots").body);
  EXPECT_EQ(listed["queue_length"], 1);
  json::Value s = listed["slots"]["slot-1"];
  EXPECT_EQ(s["status"], "busy");
  EXPECT_EQ(s["assigned_issue"], 4);
  EXPECT_EQ(s["assigned_repo"], "ovrandt/zerav");
  EXPECT_EQ(s["opened_pr"], 9);
  // The queued entry keeps the whole event, whose title comes from the fixture, and its intent is
  // the comment after "/claude ": "/claude b" gives "b".
  EXPECT_EQ(api.call("GET", "/queue").body,
            "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"ovrandt/zerav\",\"issue\":5,\"title\":\"Issue 5\","
            "\"user\":\"alice\",\"comment\":\"/claude b\"},\"intent\":\"b\"}]\n");
}

TEST_F(ApiTest, WakeupIntake) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  ApiServer api(*d);
  // The cases are plain text, an empty body, an issue given as a string, an array, and two objects
  // back to back. Each one must give 400 "invalid JSON".
  for (const char* bad : {"not json", "", R"({"event":"issue_comment","issue":"42"})", "[1]",
                          R"({"event":"issue_comment"} {})"}) {
    http::Response r = api.call("POST", "/wakeup", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid JSON\n") << bad;
  }
  // A body over 64 KiB is cut off and no longer decodes; exactly 64 KiB still does.
  std::string head = R"({"event":"push","repo":"o/r"})";
  // The spaces pad the body to exactly 65536 bytes. Trailing whitespace still decodes, so the push
  // event is accepted with 200.
  EXPECT_EQ(api.call("POST", "/wakeup", head + std::string(65536 - head.size(), ' ')).status, 200);
  // With 70000 'x' characters the cut falls inside the string, so its closing quote is lost and
  // decoding fails.
  std::string longComment = R"({"event":"push","comment":")" + std::string(70000, 'x') + "\"}";
  EXPECT_EQ(api.call("POST", "/wakeup", longComment).body, "invalid JSON\n");

  // Unknown fields such as extra and run_url must not make the body fail to decode.
  http::Response ok = api.call("POST", "/wakeup",
                               R"({"event":"issue_comment","repo":"ovrandt/zerav","issue":42,"user":"alice",)"
                               R"("comment":"/claude go","extra":{"x":[1,2]},"run_url":"u"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  // One delivery reached slot-1.
  EXPECT_EQ(s1.wakeups().size(), 1u);
  EXPECT_EQ(commenter->posted().size(), 1u);  // the acknowledgement is posted before the answer

  // An action_run event is only logged, with its repo, branch and status.
  api.call("POST", "/wakeup", R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure"})");
  // This line comes from the 64 KiB push event accepted above.
  EXPECT_TRUE(hasLog("dispatcher: ignoring event type \"push\""));
  EXPECT_TRUE(hasLog("dispatcher: action_run event repo=o/r branch=main status=failure (no action)"));
}

TEST_F(ApiTest, SlotFree) {
  FakeSlot s1("slot-1");
  zerav::testing::TempDir dir;
  auto d = make({s1.config()}, dir.file("state.json"));
  auto api = std::make_unique<ApiServer>(*d);
  // A missing slot, an empty string, a non-string value, an array, garbage and null all give the
  // same 400 "slot is required".
  for (const char* bad : {"", "{}", R"({"slot":""})", R"({"slot":5})", "[]", "nope", "null"}) {
    http::Response r = api->call("POST", "/slot/free", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "slot is required\n") << bad;
  }
  EXPECT_EQ(api->call("POST", "/slot/free", R"({"slot":"slot-9"})").body, "unknown slot\n");
  // Neither rejected request may write a log line.
  EXPECT_TRUE(logs().empty());

  // Already free: answered, saved and logged all the same (trailing data after the object is ignored).
  http::Response r = api->call("POST", "/slot/free", R"({"slot":"slot-1"} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(hasLog("dispatcher: slot slot-1 marked free"));
  // The state file is written even though the slot did not change.
  EXPECT_EQ(parsed(dir.read("state.json"))["slots"]["slot-1"]["status"], "free");

  // Busy with an opened PR, one request waiting: freed, PR kept, the waiting request drained.
  d->handleIssueComment(issueComment(1, "/claude a"));
  d->handleIssueComment(issueComment(2, "/claude b"));
  api->call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":12})");
  // The extra field is ignored. Freeing the slot starts a background drain that hands issue 2 to
  // slot-1.
  EXPECT_EQ(api->call("POST", "/slot/free", R"({"slot":"slot-1","extra":true})").status, 200);
  // The server goes first, so no request can reach a dispatcher that has already been destroyed.
  api.reset();
  d.reset();  // joins the drain
  // The first wakeup is issue 1 and the second is the drained issue 2.
  ASSERT_EQ(s1.wakeups().size(), 2u);
  EXPECT_EQ(json::getInt(parsed(s1.wakeups()[1]), "issue"), 2);
  json::Value saved = parsed(dir.read("state.json"));
  // slot-1 is reassigned to issue 2 but keeps opened_pr 12. The queue is saved as null once it is
  // empty.
  EXPECT_EQ(saved["slots"]["slot-1"]["assigned_issue"], 2);
  EXPECT_EQ(saved["slots"]["slot-1"]["opened_pr"], 12);
  EXPECT_TRUE(saved["queue"].is_null());
}

TEST_F(ApiTest, SlotOpenedPR) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  ApiServer api(*d);
  // pr must be a positive integer that fits: zero, negative, string, fractional, missing and
  // overflowing values, an empty body and an array all give 400.
  for (const char* bad : {R"({"slot":"slot-1","pr":0})", R"({"slot":"slot-1","pr":-3})", R"({"pr":12})",
                          R"({"slot":"slot-1","pr":"12"})", R"({"slot":"slot-1","pr":1.5})", R"({"slot":"slot-1"})",
                          R"({"slot":"slot-1","pr":99999999999999999999})", "", "[1]"}) {
    http::Response r = api.call("POST", "/slot/opened-pr", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "slot and pr are required\n") << bad;
  }
  // An unknown slot name gives 404 rather than 400.
  EXPECT_EQ(api.call("POST", "/slot/opened-pr", R"({"slot":"slot-9","pr":3})").status, 404);
  d->handleIssueComment(issueComment(1, "/claude a"));
  EXPECT_EQ(api.call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":12})").status, 200);
  EXPECT_TRUE(hasLog("dispatcher: slot slot-1 recorded opened PR #12"));
  // Binding the returned copy to a const reference keeps it alive until the end of the test.
  const SlotState& s = slot(d->slotsSnapshot(), "slot-1");
  EXPECT_EQ(s.openedPR, 12);
  EXPECT_EQ(s.status, "busy");  // the assignment is not touched
  EXPECT_EQ(s.assignedIssue, 1);
}

TEST_F(ApiTest, Broadcast) {
  FakeSlot s1("slot-1");
  FakeSlot s3("slot-3");
  DeadPort dead;
  // slot-2 points at a port that refuses connections, so two of the three deliveries succeed and
  // one fails.
  auto d = make({s1.config(), {"slot-2", dead.url(), "", ""}, s3.config()});
  ApiServer api(*d);

  http::Response r = api.call("POST", "/broadcast", R"({"message":"please restart"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The counts come back with sorted keys, failed before sent.
  EXPECT_EQ(r.body, "{\"failed\":1,\"sent\":2}\n");
  EXPECT_EQ(s1.wakeups(), std::vector<std::string>{R"({"event":"broadcast","message":"please restart"})"});
  EXPECT_EQ(s3.wakeups(), s1.wakeups());
  EXPECT_FALSE(logStartingWith("dispatcher: broadcast to slot slot-2 failed: ").empty());
  EXPECT_TRUE(hasLog("dispatcher: broadcast sent=2 failed=1"));

  // Any JSON object is forwarded after being re-encoded. Keys are sorted at every level, 1e21
  // becomes 1e+21 and 1.50 becomes 1.5. The 20-digit integer, too large for int64, loses precision
  // and is written as 12345678901234567000.
  api.call("POST", "/broadcast",
           R"({"event":"restart","n":3,"big":1e21,"huge":12345678901234567890,"f":1.50,"z":{"b":-7,"a":[2,true,null]}})");
  EXPECT_EQ(s1.wakeups().back(),
            R"({"big":1e+21,"event":"restart","f":1.5,"huge":12345678901234567000,"n":3,"z":{"a":[2,true,null],"b":-7}})");

  // Non-objects and truncated JSON are rejected before anything is sent.
  for (const char* bad : {"[]", "null", "\"x\"", "{", ""}) {
    http::Response b = api.call("POST", "/broadcast", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, "invalid JSON\n") << bad;
  }
  // Only the two valid broadcasts reached slot-1.
  EXPECT_EQ(s1.wakeups().size(), 2u);
}

}  // namespace
}  // namespace zerav::dispatcher
