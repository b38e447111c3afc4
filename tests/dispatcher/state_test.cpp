// Slot delivery, the queue drain and the state file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <dirent.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "dispatcher/fixture.h"
#include "platform/fsutil.h"
#include "support/tempdir.h"

namespace zerav::dispatcher {
namespace {

using namespace testutil;
using zerav::testing::TempDir;

using DeliveryTest = DispatcherTest;

// Covers how verifySlotIdentity treats a matching name, a foreign name, unusable healthz bodies,
// an error status, and a dead port.
TEST_F(DeliveryTest, IdentityCheckRules) {
  FakeSlot s("slot-1");
  auto d = make({s.config()});
  SlotConfig as1 = s.config();
  // Same listener under another name: healthz reports "slot-1", so checking it as slot-2 must
  // fail.
  SlotConfig as2{"slot-2", s.url(), "", ""};

  EXPECT_TRUE(d->verifySlotIdentity(as1).ok());
  Status mismatch = d->verifySlotIdentity(as2);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "identity mismatch: expected \"slot-2\", got \"slot-1\"");

  // Answers without a usable identity pass for every slot.
  for (const char* body : {"", "not json", "{}", "{\"slot\":\"\"}", "{\"slot\":5}", "[\"slot-1\"]", "null"}) {
    s.peer().on("GET", "/healthz", 200, body);
    EXPECT_TRUE(d->verifySlotIdentity(as2).ok()) << body;
  }

  // A non-200 status fails even when the body names the expected slot.
  s.peer().on("GET", "/healthz", 503, "{\"slot\":\"slot-2\"}");
  Status unavailable = d->verifySlotIdentity(as2);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().message, "healthz returned 503");

  DeadPort dead;
  Status down = d->verifySlotIdentity({"slot-1", dead.url(), "", ""});
  ASSERT_FALSE(down.ok());
  // Only the prefix is compared, since the text after it comes from the failed connection.
  EXPECT_EQ(down.error().message.rfind("healthz unreachable: ", 0), 0u) << down.error().message;
}

TEST_F(DeliveryTest, PostToSlotSendsJSONAndReportsTrimmedFailure) {
  FakeSlot s("slot-1");
  auto d = make({s.config()});
  ASSERT_TRUE(d->postToSlot(s.config(), "{\"x\":1}").ok());
  auto reqs = s.peer().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/wakeup");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // A slot with an empty token gets no Authorization header at all.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[0].body, "{\"x\":1}");

  s.peer().on("POST", "/wakeup", 500, "busy\n");
  Status st = d->postToSlot(s.config(), "{}");
  ASSERT_FALSE(st.ok());
  // The trailing newline of the body is trimmed from the error message.
  EXPECT_EQ(st.error().message, "slot returned HTTP 500: busy");
}

TEST_F(DeliveryTest, DispatchPayloadKeys) {
  // slot-1 has a token and a bound room, slot-2 has neither; the third argument to make is the
  // Matrix bot token.
  auto d = make({{"slot-1", "http://127.0.0.1:1", "tok-1", "!slotroom:example.com"},
                 {"slot-2", "http://127.0.0.1:1", "", ""}},
                "", "bot-token");
  WakeupEvent e = issueComment(42, "/claude x");
  e.branch = "main";  // not forwarded

  // The keys come out in sorted order. forgejo_token, matrix_bot_token and matrix_room_id appear
  // for slot-1 and are all absent for slot-2, and the event's branch is not forwarded.
  EXPECT_EQ(d->dispatchMsg("fix", "slot-1", e),
            "{\"dispatcher_url\":\"http://10.0.0.5:18081\",\"event\":\"dispatch\",\"forgejo_token\":\"tok-1\","
            "\"intent\":\"fix\",\"issue\":42,\"matrix_bot_token\":\"bot-token\",\"matrix_room_id\":"
            "\"!slotroom:example.com\",\"repo\":\"ovrandt/zerav\",\"title\":\"Issue 42\",\"user\":\"alice\"}");
  EXPECT_EQ(d->dispatchMsg("fix", "slot-2", e),
            "{\"dispatcher_url\":\"http://10.0.0.5:18081\",\"event\":\"dispatch\",\"intent\":\"fix\",\"issue\":42,"
            "\"repo\":\"ovrandt/zerav\",\"title\":\"Issue 42\",\"user\":\"alice\"}");

  // For a Matrix event its own room wins over the slot's bound room, and issue and repo are still
  // present with issue 0.
  json::Value m = parsed(d->dispatchMsg("hi", "slot-1", matrixEvent("!other:example.com", "hi")));
  EXPECT_EQ(json::getString(m, "matrix_room_id"), "!other:example.com");
  EXPECT_TRUE(json::getBool(m, "matrix_source"));
  EXPECT_EQ(json::getInt(m, "issue"), 0);
  EXPECT_TRUE(m.contains("repo"));
}

