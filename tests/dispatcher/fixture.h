// Shared pieces of the dispatcher tests: fake slot listeners, a recording
// forge commenter, and a fixture that collects the dispatcher's log lines.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "platform/json.h"
#include "support/fake_http.h"

namespace zerav::dispatcher::testutil {

using namespace std::chrono_literals;

// A slot listener on 127.0.0.1 that reports `reported` as its identity and
// takes every delivery.
class FakeSlot {
 public:
  // An empty reported name means the slot reports its own name. /healthz returns it in a JSON
  // "slot" field, and /wakeup accepts every body with 200.
  explicit FakeSlot(std::string name, std::string reported = "") : name_(std::move(name)) {
    if (reported.empty()) reported = name_;
    peer_.on("GET", "/healthz", 200, "{\"slot\":\"" + reported + "\"}");
    peer_.on("POST", "/wakeup", 200, "");
  }
  const std::string& name() const { return name_; }
  std::string url() const { return peer_.url(); }
  zerav::testing::FakeHttpPeer& peer() { return peer_; }
  // Fields go in SlotConfig's brace order: name, URL, token, room.
  SlotConfig config(std::string token = "", std::string room = "") const { return {name_, url(), token, room}; }

  // Bodies of the POST /wakeup requests received so far.
  std::vector<std::string> wakeups() const {
    // Requests are kept in the order the peer recorded them, so index 1 is the second delivery.
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) {
      if (r.method == "POST" && r.path == "/wakeup") out.push_back(r.body);
    }
    return out;
  }
  // Every request to /healthz is counted, whatever its method.
  size_t healthzCount() const {
    size_t n = 0;
    for (const auto& r : peer_.requests()) n += (r.path == "/healthz");
    return n;
  }

 private:
  std::string name_;
  zerav::testing::FakeHttpPeer peer_;
};

// A loopback port that is bound but never listens: connecting to it is refused.
// The socket is held so no one else can take the port while the test runs.
class DeadPort {
 public:
  // The socket is bound to an ephemeral loopback port but listen() is never called, so connections
  // to it are refused. If socket() or bind() fails, port_ stays 0.
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "cannot bind a loopback socket";
      return;
    }
    // getsockname() reads back the port the system picked for port 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct PostedComment {
  std::string repo;
  int64_t issue = 0;
  std::string body;
  bool operator==(const PostedComment&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PostedComment& c) {
  return os << c.repo << "#" << c.issue << ": " << c.body;
}

class RecordingCommenter : public ForgejoCommenter {
 public:
  // Every comment is recorded, including failing ones. After failWith() is given a non-empty
  // message, each later post returns that error.
  Status PostComment(const std::string& repo, int64_t issue, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    posted_.push_back({repo, issue, body});
    if (failWith_.empty()) return okStatus();
    return Error(failWith_);
  }
  std::vector<PostedComment> posted() const {
    std::lock_guard<std::mutex> g(mu_);
    return posted_;
  }
  void failWith(std::string msg) {
    std::lock_guard<std::mutex> g(mu_);
    failWith_ = std::move(msg);
  }

 private:
  mutable std::mutex mu_;
  std::vector<PostedComment> posted_;
  std::string failWith_;
};

// The title is derived from the number: issueComment(5, ...) gives "Issue 5".
inline WakeupEvent issueComment(int64_t issue, std::string text, std::string repo = "ovrandt/zerav",
                                std::string user = "alice") {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = std::move(repo);
  e.issue = issue;
  e.title = "Issue " + std::to_string(issue);
  e.user = std::move(user);
  e.comment = std::move(text);
  return e;
}

// The event has no repo or issue; it is marked as coming from a room instead.
inline WakeupEvent matrixEvent(std::string room, std::string comment, std::string user = "@bob:example.com") {
  WakeupEvent e;
  e.event = "matrix_message";
  e.user = std::move(user);
  e.comment = std::move(comment);
  e.matrixRoomID = std::move(room);
  e.matrixSource = true;
  return e;
}

// A parse failure is recorded and a default Value is returned, so later lookups still have
// something to compare.
inline json::Value parsed(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v ? *v : json::Value();
}

inline http::ServerRequest request(std::string method, std::string path, std::string body = "") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

class DispatcherTest : public ::testing::Test {
 protected:
  static constexpr const char* kSelfURL = "http://10.0.0.5:18081";

  // Each dispatcher shares kSelfURL and an unroutable ".invalid" relay host. It uses the fixture's
  // recording commenter unless c is given.
  std::unique_ptr<Dispatcher> make(std::vector<SlotConfig> slots, std::string stateFile = "",
                                   std::string botToken = "", std::shared_ptr<ForgejoCommenter> c = nullptr) {
    auto d = Dispatcher::NewDispatcher("ovrandt/zerav", kSelfURL, "http://relay.invalid", std::move(botToken),
                                       std::move(slots), c ? c : commenter, std::move(stateFile));
    // Appends happen under logMu_ because the dispatcher may log from request and drain threads at
    // once.
    d->setLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> g(logMu_);
      logLines_.push_back(line);
    });
    // The 3-second timeout keeps deliveries to unreachable slots short.
    d->setSlotClientTimeout(3s);
    return d;
  }

  std::vector<std::string> logs() const {
    std::lock_guard<std::mutex> g(logMu_);
    return logLines_;
  }
  bool hasLog(const std::string& line) const {
    for (const auto& l : logs()) {
      if (l == line) return true;
    }
    return false;
  }
  // The first line starting with prefix, or "".
  std::string logStartingWith(const std::string& prefix) const {
    // rfind with position 0 tests whether the line starts with prefix.
    for (const auto& l : logs()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  void clearLogs() {
    std::lock_guard<std::mutex> g(logMu_);
    logLines_.clear();
  }

  // A copy of the named slot's state (callers pass temporary snapshots).
  static SlotState slot(const std::vector<SlotState>& all, const std::string& name) {
    // A missing name records a failure and returns a default SlotState.
    for (const auto& s : all) {
      if (s.config.name == name) return s;
    }
    ADD_FAILURE() << "no slot " << name;
    return SlotState{};
  }

  // The pointer is shared, so a test can read posted comments while the dispatcher still holds it.
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();

 private:
  mutable std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace zerav::dispatcher::testutil
