// The real dispatcher with real slot listeners, a fake relay and a fake forge,
// driven the way the relay and the agents drive them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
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

// Builds the JSON body the relay would forward for a comment on an issue, with a fixed title
// "Issue N" and user. The dispatcher takes the text after the `/claude` trigger as the intent.
std::string comment(int issue, const std::string& text, const std::string& repo = "team/app") {
  json::Ordered e = json::Ordered::object();
  e["event"] = "issue_comment";
  e["repo"] = repo;
  e["issue"] = issue;
  e["title"] = "Issue " + std::to_string(issue);
  e["user"] = "ann";
  e["comment"] = text;
  return json::encode(e);
}

const std::string kPicked = "Picked up by **";

// Each test owns a temp dir, a fake relay, a fake forge, an HTTP client, the slot listeners it
// starts and at most one dispatcher. TearDown sends SIGTERM to whichever processes are still
// running.
class DispatcherE2E : public ::testing::Test {
 protected:
  // A running `agent wakeup` listener: its port, the log file where it writes each WAKEUP line it
  // receives, and its stderr file.
  struct Slot {
    std::string name;
    int port;
    std::unique_ptr<proc::Process> proc;
    std::string log, err;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  };

  // Both relay routes answer 200, and the forge answers every request with 201 so the dispatcher's
  // comment posts succeed. The dispatcher port is chosen here so dbase is known before any slot or
  // dispatcher starts.
  void SetUp() override {
    relay.on("POST", "/register", 200, "");
    relay.on("DELETE", "/register", 200, "");
    // The forge accepts every comment (and records it).
    forge.onOther([](const RecordedRequest&, http::ServerResponse& res) {
      res.status = 201;
      res.body = "{\"id\":1}";
    });
    dport = freePort();
    dbase = "http://127.0.0.1:" + std::to_string(dport);
  }

  void TearDown() override {
    // Tests that stop the dispatcher themselves reset the pointer afterwards, so it is not
    // signalled a second time here.
    if (dispatcher) stop(*dispatcher);
    for (auto& s : slots) {
      if (s.proc) stop(*s.proc);
    }
  }

  // Starts a wakeup listener for name on a free port, registered with the fake relay. It returns
  // only once stderr shows the ready line, so the dispatcher's identity check finds it listening.
  // The returned reference points into the deque.
  Slot& startSlot(const std::string& name) {
    Slot s{name, freePort(), nullptr, dir.file(name + ".log"), dir.file(name + ".err")};
    RunOptions o;
    o.args = {"agent", "wakeup", "--all", "--slot", name, "--port", std::to_string(s.port), "--relay", relay.url(),
              "--url", s.url() + "/wakeup", "--log-file", s.log};
    o.stderrFile = s.err;
    s.proc = startZerav(o);
    EXPECT_TRUE(s.proc);
    EXPECT_TRUE(waitForText(s.err, "wakeup listener ready", 15s));
    slots.push_back(std::move(s));
    return slots.back();
  }

  // Starts the dispatcher with the given --slot values and extra flags; waits until it listens.
  void startDispatcher(std::vector<std::string> slotFlags, std::vector<std::string> extra = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions o;
    o.args = {"dispatcher", "run", "--repo", "team/app", "--relay", relay.url(), "--self-url", dbase,
              "--port", std::to_string(dport), "--forgejo-url", forge.url(), "--forgejo-token", "shared-token",
              "--state-file", stateFile()};
    // Each slot value becomes its own `--slot` pair.
    for (auto& s : slotFlags) o.args.insert(o.args.end(), {"--slot", s});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    o.stderrFile = errFile();
    dispatcher = startZerav(o);
    ASSERT_TRUE(dispatcher);
    // ASSERT inside this void helper returns only from the helper, so the calling test carries on
    // after a failure here.
    ASSERT_TRUE(waitForText(errFile(), "dispatcher: listening on :" + std::to_string(dport), 15s)) << err();
  }

  // Sends SIGTERM and waits up to 15 s. It returns the exit code, or -1 when the process did not
  // exit in time.
  int stop(proc::Process& p) {
    p.kill(SIGTERM);
    auto out = p.waitFor(15s);
    EXPECT_TRUE(out.has_value());
    return out ? out->exitCode : -1;
  }

  std::string stateFile() const { return dir.file("state.json"); }
  std::string errFile() const { return dir.file("dispatcher.err"); }
  std::string err() const { return readAll(errFile()); }