// ---- drain ----

// A state file with every slot free and the given issues queued, oldest first.
std::string queuedState(const std::vector<int>& issues, const std::string& repo = "ovrandt/zerav") {
  // Each item gets the intent "item N". The empty slots object makes every configured slot load as
  // free.
  json::Ordered q = json::Ordered::array();
  for (int i : issues) {
    WakeupEvent e = issueComment(i, "/claude item " + std::to_string(i), repo);
    q.push_back(queuedWorkToJSON({e, "item " + std::to_string(i)}));
  }
  json::Ordered root = json::Ordered::object();
  root["slots"] = json::Ordered::object();
  root["queue"] = q;
  return json::encode(root);
}

// A fixture whose withQueue writes a state file with the given queue, loads it, checks the
// restored count, and clears the load logs so tests see only what follows.
class DrainTest : public DispatcherTest {
 protected:
  TempDir dir;
  std::unique_ptr<Dispatcher> withQueue(std::vector<SlotConfig> slots, const std::vector<int>& issues,
                                        const std::string& repo = "ovrandt/zerav") {
    dir.write("state.json", queuedState(issues, repo));
    auto d = make(std::move(slots), dir.file("state.json"));
    d->load();
    EXPECT_EQ(d->queueSnapshot().size(), issues.size());
    clearLogs();
    return d;
  }
};

// One tryDrainQueue call takes only the head item and gives it to the first free slot; slot-2 gets
// no request at all, not even a healthz.
TEST_F(DrainTest, AssignsOnlyTheOldestItem) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  auto d = withQueue({s1.config(), s2.config()}, {1, 2, 3});

  d->tryDrainQueue();
  ASSERT_EQ(s1.wakeups().size(), 1u);
  json::Value p = parsed(s1.wakeups()[0]);
  EXPECT_EQ(json::getInt(p, "issue"), 1);
  EXPECT_EQ(json::getString(p, "intent"), "item 1");
  EXPECT_TRUE(s2.peer().requests().empty());
  auto q = d->queueSnapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 2);
  EXPECT_EQ(q[1].evt.issue, 3);
  EXPECT_EQ(logs(), std::vector<std::string>{"dispatcher: queue drain: assigned issue=1 repo=ovrandt/zerav to slot=slot-1"});
  EXPECT_EQ(commenter->posted(),
            (std::vector<PostedComment>{{"ovrandt/zerav", 1, "Picked up by **slot-1** \u2014 I'll get started on: item 1"}}));
  const SlotState& busy = slot(d->slotsSnapshot(), "slot-1");
  EXPECT_EQ(busy.status, "busy");
  EXPECT_EQ(busy.assignedIssue, 1);
  // The reservation held during the drain is released once the slot is marked busy.
  EXPECT_FALSE(busy.reserved);
  // The assignment was saved.
  json::Value saved = parsed(dir.read("state.json"));
  EXPECT_EQ(saved["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ(saved["queue"].size(), 2u);
}

TEST_F(DrainTest, FailedDrainLeavesQueueAndSlotAsTheyWere) {
  DeadPort dead;
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  // The dead slot-0 comes first in config order.
  auto d = withQueue({{"slot-0", dead.url(), "", ""}, s1.config(), s2.config()}, {1, 2, 3});
  const std::string fileBefore = dir.read("state.json");
  auto before = d->queueSnapshot();
  // The lambda captures d by reference, so after the swap below it inspects the second dispatcher;
  // it checks the items in order and that no slot is left busy or reserved.
  auto sameQueue = [&] {
    auto after = d->queueSnapshot();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].evt, before[i].evt);
      EXPECT_EQ(after[i].intent, before[i].intent);
    }
    auto slots = d->slotsSnapshot();
    for (const auto& s : slots) {
      EXPECT_EQ(s.status, "free") << s.config.name;
      EXPECT_FALSE(s.reserved) << s.config.name;
    }
  };

  d->tryDrainQueue();  // slot-0 is down; no other slot is tried
  // The healthz error ends with connection details, so only the log prefix is checked.
  EXPECT_EQ(logStartingWith("dispatcher: queue drain: slot slot-0 identity check failed: healthz unreachable: ")
                .empty(),
            false);
  EXPECT_TRUE(s1.peer().requests().empty());
  sameQueue();

  // Delivery failure: slot-0 gets a listener that refuses the work.
  auto d2 = withQueue({s1.config(), s2.config()}, {1, 2, 3});
  // slot-1 passes identity but refuses the wakeup; the error's body is trimmed to "no" in the log.
  s1.peer().on("POST", "/wakeup", 500, " no \n");
  d2->tryDrainQueue();
  EXPECT_TRUE(hasLog("dispatcher: queue drain: slot slot-1 unreachable: slot returned HTTP 500: no"));
  // Swapping lets sameQueue inspect d2 through the captured d.
  d.swap(d2);
  sameQueue();
  EXPECT_TRUE(commenter->posted().empty());
  // The file is byte-identical to what withQueue wrote, proving a failed drain writes nothing.
  EXPECT_EQ(dir.read("state.json"), fileBefore);  // a failed drain saves nothing
}

