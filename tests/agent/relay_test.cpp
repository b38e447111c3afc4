/*
 * Tests the relay registration client. It checks the JSON encoding of AgentRegistration and
 * relayCall against a FakeHttpPeer. It also checks LAN IPv4 selection from a given interface list,
 * and that RegistrationRefresher keeps re-posting and stops on destruction.
 */
#include "agent/relay.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace zerav {
namespace {

TEST(RelayTest, RegistrationBodyInFieldOrder) {
  EXPECT_EQ(encodeAgentRegistration({"o/r", 144, "", "http://h/wakeup"}),
            R"({"repo":"o/r","issue":144,"url":"http://h/wakeup"})");
  EXPECT_EQ(encodeAgentRegistration({"o/r", 0, "feat/x", "u"}), R"({"repo":"o/r","branch":"feat/x","url":"u"})");
  EXPECT_EQ(encodeAgentRegistration({"o/r", 7, "b", "u"}), R"({"repo":"o/r","issue":7,"branch":"b","url":"u"})");
  EXPECT_EQ(encodeAgentRegistration({"o/r", 0, "", "u&<>"}), R"({"repo":"o/r","url":"u\u0026\u003c\u003e"})");
}

TEST(RelayTest, RelayCallSuccessAndFailure) {
  testing::FakeHttpPeer relay;
  relay.on("POST", "/register", 201, "created");
  relay.on("DELETE", "/register", 409, "already gone\n");
  // From the encodings above, the fields are given as repo, issue, branch and url.
  AgentRegistration reg{"o/r", 0, "", "http://10.0.0.2:19999/wakeup"};
  EXPECT_TRUE(relayCall("POST", relay.url() + "/register", reg).ok());
  Status st = relayCall("DELETE", relay.url() + "/register", reg);
  ASSERT_FALSE(st.ok());
  // The error carries the status code and the raw body, with its trailing newline kept.
  EXPECT_EQ(st.error().message, "relay returned HTTP 409: already gone\n");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"repo":"o/r","url":"http://10.0.0.2:19999/wakeup"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[1].method, "DELETE");
}

TEST(RelayTest, LanIPChoice) {
  // Fields are given as name, up, loopback, addresses, and a per-address loopback flag for each
  // entry in addrs.
  auto v4 = [](std::string name, bool up, bool loop, std::vector<std::string> addrs,
               std::vector<bool> addrLoop) { return NetInterface{name, up, loop, addrs, addrLoop}; };
  // Only a loopback interface and a down Wi-Fi interface: nothing qualifies.
  auto none = lanIPFrom({v4("lo", true, true, {"127.0.0.1"}, {true}), v4("wlan0", false, false, {"192.168.1.5"}, {false})});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no non-loopback IPv4 address found");

  // IPv6-only addresses are skipped; the first qualifying address wins, in the system's order.
  auto ip = lanIPFrom({v4("lo", true, true, {"127.0.0.1"}, {true}),
                       v4("eth0", true, false, {"", "10.1.2.3", "10.9.9.9"}, {false, false, false}),
                       v4("eth1", true, false, {"172.16.0.1"}, {false})});
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, "10.1.2.3");

  // The interface itself is not loopback, yet its first address is flagged as one. The per-address
  // flag alone skips 127.0.0.2.
  auto skipLoopAddr = lanIPFrom({v4("dummy0", true, false, {"127.0.0.2", "10.0.0.8"}, {true, false})});
  ASSERT_TRUE(skipLoopAddr.ok());
  EXPECT_EQ(*skipLoopAddr, "10.0.0.8");
}

TEST(RelayTest, RefresherResendsAndStopsPromptly) {
  testing::FakeHttpPeer relay;
  relay.on("POST", "/register", 200, "");
  std::mutex mu;
  std::vector<bool> outcomes;
  {
    // The callback runs once per attempt on the refresher's own thread, so outcomes is guarded by
    // mu. The last argument is the 20 ms resend interval.
    RegistrationRefresher r(relay.url() + "/register", {"o/r", 0, "", "u"},
                            [&](const Status& st) {
                              std::lock_guard<std::mutex> l(mu);
                              outcomes.push_back(st.ok());
                            },
                            std::chrono::milliseconds(20));
    ASSERT_TRUE(relay.waitForRequests(3, std::chrono::seconds(10)));
  }  // destruction stops and joins
  // After destruction, 60 ms (three intervals) pass with no new request.
  const size_t sent = relay.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(relay.requests().size(), sent);
  std::lock_guard<std::mutex> l(mu);
  // At least two attempts must have reported back, and every one of them as success.
  ASSERT_GE(outcomes.size(), 2u);
  for (bool ok : outcomes) EXPECT_TRUE(ok);
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"o/r","url":"u"})");
}

}  // namespace
}  // namespace zerav
