/*
 * Checks how the slot name and port are derived from a path, from a hostname, where only a
 * kube-slot-N label counts, and from ZERAV_SLOT, which wins over both.
 */
#include "frame/slot.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(SlotTest, FromPath) {
  // A zerav-slot-N path gets port 19998 + N, so slot 3 gives 20001 and slot 007 gives 20005, while
  // kube-slot-N always gets 19999. The last matching component wins, text after the digits stays
  // in the name, and N of 0 or no digits fails.
  struct Case {
    const char* path;
    const char* name;  // nullptr: no slot
    int64_t port;
  } cases[] = {
      {"/home/u/zerav-slot-3/tools/app", "zerav-slot-3", 20001},
      {"/home/u/zerav-slot-1", "zerav-slot-1", 19999},
      {"/home/u/zerav-slot-3-old", "zerav-slot-3-old", 20001},
      {"/work/zerav-slot-2/sub/zerav-slot-5", "zerav-slot-5", 20003},
      {"/srv/kube-slot-9/x", "kube-slot-9", 19999},
      {"/home/u/zerav-slot-007/", "zerav-slot-007", 20005},
      {"/home/u/zerav-slot-0/x", nullptr, 0},
      {"/home/u/zerav-slot-x", nullptr, 0},
      {"/home/u/zerav-slot-", nullptr, 0},
      {"relative/zerav-slot-4/dir", "zerav-slot-4", 20002},
      {"/a/zerav-slot-70000", "zerav-slot-70000", 89998},  // no upper bound on the port
      {"/", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = slotInfoFromPath(c.path);
    if (c.name == nullptr) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message,
                std::string("not inside a zerav-slot-N or kube-slot-N worktree (current path: ") + c.path + ")");
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->name, c.name) << c.path;
      EXPECT_EQ(r->port, c.port) << c.path;
    }
  }
}

// A dot-separated label must start with kube-slot- and a non-zero number; leading zeros and
// trailing letters are dropped from the name, and a zero label is passed over for a later one.
TEST(SlotTest, FromHostname) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"kube-slot-4.agents.svc", "kube-slot-4"},
      {"kube-slot-07", "kube-slot-7"},
      {"pod.kube-slot-12abc.svc", "kube-slot-12"},
      {"kube-slot-0.x.kube-slot-3", "kube-slot-3"},
      {"my-kube-slot-4", nullptr},
      {"kube-slot-0", nullptr},
      {"workstation", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = slotInfoFromHostnameStr(c.host);
    if (c.name == nullptr) {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().message, std::string("hostname \"") + c.host + "\" contains no kube-slot-N component");
    } else {
      ASSERT_TRUE(r.ok()) << c.host;
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->port, 19999);
    }
  }
}

// The variable is unset before the checks so a failed assertion cannot leak it into later tests;
// the slot gets port 19999 whatever its N.
TEST(SlotTest, EnvironmentVariableWinsWithPodPort) {
  ::setenv("ZERAV_SLOT", "zerav-slot-3", 1);
  auto r = currentSlotInfo();
  ::unsetenv("ZERAV_SLOT");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "zerav-slot-3");
  EXPECT_EQ(r->port, 19999);
}

}  // namespace
}  // namespace zerav