TEST_F(DrainTest, DrainedMatrixRequestGetsNoComment) {
  FakeSlot s1("slot-1");
  // A queued item with issue 0 and an empty repo stands for a Matrix request.
  auto d = withQueue({s1.config()}, {0}, "");
  d->tryDrainQueue();
  EXPECT_TRUE(hasLog("dispatcher: queue drain: assigned issue=0 repo= to slot=slot-1"));
  // The drain assigns it but posts no comment, as there is no issue to comment on.
  EXPECT_TRUE(commenter->posted().empty());
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "busy");
}

// Holds the first GET /healthz on a fake slot until released; later ones answer
// at once. `firstStatus` is what the held call finally answers.
class HealthzGate {
 public:
  HealthzGate(FakeSlot& slot, int firstStatus = 200) {
    // The body names the gated slot, so its identity check passes unless firstStatus is an error.
    const std::string body = "{\"slot\":\"" + slot.name() + "\"}";
    slot.peer().onFunc("GET", "/healthz", [this, body, firstStatus](const zerav::testing::RecordedRequest&,
                                                                     http::ServerResponse& res) {
      std::unique_lock<std::mutex> lk(mu_);
      res.status = 200;
      // Only the first call waits. It flags entered_ for waitEntered, then blocks for up to 10s
      // until release(), so a test that never releases cannot hold the peer forever.
      if (calls_++ == 0) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, 10s, [&] { return released_; });
        // The held call answers with firstStatus only after release; every later call answers 200.
        res.status = firstStatus;
      }
      res.body = body;
    });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns false if the first healthz call has not arrived within 10s.
    return cv_.wait_for(lk, 10s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  int calls_ = 0;
};

// slot-2 is busy with issue 99 and slot-1 is absent, so it loads as free; issue 1 is the only
// queued item.
const char* kOneBusyOneQueued =
    R"({"slots":{"slot-2":{"status":"busy","assigned_issue":99,"assigned_repo":"ovrandt/zerav"}},)"
    R"("queue":[{"evt":{"event":"issue_comment","repo":"ovrandt/zerav","issue":1},"intent":"one"}]})";

