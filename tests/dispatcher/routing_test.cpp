// Forge event routing: command parsing, candidate order, the queue, stops.
#include <gtest/gtest.h>

#include "dispatcher/fixture.h"
#include "support/tempdir.h"

namespace zerav::dispatcher {
namespace {

using namespace testutil;

// The start of every assignment acknowledgement; the slot name, the closing "**" and the intent
// follow.
const std::string kPicked = "Picked up by **";
// The exact comment body posted when a forge request is put on the queue.
const std::string kQueuedText =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";

// The cases show these parsing rules. "/claude" is found anywhere in the comment, in any case, and
// with no word boundary, so "/claudefoo" gives "foo". The rest is trimmed and then cut at its
// first newline. stop is set only when the whole intent is "stop" or "cancel" in any case, so
// "stop now" is an ordinary intent. The intent keeps its original case.
TEST(ParseClaudeCommandTest, Table) {
  struct Case {
    const char* comment;
    bool found, stop;
    const char* intent;
  } cases[] = {
      {"/claude", true, false, ""},
      {"/Claude  fix the build  ", true, false, "fix the build"},
      {"/claude fix it\nand add tests", true, false, "fix it"},
      {"/claude   \n  next line", true, false, "next line"},  // trimmed before the line is cut
      {"please /CLAUDE rebase", true, false, "rebase"},
      {"/claudefoo", true, false, "foo"},
      {"/claude STOP", true, true, "STOP"},
      {"/claude cancel", true, true, "cancel"},
      {"/claude  Cancel \n more", true, true, "Cancel"},
      {"/claude stop now", true, false, "stop now"},
      {"no command here", false, false, ""},
      {"claude stop", false, false, ""},
      {"/clau de", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    // When no command is found, the intent is empty and stop is false.
    ClaudeCommand cmd = parseClaudeCommand(c.comment);
    EXPECT_EQ(cmd.found, c.found) << c.comment;
    EXPECT_EQ(cmd.stop, c.stop) << c.comment;
    EXPECT_EQ(cmd.intent, c.intent) << c.comment;
  }
}

using RoutingTest = DispatcherTest;

TEST_F(RoutingTest, AssignsFirstVerifiedFreeSlotSkippingMismatchedIdentity) {
  // The second name is the identity this fake reports from healthz, so slot-1 fails the check and
  // is skipped.
  FakeSlot s1("slot-1", "slot-9");  // answers with another slot's name
  FakeSlot s2("slot-2");
  auto d = make({s1.config(), s2.config()});

  // Free slots are tried in config order, and the first one whose identity check passes takes the
  // issue.
  d->handleIssueComment(issueComment(42, "/claude fix the build"));

  EXPECT_TRUE(s1.wakeups().empty());
  ASSERT_EQ(s2.wakeups().size(), 1u);
  EXPECT_TRUE(hasLog("dispatcher: slot slot-1 identity check failed: identity mismatch: expected \"slot-1\", got "
                     "\"slot-9\""));
  EXPECT_TRUE(hasLog("dispatcher: assigned issue=42 repo=ovrandt/zerav to slot=slot-2"));
  // The acknowledgement goes to the event's repo and issue and repeats the parsed intent.
  EXPECT_EQ(commenter->posted(), (std::vector<PostedComment>{
                                     {"ovrandt/zerav", 42, "Picked up by **slot-2** \u2014 I'll get started on: fix the build"}}));
  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slot(slots, "slot-1").status, "free");
  const SlotState& busy = slot(slots, "slot-2");
  EXPECT_EQ(busy.status, "busy");
  EXPECT_EQ(busy.assignedIssue, 42);
  EXPECT_EQ(busy.assignedRepo, "ovrandt/zerav");
  EXPECT_FALSE(busy.assignedAt.isZero());
}

TEST_F(RoutingTest, IgnoresBotsAndCommentsWithoutCommand) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  // A comment without a command produces no log line at all.
  d->handleIssueComment(issueComment(1, "just talking about claude"));
  EXPECT_TRUE(logs().empty());
  // The fourth argument is the comment author. An exact match against the bot name is ignored with
  // a log line, while a differently cased name goes through and is assigned.
  d->handleIssueComment(issueComment(1, "/claude do it", "ovrandt/zerav", "forgejo-actions"));
  EXPECT_EQ(logs(), std::vector<std::string>{"dispatcher: ignoring issue_comment from bot user \"forgejo-actions\""});
  d->handleIssueComment(issueComment(1, "/claude do it", "ovrandt/zerav", "Forgejo-Actions"));  // case-sensitive
  EXPECT_EQ(s1.wakeups().size(), 1u);
}

TEST_F(RoutingTest, FollowUpGoesToStickySlotAndFallsBackToQueueWhenItIsDown) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  auto d = make({s1.config(), s2.config()});
  // A bare "/claude" is forwarded with the placeholder intent checked below.
  d->handleIssueComment(issueComment(7, "/claude"));
  const Timestamp firstAt = slot(d->slotsSnapshot(), "slot-1").assignedAt;