  // On a transport failure it records the failure and returns an empty Response, so callers can
  // still read its status.
  http::Response post(const std::string& path, const std::string& body) {
    auto r = client.post(dbase + path, body, "application/json");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : http::Response{};
  }
  // Parses a GET response as JSON. When the request or the parse fails it records the failure and
  // returns a default json::Value.
  json::Value getJSON(const std::string& path) {
    auto r = client.get(dbase + path);
    EXPECT_TRUE(r.ok());
    auto v = json::parse(r.ok() ? r->body : "");
    EXPECT_TRUE(v.ok()) << (r.ok() ? r->body : "");
    return v.ok() ? *v : json::Value();
  }
  // Keeps only the POST requests to the forge; each one is a comment the dispatcher posted.
  std::vector<RecordedRequest> comments() {
    std::vector<RecordedRequest> out;
    for (auto& r : forge.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  static std::string bodyOf(const RecordedRequest& r) { return json::Lenient::of(r.body).str("body"); }

  TempDir dir{"zerav-disp"};
  FakeHttpPeer relay, forge;
  http::Client client{std::chrono::seconds(30)};
  std::deque<Slot> slots;  // references stay valid as slots are added
  std::unique_ptr<proc::Process> dispatcher;
  int dport = 0;
  std::string dbase;
};

// Follows one request from the relay through the dispatcher into slot-1. It covers the
// acknowledgement, queuing while busy, the queue draining after `agent done`, a stop comment and a
// clean shutdown.
TEST_F(DispatcherE2E, TheRoadOfOneRequest) {
  auto& s1 = startSlot("slot-1");
  startDispatcher({"slot-1=" + s1.url()}, {"--slot-token", "slot-1=slot1-token"});
  // Registered as a wildcard listener for the repository.
  ASSERT_GE(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests().back().body, "{\"repo\":\"team/app\",\"url\":\"" + dbase + "/wakeup\"}");

  // A comment on issue 42: verified, delivered, acknowledged under the slot's own identity.
  EXPECT_EQ(post("/wakeup", comment(42, "/claude fix the flaky test")).status, 200);
  ASSERT_TRUE(waitForText(s1.log, "\"intent\":\"fix the flaky test\"", 10s));
  const std::string line = readAll(s1.log);
  // The slot receives the event with dispatcher_url, event "dispatch", the slot's own token from
  // --slot-token and the intent added. The keys are written in alphabetical order.
  EXPECT_NE(line.find("WAKEUP {\"dispatcher_url\":\"" + dbase + "\",\"event\":\"dispatch\",\"forgejo_token\":"
                      "\"slot1-token\",\"intent\":\"fix the flaky test\",\"issue\":42,\"repo\":\"team/app\","
                      "\"title\":\"Issue 42\",\"user\":\"ann\"}\n"),
            std::string::npos)
      << line;
  auto acks = comments();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].path, "/api/v1/repos/team/app/issues/42/comments");
  // With --slot-token set, the acknowledgement is posted under that slot's token rather than the
  // shared one.
  EXPECT_EQ(acks[0].header("Authorization"), "token slot1-token");
  EXPECT_EQ(bodyOf(acks[0]), "Picked up by **slot-1** \u2014 I'll get started on: fix the flaky test");

