/*
 * Enqueue and drain share one mutex. Each drain stamps its time, and enqueue drops bodies until
 * ttl has passed since that stamp.
 */
#include "agent/pending_queue.h"

#include "platform/json.h"

namespace zerav::agent {

void PendingQueue::enqueue(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Before the first drain every body is kept; with a 10-minute ttl, a body that arrives exactly
  // 10 minutes after the last drain is still dropped.
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return;
  events_.push_back(std::move(body));
}

std::vector<std::string> PendingQueue::drain() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(events_);
  lastDrain_ = now_();
  return out;
}

std::string pendingArray(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (size_t i = 0; i < bodies.size(); i++) {
    if (i > 0) out += ',';
    auto c = json::compact(bodies[i]);
    out += c ? *c : json::quoteString(bodies[i]);
  }
  out += "]\n";
  return out;
}

}  // namespace zerav::agent