  d->handleIssueComment(issueComment(7, "/claude also the docs"));
  ASSERT_EQ(s1.wakeups().size(), 2u);
  EXPECT_EQ(json::getString(parsed(s1.wakeups()[0]), "intent"), "(no specific instructions)");
  EXPECT_EQ(json::getString(parsed(s1.wakeups()[1]), "intent"), "also the docs");
  EXPECT_TRUE(s2.wakeups().empty());
  // A follow-up reuses the sticky slot without resetting its assignment time.
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").assignedAt, firstAt);
  EXPECT_TRUE(hasLog("dispatcher: routed follow-up for issue=7 repo=ovrandt/zerav to existing slot=slot-1"));
  EXPECT_EQ(commenter->posted().back().body, "**slot-1** received your follow-up: also the docs");

  // The sticky slot stops answering: the follow-up is queued, not given to slot-2.
  s1.peer().on("POST", "/wakeup", 500, "busy\n");
  d->handleIssueComment(issueComment(7, "/claude third"));
  // The second failed follow-up finds issue 7 already queued and only replaces its intent. The
  // four posts are therefore: picked up, follow-up, queued, and queue update.
  d->handleIssueComment(issueComment(7, "/claude fourth"));
  EXPECT_TRUE(s2.wakeups().empty());
  // The logged slot error has the trailing newline of the "busy\n" body trimmed.
  EXPECT_TRUE(hasLog("dispatcher: sticky slot slot-1 unreachable, falling back to queue: slot returned HTTP 500: busy"));
  EXPECT_TRUE(hasLog("dispatcher: queued issue=7 repo=ovrandt/zerav (queue len=1)"));
  EXPECT_TRUE(hasLog("dispatcher: updated queued intent for issue=7 repo=ovrandt/zerav"));
  auto q = d->queueSnapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].intent, "fourth");
  auto posted = commenter->posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[2].body, kQueuedText);
  EXPECT_EQ(posted[3].body, "Your request is already queued \u2014 updated the intent to: fourth");
}

TEST_F(RoutingTest, PullRequestOwnerIsPreferredAndLosesItsOpenedPR) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  auto d = make({s1.config(), s2.config()});
  http::ServerResponse res;
  // slot-2 is recorded as the opener of PR 12, so a comment on issue 12 counts as a follow-up on
  // that pull request.
  d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", R"({"slot":"slot-2","pr":12})"), res);
  ASSERT_EQ(res.status, 200);

  // The PR owner slot-2 is preferred over slot-1, which comes first in config order and is also
  // free.
  d->handleIssueComment(issueComment(12, "/claude address the review"));
  EXPECT_TRUE(s1.wakeups().empty());
  ASSERT_EQ(s2.wakeups().size(), 1u);
  const SlotState& owner = slot(d->slotsSnapshot(), "slot-2");
  EXPECT_EQ(owner.status, "busy");
  EXPECT_EQ(owner.assignedIssue, 12);
  // Taking the PR's follow-up clears the owner's openedPR record.
  EXPECT_EQ(owner.openedPR, 0);
  EXPECT_TRUE(hasLog("dispatcher: routed PR follow-up for issue=12 repo=ovrandt/zerav to PR-owner slot=slot-2"));
  EXPECT_EQ(commenter->posted().back().body, kPicked + "slot-2** \u2014 I'll get started on: address the review");
}