  // A second request while the only slot works: queued, told so under the shared identity.
  post("/wakeup", comment(43, "/claude and this"));
  acks = comments();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].header("Authorization"), "token shared-token");
  EXPECT_EQ(bodyOf(acks[1]),
            "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
            "available.");
  auto listing = getJSON("/slots");
  EXPECT_EQ(listing["queue_length"], 1);
  EXPECT_EQ(listing["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ(listing["slots"]["slot-1"]["assigned_issue"], 42);
  // The /slots listing must not expose a slot's token.
  EXPECT_FALSE(listing["slots"]["slot-1"]["Config"].contains("Token"));

  // The agent is done: the slot is freed and the queued request drains into it.
  RunOptions done;
  // `agent done` tells the dispatcher to free slot-1, and the queued issue 43 is then assigned to
  // it.
  done.args = {"agent", "done", "--slot", "slot-1", "--dispatcher-url", dbase};
  auto r = runZerav(done);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot slot-1 marked free\n");
  ASSERT_TRUE(waitForText(s1.log, "\"intent\":\"and this\"", 10s));
  ASSERT_TRUE(waitForText(errFile(), "dispatcher: queue drain: assigned issue=43 repo=team/app to slot=slot-1", 10s));
  EXPECT_EQ(getJSON("/queue"), json::Value::array());
  EXPECT_EQ(getJSON("/slots")["slots"]["slot-1"]["assigned_issue"], 43);
  // The third comment is posted asynchronously, so the test polls up to 50 times at 100 ms, 5 s in
  // all.
  for (int i = 0; i < 50 && comments().size() < 3; i++) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(comments().size(), 3u);
  EXPECT_EQ(bodyOf(comments()[2]), "Picked up by **slot-1** \u2014 I'll get started on: and this");

  // The pull request it opens; then the stop comment.
  RunOptions opened;
  // Records PR 7 for slot-1. The stop comment on issue 43 then sends a stop event to the slot,
  // frees the slot and posts a reply.
  opened.args = {"agent", "opened-pr", "7", "--slot", "slot-1", "--dispatcher-url", dbase};
  EXPECT_EQ(runZerav(opened).exitCode, 0);
  post("/wakeup", comment(43, "/claude stop"));
  ASSERT_TRUE(waitForText(s1.log, "WAKEUP {\"event\":\"stop\",\"issue\":43,\"repo\":\"team/app\"}", 10s));
  EXPECT_EQ(getJSON("/slots")["slots"]["slot-1"]["status"], "free");
  EXPECT_EQ(bodyOf(comments().back()), "Stopping work on this issue.");

  // SIGTERM: deregistered, exit 0.
  EXPECT_EQ(stop(*dispatcher), 0);
  dispatcher.reset();
  EXPECT_EQ(relay.requests().back().method, "DELETE");
  EXPECT_NE(err().find("dispatcher: shutting down..."), std::string::npos);
}

// Only slot-4 passes the dispatcher's check, which compares the slot name reported by /healthz
// with the configured name. Each failure is logged, and the request still lands on slot-4.
TEST_F(DispatcherE2E, DeadWrongAndHangingSlots) {
  // slot-1: nobody listens. slot-2: a listener of another slot. slot-3: hangs on /healthz. slot-4: the right one.
  const int dead = freePort();
  auto& other = startSlot("slot-9");
  FakeHttpPeer hanging;
  // The hanging listener answers after 7 s, so the dispatcher gives up on it before it replies.
  hanging.onFunc("GET", "/healthz", [](const RecordedRequest&, http::ServerResponse& res) {
    std::this_thread::sleep_for(7s);
    res.status = 200;
  });
  auto& good = startSlot("slot-4");
  startDispatcher({"slot-1=http://127.0.0.1:" + std::to_string(dead), "slot-2=" + other.url(),
                   "slot-3=" + hanging.url(), "slot-4=" + good.url()});

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/wakeup", comment(5, "/claude go")).status, 200);
  ASSERT_TRUE(waitForText(good.log, "\"intent\":\"go\"", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);  // the hanging slot's 5 s limit was waited out
  const std::string e = err();
  EXPECT_NE(e.find("dispatcher: slot slot-1 identity check failed: healthz unreachable: "), std::string::npos) << e;
  EXPECT_NE(e.find("dispatcher: slot slot-2 identity check failed: identity mismatch: expected \"slot-2\", got "
                   "\"slot-9\""),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("dispatcher: slot slot-3 identity check failed: healthz unreachable: "), std::string::npos) << e;
  EXPECT_NE(e.find("dispatcher: assigned issue=5 repo=team/app to slot=slot-4"), std::string::npos) << e;
  // slot-9's listener failed the identity check as slot-2, so it receives nothing.
  EXPECT_EQ(readAll(other.log), "");
  // The dispatcher keeps answering.
  EXPECT_EQ(getJSON("/slots")["slots"]["slot-4"]["status"], "busy");
}

// With one slot, issue 1 is assigned and issues 2 and 3 are queued. SIGTERM then writes the state
// file that the next start restores.
TEST_F(DispatcherE2E, RestartKeepsBusySlotsAndTheQueue) {
  auto& s1 = startSlot("slot-1");
  startDispatcher({"slot-1=" + s1.url()});
  post("/wakeup", comment(1, "/claude first"));
  post("/wakeup", comment(2, "/claude second"));
  post("/wakeup", comment(3, "/claude third"));
  ASSERT_EQ(stop(*dispatcher), 0);
  dispatcher.reset();

  auto state = json::parse(readAll(stateFile()));
  ASSERT_TRUE(state.ok()) << readAll(stateFile());
  EXPECT_EQ((*state)["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ((*state)["queue"].size(), 2u);

  startDispatcher({"slot-1=" + s1.url()});
  // On restart the busy slot, whose listener still answers, stays busy, and both queued items come
  // back.
  ASSERT_TRUE(waitForText(errFile(), "dispatcher: load: restored slot slot-1 busy (issue=1 repo=team/app)", 5s));
  EXPECT_NE(err().find("dispatcher: load: restored 2 queued items"), std::string::npos);
  auto q = getJSON("/queue");
  ASSERT_EQ(q.size(), 2u);
  // Queued items keep their order, each carrying its intent and the original event under evt.
  EXPECT_EQ(q[0]["intent"], "second");
  EXPECT_EQ(q[1]["evt"]["issue"], 3);
  ASSERT_EQ(stop(*dispatcher), 0);
  dispatcher.reset();

  // With the slot's listener gone the busy slot is freed at start, and the queue drains into... nobody.
  stop(*s1.proc);
  // Reset so TearDown does not signal the stopped listener again.
  s1.proc.reset();
  startDispatcher({"slot-1=" + s1.url()});
  ASSERT_TRUE(waitForText(errFile(), "dispatcher: load: slot slot-1 was busy (issue=1) but healthz failed (healthz "
                                     "unreachable: ",
                          5s));
  EXPECT_EQ(getJSON("/slots")["slots"]["slot-1"]["status"], "free");
  EXPECT_EQ(getJSON("/queue").size(), 2u);
}

// One request occupies the only slot, then 8 threads send 1000 more. Thread t sends indices t,
// t+8, t+16 and so on, so each index goes out exactly once. The queue holds 20; the other 980 are
// rejected, each with a "queue full" comment. With the first acknowledgement and one busy notice
// per queued item, that is 1 + 20 + 980 = 1001 comments.
TEST_F(DispatcherE2E, BurstWithEverySlotBusy) {
  auto& s1 = startSlot("slot-1");
  startDispatcher({"slot-1=" + s1.url()});
  post("/wakeup", comment(1, "/claude occupy the slot"));
  constexpr int kRequests = 1000;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      http::Client c(std::chrono::seconds(60));
      for (int i = t; i < kRequests; i += 8) {
        auto r = c.post(dbase + "/wakeup", comment(1000 + i, "/claude job " + std::to_string(i)), "application/json");
        if (r.ok() && r->status == 200) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Rejected requests are still answered 200; the refusal goes only to the forge as a comment.
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(getJSON("/queue").size(), 20u);
  const std::string e = err();
  EXPECT_EQ(countOf(e, "dispatcher: queued issue="), 20);
  EXPECT_EQ(countOf(e, "dispatcher: queue full (20 items), rejected issue="), kRequests - 20);
  int full = 0;
  for (auto& c : comments()) {
    if (bodyOf(c) == "The request queue is full (20 items). Please retry later.") full++;
  }
  EXPECT_EQ(full, kRequests - 20);
  EXPECT_EQ(comments().size(), size_t(kRequests + 1));
}

// The fake listener reports itself as slot-1, so it passes the identity check without a real
// wakeup process.
TEST_F(DispatcherE2E, BadInputGetsClearAnswers) {
  FakeHttpPeer listener;
  listener.on("GET", "/healthz", 200, "{\"slot\":\"slot-1\"}");
  listener.on("POST", "/wakeup", 200, "");
  // A corrupt state file: logged, and every slot starts free.
  {
    // The inner scope closes the stream, so the corrupt file is complete on disk before the
    // dispatcher reads it.
    std::ofstream(stateFile()) << "{\"slots\": [garbage";
  }
  startDispatcher({"slot-1=" + listener.url()});
  EXPECT_NE(err().find("dispatcher: load: unmarshal failed: "), std::string::npos) << err();

  // Each endpoint rejects malformed input with a plain-text answer. Examples: an issue given as a
  // string, a syntactically valid body of about 70 kB (so body size is capped), a non-numeric or
  // zero pr, and a broadcast body that is not an object. A push event is accepted with 200 but
  // ignored.
  struct Case {
    std::string path, method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/wakeup", "POST", "not json", 400, "invalid JSON\n"},
      {"/wakeup", "POST", R"({"event":"issue_comment","issue":"42"})", 400, "invalid JSON\n"},
      {"/wakeup", "POST", "{\"event\":\"push\",\"pad\":\"" + std::string(70000, 'x') + "\"}", 400, "invalid JSON\n"},
      {"/wakeup", "GET", "", 405, "method not allowed\n"},
      {"/wakeup", "POST", R"({"event":"push"})", 200, ""},
      {"/slot/free", "POST", "{}", 400, "slot is required\n"},
      {"/slot/free", "POST", R"({"slot":"slot-7"})", 404, "unknown slot\n"},
      {"/slot/opened-pr", "POST", R"({"slot":"slot-1","pr":"12"})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", "POST", R"({"slot":"slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"/broadcast", "POST", "null", 400, "invalid JSON\n"},
      {"/broadcast", "POST", "[1]", 400, "invalid JSON\n"},
      {"/slots", "POST", "", 405, "method not allowed\n"},
      {"/nowhere", "GET", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.url = dbase + c.path;
    req.body = c.body;
    auto r = client.send(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(r->body, c.answer) << c.path << " " << c.body.substr(0, 60);
  }
  EXPECT_NE(err().find("dispatcher: ignoring event type \"push\""), std::string::npos);
  auto health = client.get(dbase + "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");
}

// Every invalid flag combination must exit 1 with the message as stderr's last line. The whole
// table must run without contacting the relay or creating the state file.
TEST_F(DispatcherE2E, ConfigurationErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "at least one --slot is required"},
      {{"--slot", "nameonly"}, "invalid --slot \"nameonly\": expected name=URL"},
      {{"--slot", "=http://x"}, "invalid --slot \"=http://x\": expected name=URL"},
      {{"--slot", "s="}, "invalid --slot \"s=\": expected name=URL"},
      {{"--slot", "s=u", "--slot-token", "slot-9=t"}, "--slot-token \"slot-9=t\": no --slot named \"slot-9\""},
      {{"--slot", "s=u", "--slot-matrix-room", "s"}, "invalid --slot-matrix-room \"s\": expected name=roomID"},
      {{"--slot", "s=u", "--matrix-room-routing", "Bound"},
       "invalid --matrix-room-routing \"Bound\": expected any or bound"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"dispatcher", "run", "--relay", relay.url(), "--self-url", dbase, "--forgejo-token", "t",
              "--state-file", stateFile()};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    auto r = runZerav(o);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 1), c.message + "\n") << r.err;
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(std::ifstream(stateFile()).good());

  // No forge token anywhere.
  RunOptions o;
  // No --forgejo-token flag and no environment pair are given here, so start-up fails with the
  // token error.
  o.args = {"dispatcher", "run", "--slot", "s=u", "--forgejo-url", "https://forge.example.com"};
  auto r = runZerav(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token "
                       "or FORGEJO_TOKEN, or configure tea)\n"),
            std::string::npos)
      << r.err;
}

// slot-3 has no listener behind its port, and --no-relay skips the dispatcher's own registration.
// The broadcast command reaches the dispatcher by port only.
TEST_F(DispatcherE2E, BroadcastReachesEverySlot) {
  auto& s1 = startSlot("slot-1");
  auto& s2 = startSlot("slot-2");
  startDispatcher({"slot-1=" + s1.url(), "slot-2=" + s2.url(), "slot-3=http://127.0.0.1:" + std::to_string(freePort())},
                  {"--no-relay"});
  EXPECT_NE(err().find("dispatcher: --no-relay set \u2014 skipping relay registration; Forgejo events disabled"),
            std::string::npos);
  RunOptions o;
  o.args = {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(dport), "--message", "restart <now>"};
  auto r = runZerav(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The summary counts one failed delivery (slot-3) and two sent.
  EXPECT_EQ(r.out, "{\"failed\":1,\"sent\":2}\n");
  for (auto* s : {&s1, &s2}) {
    EXPECT_EQ(readAll(s->log), "WAKEUP {\"event\":\"broadcast\",\"message\":\"restart \\u003cnow\\u003e\"}\n");
  }
  ASSERT_EQ(stop(*dispatcher), 0);
  dispatcher.reset();
  for (const auto& r : relay.requests()) {  // the listeners registered; the dispatcher neither registered nor withdrew
    EXPECT_EQ(r.body.find(dbase), std::string::npos) << r.method << " " << r.body;
  }

  // The same broadcast with the dispatcher stopped fails at the HTTP post, and the error is
  // wrapped as "posting to dispatcher".
  auto down = runZerav(o);
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("Error: posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(dport) +
                          "/broadcast\": "),
            std::string::npos)
      << down.err;
}

// Both slots point at a listener whose /healthz answers 503. A load thread keeps sending wakeups
// and opened-pr calls while the dispatcher is killed at 150, 220, 290, 360 and 430 ms. After each
// kill the state file must still parse and list both slots. Each round restarts from the file the
// previous round left.
TEST_F(DispatcherE2E, StateFileSurvivesSIGKILLWhileSaving) {
  FakeHttpPeer listener;
  listener.on("GET", "/healthz", 503, "");
  for (int round = 0; round < 5; round++) {
    startDispatcher({"slot-1=" + listener.url(), "slot-2=" + listener.url()});
    std::atomic<bool> stopFlag{false};
    std::thread load([&] {
      http::Client c(std::chrono::seconds(5));
      for (int i = 0; !stopFlag; i++) {
        (void)c.post(dbase + "/wakeup", comment(i % 25, "/claude round " + std::to_string(i)), "application/json");
        (void)c.post(dbase + "/slot/opened-pr", "{\"slot\":\"slot-1\",\"pr\":" + std::to_string(i + 1) + "}",
                     "application/json");
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    dispatcher->kill(SIGKILL);
    (void)dispatcher->wait();
    dispatcher.reset();
    // The flag is set only after the kill, so the load thread's last calls fail against the dead
    // port within the client's 5 s limit.
    stopFlag = true;
    load.join();
    const std::string data = readAll(stateFile());
    auto v = json::parse(data);
    ASSERT_TRUE(v.ok()) << "round " << round << ": " << data.substr(0, 300);
    EXPECT_TRUE((*v)["slots"].contains("slot-1"));
    EXPECT_TRUE((*v)["slots"].contains("slot-2"));
  }
}

// The dispatcher syncs with the fake homeserver, using a token found through
// ZERAV_CREDENTIALS_PATH. "hello there" has no trigger and is dropped. The padded "!Claude"
// message is trimmed, matched regardless of case and delivered with intent "please rebase".
TEST_F(DispatcherE2E, MatrixRequestsFromTheDispatchersOwnSync) {
  FakeHomeserver hs;
  hs.setUserID("@dispatcher:example.org");
  hs.setToken("sync-token");
  hs.setMaxHold(1000ms);
  hs.addJoinedRoom("!ops:example.org");
  auto& s1 = startSlot("slot-1");
  dir.write("creds.json", R"({"zerav-dispatcher":{"matrix_token":"sync-token"}})");
  startDispatcher({"slot-1=" + s1.url()}, {"--matrix-homeserver", hs.url() + "/", "--no-relay"},
                  {{"ZERAV_CREDENTIALS_PATH", dir.file("creds.json")}});
  EXPECT_NE(err().find("dispatcher: matrix sync token auto-discovered from credentials.json (zerav-dispatcher)"),
            std::string::npos);
  ASSERT_TRUE(waitForText(errFile(), "matrix sync: initial sync complete, entering loop", 15s));
  hs.postMessage("!ops:example.org", "@ann:example.org", "hello there");
  hs.postMessage("!ops:example.org", "@ann:example.org", "  !Claude please rebase  ");
  ASSERT_TRUE(waitForText(s1.log, "please rebase", 15s));
  const std::string lg = readAll(s1.log);
  EXPECT_NE(lg.find("\"matrix_room_id\":\"!ops:example.org\",\"matrix_source\":true"), std::string::npos) << lg;
  EXPECT_EQ(lg.find("hello there"), std::string::npos);
  EXPECT_NE(err().find("dispatcher: matrix_message room=!ops:example.org user=@ann:example.org intent=\"please rebase\""),
            std::string::npos)
      << err();
  auto listing = getJSON("/slots");
  EXPECT_EQ(listing["slots"]["slot-1"]["status"], "busy");
  // A Matrix request makes the slot busy without an assigned repo.
  EXPECT_FALSE(listing["slots"]["slot-1"].contains("assigned_repo"));
  EXPECT_TRUE(comments().empty());  // Matrix requests never comment in the forge
}

}  // namespace
}  // namespace zerav::testing