// While a drain talks to its chosen slot, that slot must not be handed to
// anybody else: neither to a request routed meanwhile nor to a second drain.
TEST_F(DrainTest, ReservedSlotIsNotTakenWhileTheDrainTalksToIt) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  dir.write("state.json", kOneBusyOneQueued);
  auto gate = std::make_unique<HealthzGate>(s1);  // outlives the dispatcher (destroyed after it)
  auto d = make({s1.config(), s2.config()}, dir.file("state.json"));
  d->load();
  ASSERT_EQ(slot(d->slotsSnapshot(), "slot-2").status, "busy");

  // startDrain runs the drain in the background. Once waitEntered returns, the drain has picked
  // slot-1 and is blocked in its healthz check.
  d->startDrain();
  ASSERT_TRUE(gate->waitEntered());
  // The reserved slot-1 is not offered to this request, and slot-2 is busy, so issue 2 queues as
  // the only other item.
  d->handleIssueComment(issueComment(2, "/claude two"));
  // A second drain also skips the reserved slot, which is why the healthz count stays at 1.
  d->tryDrainQueue();  // a second drain finds no free slot
  EXPECT_TRUE(hasLog("dispatcher: queued issue=2 repo=ovrandt/zerav (queue len=1)"));
  EXPECT_TRUE(s1.wakeups().empty());
  EXPECT_EQ(s1.healthzCount(), 1u);
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "free");  // reservations are not shown

  gate->release();
  // joinDrains waits for the background drain to finish before the results are checked.
  d->joinDrains();
  ASSERT_EQ(s1.wakeups().size(), 1u);
  EXPECT_EQ(json::getInt(parsed(s1.wakeups()[0]), "issue"), 1);
  EXPECT_TRUE(hasLog("dispatcher: queue drain: assigned issue=1 repo=ovrandt/zerav to slot=slot-1"));
  // The saved file shows issue 1 on slot-1 and only issue 2 left in the queue.
  json::Value saved = parsed(dir.read("state.json"));
  EXPECT_EQ(saved["slots"]["slot-1"]["assigned_issue"], 1);
  ASSERT_EQ(saved["queue"].size(), 1u);
  EXPECT_EQ(saved["queue"][0]["evt"]["issue"], 2);
}

// A request for the drained issue that was queued while the drain ran
// supersedes the returned item: one item per issue, at the head.
TEST_F(DrainTest, FailedDrainMergesWithARequestQueuedMeanwhile) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  // slot-2 is busy and issues 1 and 3 are queued, so the drain takes issue 1 to slot-1.
  dir.write("state.json",
            R"({"slots":{"slot-2":{"status":"busy","assigned_issue":99,"assigned_repo":"ovrandt/zerav"}},"queue":[)"
            R"({"evt":{"event":"issue_comment","repo":"ovrandt/zerav","issue":1},"intent":"one"},)"
            R"({"evt":{"event":"issue_comment","repo":"ovrandt/zerav","issue":3},"intent":"three"}]})");
  // The held healthz call will answer 503, so the drain fails and must return issue 1 to the
  // queue.
  auto gate = std::make_unique<HealthzGate>(s1, 503);
  auto d = make({s1.config(), s2.config()}, dir.file("state.json"));
  d->load();

  d->startDrain();
  ASSERT_TRUE(gate->waitEntered());
  // This newer request for issue 1 is queued while the drain holds the item. On failure the two
  // merge into one head item carrying "one again", ahead of issue 3.
  d->handleIssueComment(issueComment(1, "/claude one again"));
  gate->release();
  d->joinDrains();
  EXPECT_TRUE(hasLog("dispatcher: queue drain: slot slot-1 identity check failed: healthz returned 503"));
  auto q = d->queueSnapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 1);
  EXPECT_EQ(q[0].intent, "one again");
  EXPECT_EQ(q[1].evt.issue, 3);
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "free");
}

// ---- the state file ----

class StateFileTest : public DispatcherTest {
 protected:
  TempDir dir;
  std::string path() const { return dir.file("state.json"); }
  // Lists the temp directory's names without "." and "..", so tests can detect a leftover
  // temporary file.
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> out;
    if (DIR* dp = ::opendir(dir.path().c_str())) {
      while (dirent* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(dp);
    }
    return out;
  }
};