TEST_F(RoutingTest, FailedPullRequestOwnerFallsBackToOtherCandidates) {
  FakeSlot s1("slot-1", "slot-x");  // owner of PR 12, but it reports a foreign identity
  FakeSlot s2("slot-2");
  FakeSlot s3("slot-3");
  // slot-3 is bound to room "!room-3" and is used below only for an event from that room.
  auto d = make({s1.config(), s2.config(), s3.config("", "!room-3")});
  http::ServerResponse res;
  d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":12})"), res);

  // No room: any free slot except the failed owner.
  d->handleIssueComment(issueComment(12, "/claude go"));
  EXPECT_TRUE(hasLog("dispatcher: PR-owner slot slot-1 identity check failed: identity mismatch: expected "
                     "\"slot-1\", got \"slot-x\""));
  EXPECT_TRUE(hasLog("dispatcher: assigned issue=12 repo=ovrandt/zerav to slot=slot-2"));
  EXPECT_TRUE(s1.wakeups().empty());
  // The failed owner was never assigned, so its openedPR record stays at 12.
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").openedPR, 12);  // the owner keeps its record

  // With a room: the bound slot after the failed owner.
  d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":13})"), res);
  WakeupEvent e = issueComment(13, "/claude go");
  e.matrixRoomID = "!room-3";
  d->handleIssueComment(e);
  EXPECT_TRUE(hasLog("dispatcher: assigned issue=13 repo=ovrandt/zerav to slot=slot-3"));

  // Nothing else free: queued, with the queued acknowledgement.
  d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":14})"), res);
  s1.peer().on("GET", "/healthz", 200, "");  // identity now passes ...
  s1.peer().on("POST", "/wakeup", 503, "down");  // ... but delivery fails
  d->handleIssueComment(issueComment(14, "/claude go"));
  EXPECT_TRUE(hasLog("dispatcher: PR-owner slot slot-1 unreachable: slot returned HTTP 503: down"));
  EXPECT_TRUE(hasLog("dispatcher: queued issue=14 repo=ovrandt/zerav (queue len=1)"));
  EXPECT_EQ(commenter->posted().back(), (PostedComment{"ovrandt/zerav", 14, kQueuedText}));
  // A failed delivery does not leave the owner busy.
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-1").status, "free");
}

TEST_F(RoutingTest, BoundRoomSlotIsChosenAndItsFailureQueues) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  DeadPort dead;
  // slot-3 is bound to "!c" but listens on a dead port.
  auto d = make({s1.config(), s2.config("", "!b:example.com"), {"slot-3", dead.url(), "", "!c:example.com"}});

  WakeupEvent e = issueComment(5, "/claude hi");
  e.matrixRoomID = "!b:example.com";
  // The event's room selects slot-2 even though slot-1 is earlier and free.
  d->handleIssueComment(e);
  EXPECT_TRUE(s1.wakeups().empty());
  EXPECT_EQ(s2.wakeups().size(), 1u);
  EXPECT_EQ(slot(d->slotsSnapshot(), "slot-2").assignedIssue, 5);

  WakeupEvent f = issueComment(6, "/claude hi");
  f.matrixRoomID = "!c:example.com";
  // When the bound slot fails, the request is queued instead of being given to the free slot-1,
  // and the queued item keeps the whole event, room included.
  d->handleIssueComment(f);
  EXPECT_TRUE(logStartingWith("dispatcher: bound-room slot slot-3 identity check failed: healthz unreachable: ") !=
              "");
  EXPECT_TRUE(s1.wakeups().empty());  // not handed to the other free slot
  ASSERT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_EQ(d->queueSnapshot()[0].evt, f);
}

TEST_F(RoutingTest, QueueKeepsPlaceOnUpdateAndRejectsWhenFull) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  // Issue 100 occupies the only slot, so every later request queues. After this the commenter
  // fails, which is logged but does not stop queueing.
  d->handleIssueComment(issueComment(100, "/claude busy work"));
  commenter->failWith("forge down");

  d->handleIssueComment(issueComment(1, "/claude first"));
  d->handleIssueComment(issueComment(2, "/claude second"));
  // Re-requesting issue 1 keeps its place at the head and replaces both its intent and its stored
  // comment.
  d->handleIssueComment(issueComment(1, "/claude third"));
  auto q = d->queueSnapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 1);
  EXPECT_EQ(q[0].intent, "third");
  EXPECT_EQ(q[0].evt.comment, "/claude third");
  EXPECT_EQ(q[1].evt.issue, 2);
  EXPECT_TRUE(hasLog("dispatcher: queued issue=2 repo=ovrandt/zerav (queue len=2)"));
  EXPECT_TRUE(hasLog("dispatcher: post queued-ack comment failed: forge down"));
  EXPECT_TRUE(hasLog("dispatcher: post queue-update-ack comment failed: forge down"));
  // The fake commenter records a post even when it is set to fail, so the last attempted body can
  // be checked.
  EXPECT_EQ(commenter->posted().back().body, "Your request is already queued \u2014 updated the intent to: third");

  // Issues 3 to 20 add 18 items to the 2 already queued, reaching the 20-item limit.
  for (int i = 3; i <= 20; ++i) d->handleIssueComment(issueComment(i, "/claude more"));
  ASSERT_EQ(d->queueSnapshot().size(), 20u);
  d->handleIssueComment(issueComment(21, "/claude one too many"));
  EXPECT_EQ(d->queueSnapshot().size(), 20u);
  EXPECT_TRUE(hasLog("dispatcher: queue full (20 items), rejected issue=21 repo=ovrandt/zerav"));
  EXPECT_TRUE(hasLog("dispatcher: post queue-full-ack comment failed: forge down"));
  EXPECT_EQ(commenter->posted().back(),
            (PostedComment{"ovrandt/zerav", 21, "The request queue is full (20 items). Please retry later."}));

  // A full queue still accepts updates to an item already in it; issue 20 is the last item, at
  // index 19.
  d->handleIssueComment(issueComment(20, "/claude still accepted"));
  EXPECT_EQ(d->queueSnapshot()[19].intent, "still accepted");
  EXPECT_TRUE(hasLog("dispatcher: updated queued intent for issue=20 repo=ovrandt/zerav"));
  // The same issue number in another repository is another request.
  d->handleIssueComment(issueComment(20, "/claude other repo", "ovrandt/other"));
  EXPECT_TRUE(hasLog("dispatcher: queue full (20 items), rejected issue=20 repo=ovrandt/other"));
}

