// Many callers at once: routed requests, slot reports, listings, Matrix
// messages and drains. Meant to run clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "dispatcher/fixture.h"
#include "support/tempdir.h"

namespace zerav::dispatcher {
namespace {

using namespace testutil;

using DispatcherConcurrencyTest = DispatcherTest;

// Threads use the live HTTP routes and the dispatcher's direct calls at the same time. The checks
// afterwards assert only facts that hold for any interleaving.
TEST_F(DispatcherConcurrencyTest, EverythingAtOnce) {
  FakeSlot s1("slot-1");
  FakeSlot s2("slot-2");
  FakeSlot s3("slot-3");
  FakeSlot s4("slot-4", "slot-x");  // always fails its identity check
  zerav::testing::TempDir dir;
  // slot-1 has both a token and a room, and slot-2 has only a room, so token and room handling
  // race too.
  auto d = make({s1.config("t1", "!r1"), s2.config("", "!r2"), s3.config(), s4.config()}, dir.file("state.json"));
  d->setRoomBoundMatrix(false);

  http::Server server;
  d->Router(server);
  ASSERT_TRUE(server.listen("127.0.0.1", 0).ok());
  std::thread serving([&] { (void)server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const http::Client client(std::chrono::seconds(30));

  std::atomic<int> failures{0};
  // Only transport errors and 5xx answers count as failures. A 4xx answer, such as a PR report for
  // a slot with no assignment, is an expected outcome.
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = client.post(base + path, body, "application/json");
    if (!r || r->status >= 500) failures++;
  };

  std::vector<std::thread> workers;
  // Each worker is seeded with its own index, so runs repeat. It sends 25 comments spread over
  // issues 1 to 30, and about one in eight says "stop".
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < 25; ++i) {
        int issue = 1 + rng() % 30;
        const char* verb = (rng() % 8 == 0) ? "stop" : "work";
        post("/wakeup", R"({"event":"issue_comment","repo":"o/r","issue":)" + std::to_string(issue) +
                            R"(,"user":"u","comment":"/claude )" + verb + "\"}");
      }
    });
  }
  // The reports pick slots 1 to 4 at random, including slot-4, which never holds an assignment.
  workers.emplace_back([&] {
    std::mt19937 rng(99);
    for (int i = 0; i < 30; ++i) {
      post("/slot/free", R"({"slot":"slot-)" + std::to_string(1 + rng() % 4) + "\"}");
      post("/slot/opened-pr", R"({"slot":"slot-)" + std::to_string(1 + rng() % 4) + R"(","pr":)" +
                                  std::to_string(1 + rng() % 30) + "}");
    }
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      auto a = client.get(base + "/slots");
      auto b = client.get(base + "/queue");
      if (!a || a->status != 200 || !b || b->status != 200) failures++;
    }
  });
  workers.emplace_back([&] {
    // Odd messages go to slot-1's room "!r1" and even ones to "!r9", a room no slot has.
    for (int i = 0; i < 20; ++i) d->onMatrixMessage(i % 2 ? "!r1" : "!r9", "@u:x", "!claude m" + std::to_string(i));
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // Drains started directly race with the drains that /slot/free starts.
      d->startDrain();
      post("/broadcast", R"({"message":"hi"})");
    }
  });
  for (auto& t : workers) t.join();
  // The server closes only after every worker has joined, so no post fails because the server went
  // away.
  server.close();
  serving.join();

  EXPECT_EQ(failures.load(), 0);
  auto slots = d->slotsSnapshot();
  // No slot may stay reserved once every caller has returned.
  for (const auto& s : slots) EXPECT_FALSE(s.reserved) << s.config.name;
  EXPECT_EQ(slot(slots, "slot-4").status, "free");  // never passed a check
  // slot-4 only ever receives the ten broadcasts.
  EXPECT_EQ(s4.wakeups().size(), 10u);               // broadcasts only
  EXPECT_LE(d->queueSnapshot().size(), 20u);
  EXPECT_FALSE(logStartingWith("dispatcher: assigned issue=").empty());
  EXPECT_FALSE(logStartingWith("dispatcher: slot slot-").empty());

  // Once the drains are done, a save writes exactly the current state.
  d->joinDrains();
  // The file may have been written by any earlier save. After the drains are joined, a fresh save
  // must match stateJSON() byte for byte.
  EXPECT_TRUE(json::parse(dir.read("state.json")).ok());
  d->save();
  EXPECT_EQ(dir.read("state.json"), d->stateJSON());
}

}  // namespace
}  // namespace zerav::dispatcher
