/*
 * Unit tests for the agent's pending-event queue, its JSON array output, filter-list parsing and
 * the integer scanner, each checked against literal expected values. The queue test passes in a
 * clock it can set, so the interval rule can be stepped through exactly.
 */
#include <gtest/gtest.h>

#include "agent/notify.h"
#include "agent/pending_queue.h"
#include "agent/wakeup.h"

namespace zerav::agent {
namespace {

using namespace std::chrono_literals;

TEST(PendingQueueTest, TenMinuteRule) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  // The clock lambda reads t by reference, so each `t +=` below moves the queue's notion of now.
  PendingQueue q(10min, [&t] { return t; });
  q.enqueue("a");
  q.enqueue("b");
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.drain().empty());
  t += 10min;  // exactly ten minutes after the last drain: still kept out
  q.enqueue("c");
  t += 1s;
  q.enqueue("d");
  t += 30min;
  q.enqueue("e");
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"d", "e"}));
  t += 9min;
  q.enqueue("f");
  EXPECT_TRUE(q.drain().empty());
}

TEST(PendingQueueTest, ArrayKeepsEveryBodyValid) {
  EXPECT_EQ(pendingArray({}), "[]\n");
  EXPECT_EQ(pendingArray({"{ \"b\" : 1.50 , \"a\":[1, 2] }", "not json", "", "{\"x\":\"<&>\"}"}),
            "[{\"b\":1.50,\"a\":[1,2]},\"not json\",\"\",{\"x\":\"\\u003c\\u0026\\u003e\"}]\n");
}

TEST(ListenerTest, FilterLists) {
  // Items are trimmed, and empty and duplicate items are dropped. The set comes back sorted.
  EXPECT_EQ(parseFilterList("dispatch, action_run ,,dispatch"), (std::set<std::string>{"action_run", "dispatch"}));
  EXPECT_TRUE(parseFilterList(" , ").empty());
  EXPECT_TRUE(parseFilterList("").empty());
}

TEST(NotifyTest, ScanIntegerReadsLikeAScanner) {
  struct Case {
    const char* in;
    std::optional<int64_t> v;
  } cases[] = {{"180", 180},  {"  42", 42},   {"+7", 7},        {"-3", -3},     {"0x1F", 31},
               {"0o17", 15},  {"0b101", 5},   {"017", 15},      {"12abc", 12},  {"0", 0},
               {"x12", std::nullopt},         {"", std::nullopt}, {"-", std::nullopt},
               {"0x", std::nullopt},          {"99999999999999999999", std::nullopt}};
  // The cases cover 0x, 0o and 0b prefixes, a leading 0 read as octal, digits followed by other
  // text, and overflow giving nullopt.
  for (const auto& c : cases) EXPECT_EQ(scanInteger(c.in), c.v) << c.in;
}

}  // namespace
}  // namespace zerav::agent