TEST_F(StateFileTest, FreshSlotsAreWrittenExactly) {
  // slot-b is configured before slot-a, and its token and room must not reach the file.
  auto d = make({{"slot-b", "http://127.0.0.1:1", "secret", "!r"}, {"slot-a", "http://127.0.0.1:1", "", ""}}, path());
  d->save();
  // The slots are written sorted by name with only status and the zero time, and an empty queue is
  // written as null.
  EXPECT_EQ(dir.read("state.json"),
            "{\n"
            "  \"slots\": {\n"
            "    \"slot-a\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"slot-b\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The saved file gets mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"state.json"});  // no temporary file left behind
  EXPECT_TRUE(logs().empty());
}

TEST_F(StateFileTest, BusySlotIsRestoredAndWrittenBackUnchanged) {
  FakeSlot s1("slot-1");
  // The fractional, offset assigned_at and the escaped "<" must survive a load and save byte for
  // byte, as must the opened_pr of a free slot.
  const std::string file =
      "{\n"
      "  \"slots\": {\n"
      "    \"slot-1\": {\n"
      "      \"status\": \"busy\",\n"
      "      \"assigned_issue\": 7,\n"
      "      \"assigned_repo\": \"ovrandt/zerav\",\n"
      "      \"assigned_at\": \"2026-03-04T05:06:07.5+02:00\",\n"
      "      \"opened_pr\": 3\n"
      "    },\n"
      "    \"slot-2\": {\n"
      "      \"status\": \"free\",\n"
      "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
      "      \"opened_pr\": 12\n"
      "    }\n"
      "  },\n"
      "  \"queue\": [\n"
      "    {\n"
      "      \"evt\": {\n"
      "        \"event\": \"matrix_message\",\n"
      "        \"repo\": \"\",\n"
      "        \"user\": \"@bob:example.com\",\n"
      "        \"comment\": \"a \\u003c b\",\n"
      "        \"matrix_room_id\": \"!r:example.com\",\n"
      "        \"matrix_source\": true\n"
      "      },\n"
      "      \"intent\": \"a \\u003c b\"\n"
      "    }\n"
      "  ]\n"
      "}";
  dir.write("state.json", file);
  auto d = make({s1.config(), {"slot-2", "http://127.0.0.1:1", "", ""}}, path());
  d->load();
  // Loading logs each restored busy slot and the queue count, but nothing for free slots.
  EXPECT_EQ(logs(), (std::vector<std::string>{"dispatcher: load: restored slot slot-1 busy (issue=7 repo=ovrandt/zerav)",
                                              "dispatcher: load: restored 1 queued items"}));
  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slot(slots, "slot-1").status, "busy");
  EXPECT_EQ(slot(slots, "slot-1").openedPR, 3);
  EXPECT_EQ(slot(slots, "slot-2").openedPR, 12);
  EXPECT_EQ(slot(slots, "slot-2").status, "free");
  d->save();
  EXPECT_EQ(dir.read("state.json"), file);
}

TEST_F(StateFileTest, BusySlotThatFailsItsCheckStartsFree) {
  FakeSlot other("slot-1");
  DeadPort dead;
  const std::string file =
      R"({"slots":{"slot-2":{"status":"busy","assigned_issue":7,"assigned_repo":"o/r","assigned_at":"2026-01-01T00:00:00Z"}}})";
  // A case's expected log ending in "..." is matched as a prefix, because the unreachable error
  // text depends on the connection.
  struct Case {
    std::string url;
    std::string expectLog;  // the whole line, or its start when it ends in "..."
  } cases[] = {
      {other.url(),
       "dispatcher: load: slot slot-2 was busy (issue=7) but healthz failed (identity mismatch: expected \"slot-2\", "
       "got \"slot-1\") \u2014 marking free"},
      {dead.url(), "dispatcher: load: slot slot-2 was busy (issue=7) but healthz failed (healthz unreachable: ..."},
  };
  for (const auto& c : cases) {
    clearLogs();
    dir.write("state.json", file);
    // The slot is pointed either at a listener that reports another name or at a dead port, so its
    // restore check fails.
    auto d = make({{"slot-2", c.url, "", ""}}, path());
    d->load();
    auto lines = logs();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    if (c.expectLog.ends_with("...")) {
      const std::string prefix = c.expectLog.substr(0, c.expectLog.size() - 3);
      EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(") \u2014 marking free")) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.expectLog);
    }
    EXPECT_EQ(slot(d->slotsSnapshot(), "slot-2").status, "free");
    d->save();
    json::Value saved = parsed(dir.read("state.json"));
    // A slot freed on load is saved in the free form, with issue and repo gone.
    EXPECT_EQ(saved["slots"]["slot-2"], parsed(R"({"status":"free","assigned_at":"0001-01-01T00:00:00Z"})"));
  }
}

