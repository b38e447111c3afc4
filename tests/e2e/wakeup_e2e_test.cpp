// The real `zerav agent wakeup` against a fake relay (and a fake homeserver),
// driven over HTTP the way the relay, the dispatcher and agents drive it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http_client.h"
#include "platform/json.h"
#include "support/fake_homeserver.h"
#include "support/e2e_util.h"
#include "support/fake_http.h"
#include "support/run_zerav.h"
#include "support/tempdir.h"

namespace zerav::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temp directory, a fake relay that accepts both registration and
// deregistration, and a free local port. The helpers aim the real listener and an HTTP client at
// that port.
class WakeupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.on("POST", "/register", 200, "");
    relay.on("DELETE", "/register", 200, "");
    // The port is picked up front because it is passed to the listener, and the tests need it for
    // their URLs and expected output.
    port = freePort();
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // Starts a listener with the given extra arguments; waits until it is ready.
  std::unique_ptr<proc::Process> start(std::vector<std::string> extra,
                                       std::vector<std::pair<std::string, std::string>> env = {},
                                       bool waitReady = true) {
    RunOptions o;
    o.args = {"agent", "wakeup", "--relay", relay.url(), "--port", std::to_string(port), "--url",
              base + "/wakeup", "--log-file", logFile()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    // The credentials path points into the temp directory, so a run only sees credentials a test
    // writes there.
    o.env.push_back({"ZERAV_CREDENTIALS_PATH", dir.file("credentials.json")});
    // Stderr goes to a file so waitForText can poll it for the ready line and later messages while
    // the process runs.
    o.stderrFile = errFile();
    auto p = startZerav(o);
    // A null process means the start itself failed. waitReady set to false lets a caller inspect
    // output without waiting for the ready line.
    if (p && waitReady) {
      EXPECT_TRUE(waitForText(errFile(), "wakeup listener ready on :" + std::to_string(port), 15s));
    }
    return p;
  }

  std::string logFile() const { return dir.file("wakeup.log"); }
  std::string errFile() const { return dir.file("stderr.txt"); }
  std::string err() const { return readAll(errFile()); }
  std::string log() const { return readAll(logFile()); }

  http::Response post(const std::string& path, const std::string& body) {
    auto r = client.post(base + path, body, "application/json");
    // A transport failure is recorded as a test failure, and an empty Response is returned, so the
    // caller's later checks still run and fail.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : http::Response{};
  }
  http::Response get(const std::string& path) {
    auto r = client.get(base + path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : http::Response{};
  }

  // Stops the listener with a signal and returns its exit code.
  int stop(proc::Process& p, int sig = SIGTERM) {
    p.kill(sig);
    auto out = p.waitFor(15s);
    EXPECT_TRUE(out.has_value()) << "listener did not exit";
    // Gives -1 when the process has not exited within 15 seconds, which never equals the expected
    // 0.
    return out ? out->exitCode : -1;
  }

  TempDir dir{"zerav-wakeup"};
  FakeHttpPeer relay;
  // A 10-second client timeout bounds every request, including the 8 MiB body.
  http::Client client{std::chrono::seconds(10)};
  int port = 0;
  std::string base;
};

TEST_F(WakeupE2E, StartsServesAndDeregistersOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Clearing the relay makes the two-request check hold per signal, not cumulatively across both
    // runs.
    relay.clear();
    auto p = start({"--all", "--slot", "zerav-slot-2"});
    ASSERT_TRUE(p);
    // The exact stderr fixes the order: log target, then registration with the resolved repository
    // and callback URL, then readiness. Nothing else may be printed before the listener is ready.
    EXPECT_EQ(err(),
              "logging to " + logFile() + "\nregistered: relay=" + relay.url() +
                  " repo=ovrandt/zerav url=" + base + "/wakeup\nwakeup listener ready on :" + std::to_string(port) +
                  "\n");
    auto health = get("/healthz");
    EXPECT_EQ(health.status, 200);
    // With --slot set, the health body reports the slot name beside the status.
    EXPECT_EQ(health.body, "{\"slot\":\"zerav-slot-2\",\"status\":\"ok\"}\n");
    EXPECT_EQ(health.header("Content-Type"), "application/json");

    EXPECT_EQ(stop(*p, sig), 0);
    EXPECT_NE(err().find("shutting down...\nderegistered\n"), std::string::npos) << err();
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[0].body, "{\"repo\":\"ovrandt/zerav\",\"url\":\"" + base + "/wakeup\"}");
    // Deregistration repeats the registration body exactly.
    EXPECT_EQ(reqs[1].body, reqs[0].body);
  }
  // The log file holds tokens: owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  // Checked after both runs, so the log file keeps owner-only permissions even though it was
  // opened again.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WakeupE2E, SecondStartIsIdempotent) {
  auto first = start({"--issue", "7"});
  ASSERT_TRUE(first);
  RunOptions o;
  // The second run has no --url. It never needs one, because it finds the running listener on the
  // port and exits before registering.
  o.args = {"agent", "wakeup", "--relay", relay.url(), "--port", std::to_string(port), "--all", "--log-file", ""};
  auto second = runZerav(o);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "wakeup listener already running on :" + std::to_string(port) + " \u2014 exiting (idempotent)\n");
  // Only the first run registered; its body places the issue number between repo and url.
  EXPECT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].body, "{\"repo\":\"ovrandt/zerav\",\"issue\":7,\"url\":\"" + base + "/wakeup\"}");
  EXPECT_EQ(stop(*first), 0);
}

