// Matrix requests: the "!claude" callback and both routing modes.
#include <gtest/gtest.h>

#include "dispatcher/fixture.h"

namespace zerav::dispatcher {
namespace {

using namespace testutil;

using MatrixRoutingTest = DispatcherTest;

// Each case runs through the same single slot. The table shows that "!claude" is matched without
// regard to case, and only at the start of the body once leading spaces are skipped; "say !claude
// later" is ignored. The rest of the body is trimmed into the intent with no word boundary
// required, so "!claudex" gives "x", and an empty rest becomes "(no specific instructions)".
TEST_F(MatrixRoutingTest, PrefixRecognition) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  struct Case {
    const char* body;
    const char* intent;  // nullptr: ignored
  } cases[] = {
      {"!Claude please rebase", "please rebase"},
      {"  !CLAUDE   ", "(no specific instructions)"},
      {"!claude", "(no specific instructions)"},
      {"!claudex", "x"},
      {"hello", nullptr},
      {"say !claude later", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Clearing the peer's recorded requests and the logs for each case keeps the size-1 and
    // logs()[0] checks below about this one message only.
    s1.peer().clear();
    clearLogs();
    d->onMatrixMessage("!room:example.com", "@bob:example.com", c.body);
    // A null intent marks a body that must leave no trace at all: not even a matrix_message log
    // line, and no wakeup.
    if (c.intent == nullptr) {
      EXPECT_TRUE(logs().empty()) << c.body;
      EXPECT_TRUE(s1.wakeups().empty()) << c.body;
      continue;
    }
    // Any mode: the first goes to the free slot, the rest follow up on its Matrix work.
    ASSERT_EQ(s1.wakeups().size(), 1u) << c.body;
    // The wakeup payload is built from the Matrix event: the title names the sender, and the room
    // id and matrix_source flag let the slot answer in Matrix.
    json::Value p = parsed(s1.wakeups()[0]);
    EXPECT_EQ(json::getString(p, "intent"), c.intent) << c.body;
    EXPECT_EQ(json::getString(p, "title"), "Matrix message from @bob:example.com");
    EXPECT_EQ(json::getString(p, "user"), "@bob:example.com");
    EXPECT_EQ(json::getString(p, "matrix_room_id"), "!room:example.com");
    EXPECT_TRUE(json::getBool(p, "matrix_source"));
    // The log line quotes the parsed intent, so for "!claudex" it ends in intent="x".
    EXPECT_EQ(logs()[0], std::string("dispatcher: matrix_message room=!room:example.com user=@bob:example.com intent=\"") +
                             c.intent + "\"");
  }
  // Across all seven cases no forge comment is posted, because a Matrix request has no issue to
  // comment on.
  EXPECT_TRUE(commenter->posted().empty());
}

TEST_F(MatrixRoutingTest, AnyModeSharesOneQueueItemAndFollowsUpAcrossRooms) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  auto d = make({s1.config(), s2.config()});
  d->onMatrixMessage("!a:example.com", "@bob:example.com", "!claude first");
  // slot-2 is still free at this point, yet the next request from another room goes to slot-1.
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "busy");
  // Another room: the slot busy with Matrix work gets it as a follow-up.
  d->onMatrixMessage("!b:example.com", "@eve:example.com", "!claude second");
  // The follow-up log reports issue=0 and an empty repo because a Matrix event carries neither, so
  // all Matrix work shares that one key.
  ASSERT_EQ(s1.wakeups().size(), 2u);
  EXPECT_EQ(json::getString(parsed(s1.wakeups()[1]), "matrix_room_id"), "!b:example.com");
  EXPECT_TRUE(hasLog("dispatcher: routed follow-up for issue=0 repo= to existing slot=slot-1"));

  // A fresh dispatcher whose slots are both busy with forge work: Matrix
  // requests share one queued item.
  d = make({s1.config(), s2.config()});
  // Two forge issues occupy both slots, so the Matrix requests below can only be queued.
  d->handleIssueComment(issueComment(1, "/claude a"));
  d->handleIssueComment(issueComment(2, "/claude b"));
  clearLogs();
  d->onMatrixMessage("!a:example.com", "@bob:example.com", "!claude one");
  d->onMatrixMessage("!c:example.com", "@eve:example.com", "!claude two");
  // Both Matrix requests share the key of issue 0 and an empty repo. The second therefore replaces
  // the intent and room of the queued item instead of adding one, and the queue length stays 1.
  auto q = d->queueSnapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].intent, "two");
  EXPECT_EQ(q[0].evt.matrixRoomID, "!c:example.com");
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: matrix_message room=!a:example.com user=@bob:example.com intent=\"one\"",
                        "dispatcher: queued issue=0 repo= (queue len=1)",
                        "dispatcher: matrix_message room=!c:example.com user=@eve:example.com intent=\"two\"",
                        "dispatcher: updated queued intent for issue=0 repo=",
                    }));
  // The two posts are the "Picked up" acknowledgements for issues 1 and 2; queueing or updating
  // Matrix work posts nothing.
  EXPECT_EQ(commenter->posted().size(), 2u);  // only the two forge acknowledgements
}