TEST_F(StateFileTest, ListenerWithoutIdentityPassesAndUnknownSlotsAreDropped) {
  FakeSlot s1("slot-1");
  // An empty healthz body carries no identity and passes, so the busy slot-1 is restored.
  s1.peer().on("GET", "/healthz", 200, "");
  dir.write("state.json",
            R"({"slots":{"gone":{"status":"busy","assigned_issue":1},"slot-1":{"status":"busy","assigned_issue":4}}})");
  auto d = make({s1.config()}, path());
  d->load();
  EXPECT_EQ(logs(), (std::vector<std::string>{"dispatcher: load: ignoring state for unknown slot \"gone\"",
                                              "dispatcher: load: restored slot slot-1 busy (issue=4 repo=)"}));
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").assignedIssue, 4);
  d->save();
  json::Value saved = parsed(dir.read("state.json"));
  EXPECT_FALSE(saved["slots"].contains("gone"));
}

// All 25 stored items are restored even though routing caps the queue at 20.
TEST_F(StateFileTest, TwentyFiveQueuedItemsAreRestored) {
  json::Ordered q = json::Ordered::array();
  for (int i = 1; i <= 25; ++i) q.push_back(queuedWorkToJSON({issueComment(i, "/claude x"), "x"}));
  json::Ordered root = json::Ordered::object();
  root["queue"] = q;
  dir.write("state.json", json::encode(root));
  // With no slots, every request goes to the queue.
  auto d = make({}, path());  // no slots: every request goes to the queue
  d->load();
  EXPECT_EQ(logs(), std::vector<std::string>{"dispatcher: load: restored 25 queued items"});
  ASSERT_EQ(d->queueSnapshot().size(), 25u);

  // A new issue is rejected because the queue already holds at least 20 items, while issue 25,
  // already queued, is updated in place at the tail.
  d->handleIssueComment(issueComment(26, "/claude new"));
  EXPECT_TRUE(hasLog("dispatcher: queue full (20 items), rejected issue=26 repo=ovrandt/zerav"));
  d->handleIssueComment(issueComment(25, "/claude newer"));
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 25u);
  EXPECT_EQ(queue[24].intent, "newer");
}

TEST_F(StateFileTest, EmptyQueueFormsAndMissingFile) {
  // A null queue, an empty array, a missing queue key and a JSON null file all load as an empty
  // queue without logging.
  for (const char* file : {R"({"slots":{},"queue":null})", R"({"slots":{},"queue":[]})", R"({})", "null"}) {
    clearLogs();
    dir.write("state.json", file);
    auto d = make({{"slot-1", "http://127.0.0.1:1", "", ""}}, path());
    d->load();
    EXPECT_TRUE(d->queueSnapshot().empty()) << file;
    EXPECT_TRUE(logs().empty()) << file;
  }
  // A missing state file is not an error and logs nothing.
  auto d = make({{"slot-1", "http://127.0.0.1:1", "", ""}}, dir.file("missing.json"));
  clearLogs();
  d->load();
  EXPECT_TRUE(logs().empty());
}