TEST_F(WakeupE2E, EventsFiltersQueueAndMethods) {
  // The event list is trimmed, stripped of empty entries, and printed sorted, so " dispatch,
  // action_run ," shows as action_run,dispatch.
  auto p = start({"--all", "--events", " dispatch, action_run ,", "--workflows", "ci.yml"});
  ASSERT_TRUE(p);
  EXPECT_NE(err().find("event filter: action_run,dispatch\nworkflow filter: ci.yml\n"), std::string::npos) << err();

  const std::string dispatch = R"({"event":"dispatch","intent":"go <now>"})";
  const std::string comment = R"({"event":"issue_comment","user":"u", "comment":"hi"})";
  const std::string deploy = R"({"event":"action_run","workflow":"deploy.yml","n":1.50})";
  const std::string noWorkflow = R"({"event":"action_run","title":"CI"})";
  for (const auto& b : {dispatch, comment, deploy, noWorkflow}) {
    auto r = post("/wakeup", b);
    EXPECT_EQ(r.status, 200);
    // Every POST gets 200 with an empty body, whether or not the event passes the filters.
    EXPECT_EQ(r.body, "");
  }
  // Only two lines are logged. issue_comment is not in the event filter, deploy.yml fails the
  // workflow filter, and an action_run with no workflow field still passes.
  EXPECT_EQ(log(), "WAKEUP " + dispatch + "\nWAKEUP " + noWorkflow + "\n");

  // Everything is queued, filtered or not, re-written compactly with key order and numbers kept.
  auto pending = get("/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.header("Content-Type"), "application/json");
  EXPECT_EQ(pending.body, "[" + std::string(R"({"event":"dispatch","intent":"go \u003cnow\u003e"})") + "," +
                              R"({"event":"issue_comment","user":"u","comment":"hi"})" + "," + deploy + "," +
                              noWorkflow + "]\n");
  // Collected within ten minutes: the next drain is empty and new events are not queued.
  post("/wakeup", dispatch);
  EXPECT_EQ(get("/pending").body, "[]\n");

  // Each path accepts only its own method. Any other gets a plain-text 405.
  for (auto [method, path] : {std::pair{"GET", "/wakeup"}, {"POST", "/pending"}, {"PUT", "/wakeup"}}) {
    http::Request req;
    req.method = method;
    req.url = base + path;
    auto r = client.send(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 405) << method << path;
    EXPECT_EQ(r->body, "method not allowed\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get("/nope").status, 404);
  // Unknown paths get a 404 with a fixed plain-text body.
  EXPECT_EQ(get("/nope").body, "404 page not found\n");
  EXPECT_EQ(stop(*p), 0);
}

TEST_F(WakeupE2E, EmptySlotNameAndEmptyEventFilter) {
  // An explicitly empty log file means standard output itself.
  RunOptions o;
  o.args = {"agent", "wakeup", "--relay", relay.url(), "--port", std::to_string(port), "--url", "u", "--all",
            "--slot", "", "--log-file", "", "--events", " , "};
  o.stdoutFile = dir.file("stdout.txt");
  o.stderrFile = errFile();
  auto p = startZerav(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForText(errFile(), "ready on", 15s));
  // With an empty log file there is no logging line on stderr.
  EXPECT_EQ(err().find("logging to"), std::string::npos);
  EXPECT_NE(err().find("event filter: \n"), std::string::npos) << err();
  auto h = get("/healthz");
  EXPECT_EQ(h.status, 200);
  // With an empty slot the health check still returns 200, but with an empty body instead of JSON.
  EXPECT_EQ(h.body, "");
  post("/wakeup", R"({"event":"anything"})");
  // An empty event filter lets every event through, so even an unknown event name is logged, here
  // to standard output.
  EXPECT_TRUE(waitForText(dir.file("stdout.txt"), "WAKEUP {\"event\":\"anything\"}\n", 5s));
  EXPECT_EQ(stop(*p), 0);
}

TEST_F(WakeupE2E, StartupFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // The number of relay requests each failure must leave behind: 0 when it fails before
    // registering, 1 when it fails after registering, and 2 when registration is also withdrawn.
    int relayCalls;
  };
  // A relay URL ending in /fail makes registration hit this route and get a 500.
  relay.on("POST", "/fail/register", 500, "relay is down\n");
  const std::string missingDir = dir.file("no/such/dir/wakeup.log");
  Case cases[] = {
      {{"--relay", relay.url()}, "one of --issue, --branch, or --all is required", 0},
      {{"--relay", relay.url(), "--all", "--log-file", missingDir},
       "opening log file " + missingDir + ": open " + missingDir + ": no such file or directory", 0},
      {{"--relay", relay.url() + "/fail", "--all", "--url", "u"},
       "registering with relay: relay returned HTTP 500: relay is down\n", 1},
      {{"--relay", relay.url(), "--all", "--url", "u", "--backend", "Claude"},
       "unknown --backend \"Claude\" (want claude or pi-rpc)", 1},
      {{"--relay", relay.url(), "--all", "--url", "u", "--backend", "pi-rpc", "--pi-binary", "/nonexistent/pi"},
       "starting pi rpc backend: starting /nonexistent/pi: ", 2},
  };
  for (const auto& c : cases) {
    relay.clear();
    RunOptions o;
    // The log file is set empty before the case arguments are added, so the missing-directory
    // case's --log-file comes later and overrides it.
    o.args = {"agent", "wakeup", "--port", std::to_string(port), "--log-file", ""};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    auto r = runZerav(o);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    // A substring match is used because some messages, like the pi start failure, continue with an
    // operating-system error.
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(relay.requests().size(), size_t(c.relayCalls)) << c.message;
  }
  // The failed pi start withdrew its registration.
  EXPECT_EQ(relay.requests().back().method, "DELETE");

  // A port already taken: the listen error; the registration stays.
  FakeHttpPeer squatter;
  // The occupied port answers /healthz with 503, so the listener does not treat it as a running
  // instance. It goes on to register, then fails to bind.
  squatter.on("GET", "/healthz", 503, "");
  relay.clear();
  RunOptions o;
  o.args = {"agent", "wakeup", "--relay", relay.url(), "--all", "--url", "u", "--log-file", "", "--port",
            std::to_string(squatter.port())};
  auto r = runZerav(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(WakeupE2E, BadInputNeverStopsTheListener) {
  auto p = start({"--all"});
  ASSERT_TRUE(p);
  // Invalid UTF-8, a truncated object, non-JSON text, an 8 MiB body (8 << 20 = 8388608 bytes) and
  // an empty body must each be accepted and queued.
  const std::string invalidUTF8 = "{\"event\":\"x\xff\xfe\",\"c\":\"\xc3\"}";
  const std::string huge(8 << 20, 'a');
  for (const auto& b : {std::string("not json"), std::string("{\"event\":"), invalidUTF8, huge, std::string()}) {
    EXPECT_EQ(post("/wakeup", b).status, 200);
  }
  auto pending = get("/pending");
  // The drained queue must still parse as JSON, including the invalid UTF-8 entry.
  auto parsed = json::parse(pending.body);
  ASSERT_TRUE(parsed.ok()) << pending.body.substr(0, 200);
  ASSERT_TRUE(parsed->is_array());
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[0], "not json");  // kept as a string of its raw text
  // Entry 3 is the huge body, kept at full length as a string.
  EXPECT_EQ((*parsed)[3].get<std::string>().size(), huge.size());
  EXPECT_EQ(get("/healthz").status, 200);
  // All five bodies are logged, since no event filter is set.
  EXPECT_EQ(countOf(log(), "WAKEUP "), 5);
  EXPECT_EQ(stop(*p), 0);
}

TEST_F(WakeupE2E, MatrixRoomsLearntFromEventsAndErrorsRetried) {
  FakeHomeserver hs;
  hs.setUserID("@slot:example.org");
  hs.setToken("slot-matrix-token");
  hs.setMaxHold(1000ms);  // short long polls keep the test quick
  hs.addJoinedRoom("!known:example.org");
  // Credentials are keyed by slot name. The token and user ID must match the fake homeserver for
  // sync to start as that user.
  dir.write("credentials.json",
            R"({"zerav-slot-5":{"matrix_token":"slot-matrix-token","matrix_mxid":"@slot:example.org"}})");
  // Only messages from the allowed sender become WAKEUP lines; others are dropped and noted on
  // stderr.
  auto p = start({"--all", "--slot", "zerav-slot-5", "--allow-sender", "@boss:example.org"},
                 {{"ZERAV_MATRIX_HOMESERVER", hs.url()}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForText(errFile(), "matrix sync: initial sync complete, entering loop", 15s));
  EXPECT_NE(err().find("matrix sync started as @slot:example.org\n"), std::string::npos);
  // Joined after start: not watched until an event names it.
  hs.addJoinedRoom("!later:example.org");

  const int syncs = hs.syncCount();
  hs.postMessage("!later:example.org", "@boss:example.org", "not yet");
  // The batch holding it has been handled once the next poll arrives.
  ASSERT_TRUE(hs.waitForSyncCount(syncs + 2, 15s));
  // Both messages go to a room watched from startup, so any difference between them comes from the
  // sender check.
  hs.postMessage("!known:example.org", "@stranger:example.org", "drop me");
  hs.postMessage("!known:example.org", "@boss:example.org", "hello <slot>");
  ASSERT_TRUE(waitForText(logFile(), "hello", 15s));
  EXPECT_TRUE(waitForText(errFile(), "matrix sync: dropping message from unlisted sender @stranger:example.org", 5s));

  // An event that names a room, even one filtered out of WAKEUP lines, makes the room watched.
  post("/wakeup", R"({"event":"dispatch","intent":"x","matrix_room_id":"!later:example.org"})");
  hs.postMessage("!later:example.org", "@boss:example.org", "now you hear me");
  ASSERT_TRUE(waitForText(logFile(), "now you hear me", 15s));
  const std::string lg = log();
  EXPECT_EQ(lg.find("not yet"), std::string::npos);
  EXPECT_EQ(lg.find("drop me"), std::string::npos);
  // A Matrix message is logged as a synthesized event with keys in alphabetical order and < >
  // escaped. The sender is in user and the room in matrix_room_id.
  EXPECT_NE(lg.find("WAKEUP {\"comment\":\"hello \\u003cslot\\u003e\",\"event\":\"matrix_message\","
                    "\"matrix_room_id\":\"!known:example.org\",\"matrix_source\":true,\"user\":\"@boss:example.org\"}\n"),
            std::string::npos)
      << lg;

  // The homeserver failing: logged and retried, while /wakeup keeps answering.
  hs.setSyncFailure(500, "{\"errcode\":\"M_UNKNOWN\"}");
  // The sync error message includes the HTTP status and body, plus the 5-second retry delay. The
  // 20-second wait allows for a long poll still in flight when the failure is set.
  ASSERT_TRUE(waitForText(errFile(), "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: "
                                     "{\"errcode\":\"M_UNKNOWN\"} \u2014 retrying in 5s", 20s));
  // The HTTP listener keeps answering while the sync loop is failing.
  EXPECT_EQ(post("/wakeup", R"({"event":"ping"})").status, 200);
  hs.clearSyncFailure();
  hs.postMessage("!known:example.org", "@boss:example.org", "back again");
  // After the failure clears, sync resumes on its own and delivers new messages.
  ASSERT_TRUE(waitForText(logFile(), "back again", 20s));
  EXPECT_EQ(stop(*p), 0);
}

TEST_F(WakeupE2E, BackendsBehindTheListener) {
  // claude backend with no session on the pipe: a dispatch runs the on-dispatch script.
  const std::string script = "printf '%s|%s|%s' \"$DISPATCH_INTENT\" \"$DISPATCH_REPO\" \"$DISPATCH_ISSUE\" > " +
                             dir.file("env.txt") + "; cat > " + dir.file("stdin.txt");
  // The event pipe path does not exist, so no session is attached. The dispatch then goes to the
  // on-dispatch script, which gets the event as environment variables and the raw body on stdin.
  auto p = start({"--all", "--on-dispatch", script, "--event-pipe", dir.file("no-such-fifo")});
  ASSERT_TRUE(p);
  const std::string dispatch = R"({"event":"dispatch","repo":"o/r","issue":42,"intent":"fix the flaky test"})";
  post("/wakeup", dispatch);
  ASSERT_TRUE(waitForText(dir.file("stdin.txt"), dispatch, 10s));
  // The repo and issue come from the dispatch body; the number 42 arrives as the text 42.
  EXPECT_EQ(readAll(dir.file("env.txt")), "fix the flaky test|o/r|42");
  EXPECT_EQ(stop(*p), 0);

  // pi backend with a child that answers commands but never says "ready", as the published agent does.
  const int piPort = freePort();
  port = piPort;
  // The second listener gets its own port, and base is updated so the fixture's get and post
  // target it.
  base = "http://127.0.0.1:" + std::to_string(port);
  // The fake pi binary's path is built from a compile-time directory macro joined with the
  // literal.
  auto pi = start({"--all", "--backend", "pi-rpc", "--pi-binary", ZERAV_FAKES_DIR "/fake-pi", "--pi-model", "m1"},
                  {{"FAKE_PI_MODE", "npm"}, {"FAKE_PI_LOG", dir.file("pi.log")}});
  ASSERT_TRUE(pi);
  EXPECT_NE(err().find("pi rpc backend ready (pid "), std::string::npos) << err();
  // An issue comment while the backend is idle is not forwarded to pi. Only the dispatch becomes
  // the first prompt, req_1, prefixed with [Dispatch].
  post("/wakeup", R"({"event":"issue_comment","user":"u","comment":"ignored while idle"})");
  post("/wakeup", dispatch);
  ASSERT_TRUE(waitForText(dir.file("pi.log"), "req_1", 10s));
  const std::string piLog = readAll(dir.file("pi.log"));
  // The pi child is started in RPC mode with the model given by --pi-model.
  EXPECT_NE(piLog.find("--mode rpc --model m1"), std::string::npos) << piLog;
  EXPECT_NE(piLog.find(R"({"id":"req_1","type":"prompt","message":"[Dispatch] fix the flaky test"})"),
            std::string::npos)
      << piLog;
  EXPECT_EQ(piLog.find("ignored while idle"), std::string::npos);
  EXPECT_EQ(stop(*pi), 0);
}

}  // namespace
}  // namespace zerav::testing
