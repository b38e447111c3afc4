// The dispatcher: routes /claude requests from the forge and from Matrix to a
// fixed set of agent slots, queues what finds no free slot, and remembers its
// slot table and queue in a small JSON state file.
//
// Lock order: saveMu_ before mu_. mu_ guards the slot table and the queue and is
// never held while saving. Routing (dispatchIssue, stopSlotForIssue,
// dispatchMatrixBound) holds mu_ across its identity checks and deliveries, so
// routing decisions are serialised; load() and the queue drain release it
// around their network calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatcher/commenter.h"
#include "frame/wakeup_event.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace zerav::dispatcher {

struct SlotConfig {
  std::string name;          // the slot table key and the identity its listener reports
  std::string url;           // listener base URL; "/healthz" and "/wakeup" are appended as is
  std::string token;         // the slot's own forge token; may be empty
  std::string matrixRoomID;  // the slot's default Matrix room; may be empty
};

// The live state of one slot.
struct SlotState {
  SlotConfig config;
  std::string status = "free";  // "free" or "busy"
  int64_t assignedIssue = 0;    // 0 for none and for Matrix work
  std::string assignedRepo;     // empty for none and for Matrix work
  Timestamp assignedAt;         // zero time when never set or cleared
  int64_t openedPR = 0;         // last pull request the slot reported as opened
  // Held by a queue drain between choosing the slot and marking it busy. Never
  // persisted or listed; a reserved slot counts as not free.
  bool reserved = false;

  bool isFree() const { return status == "free" && !reserved; }
};

// One request waiting for a free slot.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;
};

inline constexpr size_t kMaxQueue = 20;
inline constexpr size_t kMaxWakeupBody = 65536;
inline constexpr const char* kDefaultIntent = "(no specific instructions)";

// The result of looking for "/claude" in a comment.
struct ClaudeCommand {
  std::string intent;  // instruction text after "/claude", first line only; may be empty
  bool stop = false;   // the instruction was "stop" or "cancel"
  bool found = false;  // the comment holds "/claude" at all
};
ClaudeCommand parseClaudeCommand(std::string_view comment);

// {"evt":{...},"intent":"..."}
json::Ordered queuedWorkToJSON(const QueuedWork& w);

class Dispatcher {
 public:
  // Slots in the given order (a repeated name replaces the earlier one's config
  // in place); per-slot HTTPCommenters for slots with a token when `commenter`
  // is an HTTPCommenter.
  static std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL, std::string relayURL,
                                                   std::string matrixBotToken, std::vector<SlotConfig> slots,
                                                   std::shared_ptr<ForgejoCommenter> commenter,
                                                   std::string stateFile);
  ~Dispatcher();  // joins every background drain it started
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Configuration; set before serving.
  void setRoomBoundMatrix(bool bound);
  // Receives each log line without time stamp ("dispatcher: ..."). Default: log::standard().print.
  void setLogger(std::function<void(const std::string&)> logger);
  void setSlotClientTimeout(std::chrono::milliseconds timeout);  // default 5 s

  // Persistence.
  void load();  // restores the state file; busy slots are re-checked
  void save();

  // Queue drain: one item per run.
  void startDrain();     // tryDrainQueue as a background task owned by the Dispatcher
  void tryDrainQueue();  // one drain, synchronously
  void joinDrains();     // waits for every background drain started so far

  // The Matrix sync loop's message callback ("!claude ...").
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body);

  // Registers /wakeup, /slot/free, /slot/opened-pr, /slots, /queue, /broadcast, /healthz.
  void Router(http::Server& server);

  // Handlers.
  void HandleWakeup(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlotFree(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlotOpenedPR(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleSlots(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleQueue(const http::ServerRequest& req, http::ServerResponse& res);
  void HandleBroadcast(const http::ServerRequest& req, http::ServerResponse& res);

  // Internal operations, public for tests and the benchmark.
  void handleIssueComment(const WakeupEvent& evt);
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);
  void handlePullRequestClosed(const WakeupEvent& evt);
  void stopSlotForIssue(const std::string& repo, int64_t issue);
  void handleMatrixMessage(const WakeupEvent& evt);
  bool isRoomBound(const std::string& room);
  void dispatchMatrixBound(const std::string& intent, const WakeupEvent& evt);
  // The dispatch payload for slotName; the slot's configuration never changes,
  // so no lock is needed.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName, const WakeupEvent& evt) const;
  // Take no lock: one HTTP request each.
  Status verifySlotIdentity(const SlotConfig& slot) const;
  Status postToSlot(const SlotConfig& slot, const std::string& msg) const;

  // Snapshots for tests and listings.
  std::vector<SlotState> slotsSnapshot() const;  // configured order
  std::vector<QueuedWork> queueSnapshot() const;
  // The state-file text for the current state (what save() writes).
  std::string stateJSON() const;

 private:
  Dispatcher() = default;

  void logf(const std::string& line) const;
  SlotState* findSlot(const std::string& name);  // mu_ held
  ForgejoCommenter* commenterFor(const std::string& slotName) const;
  void comment(ForgejoCommenter* c, const WakeupEvent& evt, const std::string& body, const char* failLine) const;
  std::shared_ptr<const http::Client> slotClient() const { return slotClient_; }
  void reapDrains(bool closing);

  std::string repo_;
  std::string selfURL_;
  std::string relayURL_;
  std::string matrixBotToken_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;  // fixed after construction
  std::shared_ptr<const http::Client> slotClient_;
  std::string stateFile_;
  bool roomBoundMatrix_ = false;
  std::function<void(const std::string&)> logger_;

  mutable std::mutex mu_;  // guards slots_ (every field of every slot) and queue_
  std::mutex saveMu_;      // serialises whole saves
  std::vector<SlotState> slots_;  // configured order; the set of names never changes
  std::vector<QueuedWork> queue_;  // oldest first

  // Background drains, joined in the destructor.
  struct Drain {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex drainsMu_;
  bool closing_ = false;  // under drainsMu_: no new drains once the destructor runs
  std::list<Drain> drains_;
};

}  // namespace zerav::dispatcher