TEST_F(MatrixRoutingTest, BoundModePassesThroughToBusySlot) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  // The second argument of config() is the slot's bound room; in room-bound mode a message is
  // routed by the room alone.
  auto d = make({s1.config("", "!one:example.com"), s2.config("", "!two:example.com")});
  d->setRoomBoundMatrix(true);
  d->handleIssueComment(issueComment(1, "/claude a"));
  d->handleIssueComment(issueComment(2, "/claude b"));
  // Captured so the test can prove below that the pass-through leaves the forge assignment and its
  // time untouched.
  auto before = slot(d->slotsSnapshot(), "slot-2");
  ASSERT_EQ(before.assignedIssue, 2);

  // slot-2 is busy with issue 2, but its own room's message is still delivered to it as a second
  // wakeup.
  d->onMatrixMessage("!two:example.com", "@bob:example.com", "!claude look");
  ASSERT_EQ(s2.wakeups().size(), 2u);
  EXPECT_EQ(json::getString(parsed(s2.wakeups()[1]), "intent"), "look");
  EXPECT_TRUE(hasLog("dispatcher: delivered matrix follow-up room=!two:example.com to busy slot=slot-2"));
  auto after = slot(d->slotsSnapshot(), "slot-2");
  EXPECT_EQ(after.assignedIssue, 2);
  EXPECT_EQ(after.assignedAt, before.assignedAt);
  EXPECT_TRUE(d->queueSnapshot().empty());

  // When delivery to the busy slot fails, the message is only logged and is not queued.
  s2.peer().on("POST", "/wakeup", 502, "bad gateway");
  d->onMatrixMessage("!two:example.com", "@bob:example.com", "!claude again");
  EXPECT_TRUE(hasLog("dispatcher: matrix follow-up to busy slot slot-2 failed: slot returned HTTP 502: bad gateway"));
  EXPECT_TRUE(d->queueSnapshot().empty());
}

// Bound mode never queues. Unbound rooms, failed identity checks and failed deliveries all drop
// the message, and the slot stays free.
TEST_F(MatrixRoutingTest, BoundModeDropsWhatItCannotDeliver) {
  FakeSlot s1("slot-1");
  DeadPort dead;
  // slot-2 points at a dead port, so its healthz identity check cannot succeed.
  auto d = make({s1.config("", "!one:example.com"), {"slot-2", dead.url(), "", "!two:example.com"}});
  d->setRoomBoundMatrix(true);

  d->onMatrixMessage("!nobody:example.com", "@bob:example.com", "!claude hi");
  EXPECT_TRUE(hasLog("dispatcher: matrix_message from unbound room !nobody:example.com \u2014 dropping (bound mode)"));
  d->onMatrixMessage("!two:example.com", "@bob:example.com", "!claude hi");
  // A free bound slot is identity-checked before dispatch, unlike the busy pass-through above.
  EXPECT_FALSE(logStartingWith("dispatcher: matrix dispatch: slot slot-2 identity check failed: healthz unreachable: ")
                   .empty());
  // An event without room through /wakeup is unbound too.
  d->handleMatrixMessage(matrixEvent("", "x"));
  EXPECT_TRUE(hasLog("dispatcher: matrix_message from unbound room  \u2014 dropping (bound mode)"));
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_TRUE(s1.wakeups().empty());
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-2").status, "free");

  // With identity passing but the wakeup answering 500, the assignment is abandoned and slot-1 is
  // left free.
  s1.peer().on("POST", "/wakeup", 500, "");
  d->onMatrixMessage("!one:example.com", "@bob:example.com", "!claude hi");
  EXPECT_TRUE(hasLog("dispatcher: matrix dispatch: slot slot-1 unreachable: slot returned HTTP 500: "));
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "free");
}

TEST_F(MatrixRoutingTest, BoundModeAssignsFreeSlotWithoutIssue) {
  FakeSlot s1("slot-1");
  // The third argument is the Matrix bot token, which the dispatch payload forwards as
  // matrix_bot_token.
  auto d = make({s1.config("", "!one:example.com")}, "", "bot-tok");
  d->setRoomBoundMatrix(true);
  const Timestamp start = Timestamp::now();
  // The surrounding spaces of the body are trimmed from the intent.
  d->handleMatrixMessage(matrixEvent("!one:example.com", "  do things  "));
  EXPECT_TRUE(hasLog("dispatcher: matrix dispatch room=!one:example.com assigned to slot=slot-1"));
  json::Value p = parsed(s1.wakeups().at(0));
  EXPECT_EQ(json::getString(p, "intent"), "do things");
  EXPECT_EQ(json::getString(p, "matrix_bot_token"), "bot-tok");

  http::ServerResponse res;
  // The /slots listing of a Matrix assignment (issue 0, empty repo) leaves out assigned_issue and
  // assigned_repo but still gives assigned_at.
  d->HandleSlots(request("GET", "/slots"), res);
  json::Value listed = parsed(res.body)["slots"]["slot-1"];
  EXPECT_EQ(listed["status"], "busy");
  EXPECT_FALSE(listed.contains("assigned_issue"));
  EXPECT_FALSE(listed.contains("assigned_repo"));
  auto at = Timestamp::parse(listed["assigned_at"].get<std::string>());
  ASSERT_TRUE(at.ok());
  // The comparison is made in whole seconds, so it holds whatever sub-second precision the listed
  // time keeps.
  EXPECT_GE(at->seconds, start.seconds);
}

}  // namespace
}  // namespace zerav::dispatcher
