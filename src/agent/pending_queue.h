// The events kept for collection through /pending.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerav::agent {

class PendingQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PendingQueue(std::chrono::nanoseconds ttl = std::chrono::minutes(10),
                        Clock now = [] { return std::chrono::steady_clock::now(); })
      : ttl_(ttl), now_(std::move(now)) {}

  // Keeps the body unless a drain happened within the last ttl: a session
  // that collects regularly gets its events through WAKEUP lines instead.
  void enqueue(std::string body);
  // Takes every queued body, oldest first, and notes the time.
  std::vector<std::string> drain();

 private:
  std::mutex mu_;  // guards events_ and lastDrain_
  std::vector<std::string> events_;
  std::optional<std::chrono::steady_clock::time_point> lastDrain_;
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
};

// The /pending answer: a JSON array of the bodies and a line feed. Valid bodies
// are re-written compactly (key order and number text kept); a body that is not
// JSON becomes a JSON string of its text, so the answer stays valid and nothing
// queued is lost.
std::string pendingArray(const std::vector<std::string>& bodies);

}  // namespace zerav::agent