TEST_F(RoutingTest, EmptyRepositoryIsRoutedWithoutComment) {
  FakeSlot s1("slot-1");
  auto d = make({s1.config()});
  // An empty repo is still assigned and queued, but no comment is posted, as no issue can be
  // addressed.
  d->handleIssueComment(issueComment(3, "/claude x", ""));
  d->handleIssueComment(issueComment(4, "/claude y", ""));
  EXPECT_TRUE(hasLog("dispatcher: assigned issue=3 repo= to slot=slot-1"));
  EXPECT_TRUE(hasLog("dispatcher: queued issue=4 repo= (queue len=1)"));
  EXPECT_TRUE(commenter->posted().empty());
}

TEST_F(RoutingTest, SlotCommentersPostUnderTheSlotsOwnToken) {
  zerav::testing::FakeHttpPeer forge;
  // The fake forge accepts comment posts on issues 8 and 9 and records each request with its
  // headers.
  forge.on("POST", "/api/v1/repos/ovrandt/zerav/issues/8/comments", 201, "{}");
  forge.on("POST", "/api/v1/repos/ovrandt/zerav/issues/9/comments", 201, "{}");
  auto shared =
      std::make_shared<HTTPCommenter>(forge.url(), "dispatcher-token", std::make_shared<const http::Client>(3s));
  FakeSlot s1("slot-1");
  // The slot's config token makes comments about that slot's own work go out under its token,
  // while the shared commenter keeps the dispatcher token.
  auto d = make({s1.config("slot-1-token")}, "", "", shared);

  d->handleIssueComment(issueComment(8, "/claude a"));  // assigned: slot's token
  d->handleIssueComment(issueComment(8, "/claude b"));  // follow-up: slot's token
  d->handleIssueComment(issueComment(9, "/claude c"));  // queued: shared token
  d->handleIssueComment(issueComment(9, "/claude stop"));  // stop ack: shared token
  // The requests arrive in the order of the four comments above, which the index checks rely on.
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token slot-1-token");
  EXPECT_EQ(reqs[1].header("Authorization"), "token slot-1-token");
  EXPECT_EQ(reqs[2].header("Authorization"), "token dispatcher-token");
  EXPECT_EQ(reqs[3].header("Authorization"), "token dispatcher-token");
  EXPECT_EQ(reqs[3].body, R"({"body":"Stopping work on this issue."})");
  // The slot's token is also forwarded to the slot in its dispatch payload as forgejo_token.
  EXPECT_EQ(json::getString(parsed(s1.wakeups()[0]), "forgejo_token"), "slot-1-token");
}

TEST_F(RoutingTest, HTTPCommenterRequestAndErrors) {
  zerav::testing::FakeHttpPeer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/3/comments", 201, "{\"id\":1}");
  forge.on("POST", "/api/v1/repos/o/r/issues/4/comments", 403, "  forbidden\n");
  HTTPCommenter c(forge.url(), "T0K", std::make_shared<const http::Client>(3s));

  ASSERT_TRUE(c.PostComment("o/r", 3, "a <b> & \"c\"").ok());
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token T0K");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"body":"a \u003cb\u003e \u0026 \"c\""})");

  Status st = c.PostComment("o/r", 4, "x");
  ASSERT_FALSE(st.ok());
  // The error names the HTTP status and the response body with its surrounding whitespace trimmed.
  EXPECT_EQ(st.error().message, "Forgejo returned HTTP 403: forbidden");

  DeadPort dead;
  HTTPCommenter down(dead.url(), "T", std::make_shared<const http::Client>(3s));
  // A refused connection is reported as a failed status, not thrown.
  EXPECT_FALSE(down.PostComment("o/r", 1, "x").ok());
}

