/*
 * Checks the wakeup event formats. renderWakeupText turns a JSON event body into the text an agent
 * reads, and formatStreamJSONMessage wraps that text as one newline-ended user message.
 * buildDispatchPayload and the other builders produce JSON with sorted keys, while
 * encodeWakeupEvent and decodeWakeupEvent round-trip the record with strict member types.
 */
#include "frame/wakeup_event.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(WakeupEventTest, RenderWakeupText) {
  // Known event names get their own header; any other string event, matched case-sensitively,
  // gives [Wakeup event: NAME] plus the raw body, and a body that is not an object or lacks a
  // string event gives an empty name. A matrix_room_id adds a trailing room line.
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"event":"dispatch","intent":"fix the flaky test"})", "[Dispatch] fix the flaky test"},
      {R"({"event":"dispatch","intent":"hi","matrix_room_id":"!r:x"})", "[Dispatch] hi\nMatrix room: !r:x"},
      {R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})",
       "[CI notification] CI on branch \"main\": failure"},
      {R"({"event":"action_run","title":"CI","branch":"a\"b","status":"success","run_url":"http://r/1"})",
       "[CI notification] CI on branch \"a\\\"b\": success\nhttp://r/1"},
      {R"({"event":"issue_comment","user":"ann","comment":"/claude go"})", "[Issue comment from ann]\n/claude go"},
      {R"({"event":"matrix_message","user":"@a:x","comment":"yo","matrix_room_id":"!r:x"})",
       "[Matrix message from @a:x]\nyo\nMatrix room: !r:x"},
      {R"({"event":"pull_request_closed","status":"merged","title":"Fix"})", "[PR merged] Fix"},
      {R"({"event":"stop","repo":"o/r","issue":4})",
       "[Wakeup event: stop]\n{\"event\":\"stop\",\"repo\":\"o/r\",\"issue\":4}"},
      {"not json at all", "[Wakeup event: ]\nnot json at all"},
      {R"({"event":42,"intent":"x"})", "[Wakeup event: ]\n{\"event\":42,\"intent\":\"x\"}"},
      {R"(["dispatch"])", "[Wakeup event: ]\n[\"dispatch\"]"},
      {R"({"event":"Dispatch"})", "[Wakeup event: Dispatch]\n{\"event\":\"Dispatch\"}"},
  };
  // In the CI case the branch is quoted with its inner quote escaped, and run_url becomes a line
  // of its own.
  for (const auto& c : cases) EXPECT_EQ(renderWakeupText(c.body), c.text) << c.body;
}

TEST(WakeupEventTest, StreamJSONLineEscapesMarkup) {
  EXPECT_EQ(formatStreamJSONMessage(R"({"event":"dispatch","intent":"<b>bold</b> & more"})"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
            "\"[Dispatch] \\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 more\"}}\n");
  EXPECT_EQ(formatStreamJSONMessage(R"({"event":"issue_comment","user":"u","comment":"a\nb"})"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[Issue comment from u]\\na\\nb\"}}\n");
}

TEST(WakeupEventTest, DispatchPayloadKeys) {
  DispatchPayloadInput in;
  in.repo = "o/r";
  in.issue = 42;
  in.title = "T";
  in.user = "ann";
  in.intent = "fix";
  in.dispatcherURL = "http://10.0.0.1:18081";
  // Keys come out in alphabetical order and issue stays a number; unset optional inputs leave
  // their keys out.
  EXPECT_EQ(buildDispatchPayload(in),
            R"({"dispatcher_url":"http://10.0.0.1:18081","event":"dispatch","intent":"fix","issue":42,)"
            R"("repo":"o/r","title":"T","user":"ann"})");

  // A slot default room without an event room: room but no matrix_source; the bot token rides along.
  in.slotForgejoToken = "tok";
  // With only the slot room set, matrix_room_id takes it but matrix_source is absent.
  in.slotMatrixRoomID = "!slot:x";
  in.matrixBotToken = "bot";
  EXPECT_EQ(buildDispatchPayload(in),
            R"({"dispatcher_url":"http://10.0.0.1:18081","event":"dispatch","forgejo_token":"tok","intent":"fix",)"
            R"("issue":42,"matrix_bot_token":"bot","matrix_room_id":"!slot:x","repo":"o/r","title":"T","user":"ann"})");

  // The event's own room wins and marks the source.
  in.eventMatrixRoomID = "!ev:x";
  // An empty bot token removes matrix_bot_token; the event room replaces the slot room and adds
  // matrix_source.
  in.matrixBotToken = "";
  EXPECT_EQ(buildDispatchPayload(in),
            R"({"dispatcher_url":"http://10.0.0.1:18081","event":"dispatch","forgejo_token":"tok","intent":"fix",)"
            R"("issue":42,"matrix_room_id":"!ev:x","matrix_source":true,"repo":"o/r","title":"T","user":"ann"})");

  EXPECT_EQ(buildStopMessage("o/r", 7), R"({"event":"stop","issue":7,"repo":"o/r"})");
  EXPECT_EQ(buildMatrixMessageEvent("!r:x", "@u:x", "hi <there>"),
            R"({"comment":"hi \u003cthere\u003e","event":"matrix_message","matrix_room_id":"!r:x",)"
            R"("matrix_source":true,"user":"@u:x"})");
}

TEST(WakeupEventTest, RecordRoundTripAndStrictTypes) {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = 42;
  e.user = "ann";
  e.comment = "/claude fix";
  e.matrixSource = true;
  const std::string enc = encodeWakeupEvent(e);
  // Unlike the builders, the encoder writes keys in field order, not sorted.
  EXPECT_EQ(enc, R"({"event":"issue_comment","repo":"o/r","issue":42,"user":"ann","comment":"/claude fix","matrix_source":true})");
  auto back = decodeWakeupEvent(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);

  // event and repo are written even when empty; a zero issue, empty strings and false are left
  // out.
  EXPECT_EQ(encodeWakeupEvent(WakeupEvent{}), R"({"event":"","repo":""})");
  // Unknown members and nulls are ignored on decode, but a string or fractional issue, a
  // non-boolean matrix_source, a non-object top level or broken JSON fails.
  EXPECT_TRUE(decodeWakeupEvent(R"({"event":"x","unknown":[1,2],"title":null})").ok());
  EXPECT_FALSE(decodeWakeupEvent(R"({"event":"x","issue":"42"})").ok());
  EXPECT_FALSE(decodeWakeupEvent(R"({"issue":4.5})").ok());
  EXPECT_FALSE(decodeWakeupEvent(R"({"matrix_source":"yes"})").ok());
  EXPECT_FALSE(decodeWakeupEvent(R"([1])").ok());
  EXPECT_FALSE(decodeWakeupEvent("{").ok());
}

}  // namespace
}  // namespace zerav