TEST_F(StateFileTest, UndecodableFileIsLoggedAndIgnored) {
  FakeSlot s1("slot-1");
  // Each file fails as a whole. Even a valid part such as busy slots is not applied when the queue
  // beside it fails, so the slot stays free with openedPR 0.
  const char* files[] = {
      "{",
      "",
      "[]",
      R"({"slots":[]})",
      R"({"slots":{"slot-1":{"status":"busy","assigned_issue":"7"}}})",
      R"({"slots":{"slot-1":{"status":"busy","assigned_issue":7.5}}})",
      R"({"slots":{"slot-1":{"status":"busy","assigned_at":"yesterday"}}})",
      R"({"slots":{"slot-1":{"status":"busy","opened_pr":3}},"queue":[{"evt":{"issue":"1"},"intent":"x"}]})",
      R"({"slots":{"slot-1":{"status":"busy"}},"queue":{"a":1}})",
  };
  for (const char* file : files) {
    clearLogs();
    dir.write("state.json", file);
    auto d = make({s1.config()}, path());
    d->load();
    auto lines = logs();
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_EQ(lines[0].rfind("dispatcher: load: unmarshal failed: ", 0), 0u) << lines[0];
    const SlotState& s = slot(d->slotsSnapshot(), "slot-1");
    EXPECT_EQ(s.status, "free") << file;
    EXPECT_EQ(s.openedPR, 0) << file;
    EXPECT_TRUE(d->queueSnapshot().empty()) << file;
  }
  // An undecodable file makes load() run no identity check, so no healthz request is sent.
  EXPECT_EQ(s1.healthzCount(), 0u);
}

TEST_F(StateFileTest, ReadAndWriteFailuresAreLogged) {
  dir.mkdir("adir");
  // The state path is a directory, so reading it fails.
  auto d = make({{"slot-1", "http://127.0.0.1:1", "", ""}}, dir.file("adir"));
  d->load();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind("dispatcher: load: read failed: ", 0), 0u) << logs()[0];

  clearLogs();
  // The temporary file must be gone afterwards, which the dirEntries check at the end confirms.
  d->save();  // renaming a file over a directory fails
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind("dispatcher: save: rename failed: ", 0), 0u) << logs()[0];

  clearLogs();
  // The parent directory does not exist, so the temporary write itself fails.
  auto d2 = make({{"slot-1", "http://127.0.0.1:1", "", ""}}, dir.file("nodir/state.json"));
  d2->save();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind("dispatcher: save: write failed: ", 0), 0u) << logs()[0];
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"adir"});
}

// An empty path turns load and save into no-ops that log nothing, while routing works as usual.
TEST_F(StateFileTest, EmptyPathDisablesPersistence) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()}, "");
  d->load();
  d->handleIssueComment(issueComment(1, "/claude a"));
  d->save();
  for (const auto& l : logs()) EXPECT_EQ(l.find("save"), std::string::npos) << l;
  EXPECT_EQ(logs(), std::vector<std::string>{"dispatcher: assigned issue=1 repo=ovrandt/zerav to slot=slot-1"});
}

// A process killed at any moment while saving leaves either the old or the
// new state file, never a partial one.
TEST_F(StateFileTest, SavesSurviveSigkill) {
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this branch: it loops until killed, relying on each
    // HandleSlotOpenedPR call to save the state with a new PR number.
    if (pid == 0) {
      // Child: keep changing the state and saving it, as fast as it can.
      auto d = Dispatcher::NewDispatcher("o/r", "http://x", "", "", {{"slot-1", "http://127.0.0.1:1", "", ""},
                                                                      {"slot-2", "http://127.0.0.1:1", "", ""}},
                                         nullptr, path());
      // The logger is silenced in the child so it writes nothing while it is being killed.
      d->setLogger([](const std::string&) {});
      for (int64_t n = 1;; ++n) {
        http::ServerResponse res;
        d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-1\",\"pr\":" + std::to_string(n) + "}"),
                              res);
      }
    }
    // A delay of 5 to 44 ms kills the child at varied points in its save cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child only ends through the signal, so any other exit means the loop broke.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto file = fs::readFile(path());
    // Only the first round can find no file, because files from earlier rounds persist in the
    // shared directory.
    if (!file && round == 0) continue;  // killed before the first save finished
    ASSERT_TRUE(file.ok()) << "round " << round << ": " << file.error().message;
    const std::string& text = *file;
    // Whatever moment the kill hit, the file must parse as complete JSON with both slots and the
    // queue key.
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << "round " << round << ": " << text;
    ASSERT_TRUE((*v)["slots"].contains("slot-1")) << text;
    ASSERT_TRUE((*v)["slots"].contains("slot-2")) << text;
    EXPECT_TRUE((*v).contains("queue")) << text;
  }
}

}  // namespace
}  // namespace zerav::dispatcher