// ---- stop and release ----

TEST_F(RoutingTest, StopFreesOnlyTheMatchingSlotAndDrains) {
  // Issue 7 of the main repo goes to slot-1, issue 7 of "other/repo" goes to slot-2, and issue 8
  // is queued.
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  auto d = make({s1.config(), s2.config()});
  d->handleIssueComment(issueComment(7, "/claude a"));
  d->handleIssueComment(issueComment(7, "/claude b", "other/repo"));
  d->handleIssueComment(issueComment(8, "/claude queued"));
  http::ServerResponse res;
  // slot-1 also records PR 30; the stop below clears the slot's assignment.
  d->HandleSlotOpenedPR(request("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":30})"), res);

  // "Stop" in any case is a stop command, and it targets only the slot whose repo and issue both
  // match.
  d->handleIssueComment(issueComment(7, "/claude Stop"));
  ASSERT_EQ(s1.wakeups().size(), 2u);
  // The stop wakeup carries only the event name, the issue and the repo.
  EXPECT_EQ(s1.wakeups()[1], R"({"event":"stop","issue":7,"repo":"ovrandt/zerav"})");
  EXPECT_EQ(s2.wakeups().size(), 1u);  // the other repository's issue 7 is untouched
  EXPECT_TRUE(hasLog("dispatcher: slot slot-1 marked free after stop"));
  EXPECT_EQ(commenter->posted().back(), (PostedComment{"ovrandt/zerav", 7, "Stopping work on this issue."}));

  // The stop started a drain that hands the queued issue 8 to slot-1.
  d.reset();  // joins the drain the stop started
  // The drain runs on its own thread, so its effects are checked only after the dispatcher's
  // destruction has waited for it.
  ASSERT_EQ(s1.wakeups().size(), 3u);
  EXPECT_EQ(json::getInt(parsed(s1.wakeups()[2]), "issue"), 8);
  EXPECT_TRUE(hasLog("dispatcher: queue drain: assigned issue=8 repo=ovrandt/zerav to slot=slot-1"));
}

TEST_F(RoutingTest, StopWithoutBusySlotAndPullRequestClosedWithFailingListener) {
  DeadPort dead;
  FakeSlot s1("slot-1");
  // The only slot is unreachable and was never assigned, so the stop finds no busy slot but is
  // still acknowledged.
  auto d = make({{"slot-d", dead.url(), "", ""}});
  d->handleIssueComment(issueComment(9, "/claude cancel"));
  EXPECT_TRUE(hasLog("dispatcher: no busy slot found for stop: repo=ovrandt/zerav issue=9"));
  EXPECT_EQ(commenter->posted().size(), 1u);  // acknowledged all the same

  // slot-1 restored busy with PR 12 (which it also opened); then its listener fails.
  zerav::testing::TempDir dir;
  // slot-1 is seeded busy on issue 12 with a fixed assigned_at and as the opener of PR 12.
  dir.write("state.json", R"({"slots":{"slot-1":{"status":"busy","assigned_issue":12,"assigned_repo":"ovrandt/zerav","assigned_at":"2026-01-02T03:04:05Z","opened_pr":12}}})");
  auto d2 = make({s1.config()}, dir.file("state.json"));
  // load() checks slot-1's identity, which passes against the fake, so the busy state is restored.
  d2->load();
  ASSERT_EQ(slot(d2->slotsSnapshot(), "slot-1").status, "busy");
  s1.peer().on("POST", "/wakeup", 500, "gone");
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "ovrandt/zerav";
  closed.issue = 12;
  closed.status = "merged";
  // A closed pull request stops the slot assigned to that number, as the log line says.
  d2->handlePullRequestClosed(closed);
  EXPECT_TRUE(hasLog("dispatcher: PR#12 merged in repo=ovrandt/zerav \u2014 stopping any assigned slot"));
  EXPECT_TRUE(hasLog("dispatcher: stop signal to slot slot-1 failed: slot returned HTTP 500: gone"));
  // The slot is freed, with its issue and PR cleared, even though the stop signal failed.
  const SlotState& s = slot(d2->slotsSnapshot(), "slot-1");
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.assignedAt.rfc3339(), "2026-01-02T03:04:05Z");  // a stop keeps the assignment time
}

}  // namespace
}  // namespace zerav::dispatcher
