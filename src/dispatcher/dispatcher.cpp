// The Dispatcher object: construction, slot delivery, the queue drain and the
// state file.
#include "dispatcher/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace zerav::dispatcher {

namespace {

// The default timeout of the client used for slot health checks and wakeup posts;
// setSlotClientTimeout replaces that client.
constexpr auto kSlotTimeout = std::chrono::seconds(5);

// ---- strict decoding of the state file, the way Go decodes into structs ----

Error typeError(const json::Value& v, std::string_view field, std::string_view goType) {
  // Builds an error in Go's unmarshal wording, filling in the JSON type name, the field path and
  // the Go type.
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", json::typeName(v), field,
                           goType));
}

// Absent or null leaves out untouched; any other non-string fails with a typed error that names
// the field.
Status readString(const json::Value& obj, const char* key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (!it->is_string()) return typeError(*it, field, "string");
  out = it->get<std::string>();
  return okStatus();
}

// Same as readString but for integers; values above INT64_MAX fail rather than wrap.
Status readInt(const json::Value& obj, const char* key, std::string_view field, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (!it->is_number_integer()) return typeError(*it, field, "int");
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return typeError(*it, field, "int");
  out = it->get<int64_t>();
  return okStatus();
}

// One slot's saved state; the slot configuration itself is never read from the file.
struct PersistedSlot {
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Timestamp assignedAt;
  int64_t openedPR = 0;
};

// Slots are kept as pairs in file order, so load can walk them and report names it does not know.
struct FileState {
  std::vector<std::pair<std::string, PersistedSlot>> slots;
  std::vector<QueuedWork> queue;
};

// A null entry decodes to all defaults, including an empty status, so load does not treat it as
// busy.
Result<PersistedSlot> decodePersistedSlot(const json::Value& v) {
  PersistedSlot p;
  if (v.is_null()) return p;
  if (!v.is_object()) return typeError(v, "dispatcherState.slots", "main.persistedSlot");
  if (auto st = readString(v, "status", "persistedSlot.slots.status", p.status); !st) return st.error();
  if (auto st = readInt(v, "assigned_issue", "persistedSlot.slots.assigned_issue", p.assignedIssue); !st) {
    return st.error();
  }
  if (auto st = readString(v, "assigned_repo", "persistedSlot.slots.assigned_repo", p.assignedRepo); !st) {
    return st.error();
  }
  // assigned_at must be a string that Timestamp::parse accepts; a parse failure fails the whole
  // file.
  if (auto it = v.find("assigned_at"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return typeError(*it, "persistedSlot.slots.assigned_at", "time.Time");
    auto t = Timestamp::parse(it->get<std::string>());
    if (!t) return t.error();
    p.assignedAt = *t;
  }
  if (auto st = readInt(v, "opened_pr", "persistedSlot.slots.opened_pr", p.openedPR); !st) return st.error();
  return p;
}

// An entry without "evt" keeps a default event. A bad evt or a non-string intent fails the whole
// decode.
Result<QueuedWork> decodeQueuedWork(const json::Value& v) {
  QueuedWork w;
  if (v.is_null()) return w;
  if (!v.is_object()) return typeError(v, "dispatcherState.queue", "main.queuedWork");
  if (auto it = v.find("evt"); it != v.end()) {
    auto evt = wakeupEventFromJSON(*it);
    if (!evt) return evt.error();
    w.evt = std::move(*evt);
  }
  if (auto st = readString(v, "intent", "queuedWork.queue.intent", w.intent); !st) return st.error();
  return w;
}

// Any error anywhere rejects the whole file, and load then leaves the freshly configured state
// unchanged. A top-level null gives an empty state.
Result<FileState> decodeState(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  FileState fs;
  if (v->is_null()) return fs;
  if (!v->is_object()) {
    return Error("json: cannot unmarshal " + json::typeName(*v) + " into Go value of type main.dispatcherState");
  }
  if (auto it = v->find("slots"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return typeError(*it, "dispatcherState.slots", "map[string]main.persistedSlot");
    for (auto s = it->begin(); s != it->end(); ++s) {
      auto p = decodePersistedSlot(s.value());
      if (!p) return p.error();
      fs.slots.emplace_back(s.key(), std::move(*p));
    }
  }
  if (auto it = v->find("queue"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return typeError(*it, "dispatcherState.queue", "[]main.queuedWork");
    for (const auto& item : *it) {
      auto w = decodeQueuedWork(item);
      if (!w) return w.error();
      fs.queue.push_back(std::move(*w));
    }
  }
  return fs;
}

// Unset times are written as the fixed zero-time text.
std::string timeText(const Timestamp& t) { return t.isZero() ? zeroTimeRFC3339() : t.rfc3339Nano(); }

// Uses the same omission rules as the /slots listing, without the Config object.
json::Ordered persistedSlotJSON(const SlotState& s) {
  json::Ordered o = json::Ordered::object();
  o["status"] = s.status;
  if (s.assignedIssue != 0) o["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) o["assigned_repo"] = s.assignedRepo;
  o["assigned_at"] = timeText(s.assignedAt);
  if (s.openedPR != 0) o["opened_pr"] = s.openedPR;
  return o;
}

// The pointers point into the caller's vector, so they are valid only while that copy lives;
// stateJSON uses them to write slots sorted by name.
std::vector<const SlotState*> sortedByName(const std::vector<SlotState>& slots) {
  std::vector<const SlotState*> out;
  for (const auto& s : slots) out.push_back(&s);
  std::sort(out.begin(), out.end(),
            [](const SlotState* a, const SlotState* b) { return a->config.name < b->config.name; });
  return out;
}

}  // namespace

// Shared by the /queue listing and the state file.
json::Ordered queuedWorkToJSON(const QueuedWork& w) {
  json::Ordered o = json::Ordered::object();
  o["evt"] = wakeupEventToJSON(w.evt);
  o["intent"] = w.intent;
  return o;
}

// ---- construction ----

std::unique_ptr<Dispatcher> Dispatcher::NewDispatcher(std::string repo, std::string selfURL, std::string relayURL,
                                                      std::string matrixBotToken, std::vector<SlotConfig> slots,
                                                      std::shared_ptr<ForgejoCommenter> commenter,
                                                      std::string stateFile) {
  std::unique_ptr<Dispatcher> d(new Dispatcher());
  d->repo_ = std::move(repo);
  d->selfURL_ = std::move(selfURL);
  d->relayURL_ = std::move(relayURL);
  d->matrixBotToken_ = std::move(matrixBotToken);
  d->commenter_ = std::move(commenter);
  // A 5 second client for slot traffic unless setSlotClientTimeout replaces it.
  d->slotClient_ = std::make_shared<const http::Client>(kSlotTimeout);
  d->stateFile_ = std::move(stateFile);

  // Per-slot commenters only make sense over the forge's REST API.
  auto* rest = dynamic_cast<HTTPCommenter*>(d->commenter_.get());
  for (auto& cfg : slots) {
    SlotState fresh;
    fresh.config = cfg;
    auto it = std::find_if(d->slots_.begin(), d->slots_.end(),
                           [&](const SlotState& s) { return s.config.name == cfg.name; });
    // With configs a, b, a, the second a's state replaces the first in place, giving [a, b].
    if (it != d->slots_.end()) {
      *it = std::move(fresh);  // a repeated name keeps its first place
    } else {
      d->slots_.push_back(std::move(fresh));
    }
    if (!cfg.token.empty() && rest != nullptr) {
      d->slotCommenters_[cfg.name] = std::make_shared<HTTPCommenter>(rest->baseURL(), cfg.token, rest->client());
    }
  }
  return d;
}

// Marks the dispatcher as closing and joins every drain thread, so no drain outlives the object
// and later startDrain calls do nothing.
Dispatcher::~Dispatcher() { reapDrains(true); }

void Dispatcher::setRoomBoundMatrix(bool bound) { roomBoundMatrix_ = bound; }

void Dispatcher::setLogger(std::function<void(const std::string&)> logger) { logger_ = std::move(logger); }

void Dispatcher::setSlotClientTimeout(std::chrono::milliseconds timeout) {
  slotClient_ = std::make_shared<const http::Client>(timeout);
}

// Falls back to the standard logger when no logger was set.
void Dispatcher::logf(const std::string& line) const {
  if (logger_) {
    logger_(line);
  } else {
    log::standard().print(line);
  }
}

// A linear search by name; the callers here hold mu_ while they look up the slot and write through
// the pointer.
SlotState* Dispatcher::findSlot(const std::string& name) {
  for (auto& s : slots_) {
    if (s.config.name == name) return &s;
  }
  return nullptr;
}

// A slot's own token-backed commenter wins; otherwise the shared commenter is used, which may be
// null.
ForgejoCommenter* Dispatcher::commenterFor(const std::string& slotName) const {
  if (auto it = slotCommenters_.find(slotName); it != slotCommenters_.end()) return it->second.get();
  return commenter_.get();
}

void Dispatcher::comment(ForgejoCommenter* c, const WakeupEvent& evt, const std::string& body,
                         const char* failLine) const {
  // With no repo or no commenter, nothing is posted. A failed post is only logged, with failLine
  // as its prefix.
  if (evt.repo.empty() || c == nullptr) return;
  if (auto st = c->PostComment(evt.repo, evt.issue, body); !st) logf(failLine + st.error().message);
}

// ---- slot delivery ----

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const WakeupEvent& evt) const {
  // Combines the event, the dispatcher's URL and bot token with the target slot's forge token and
  // room. An unknown slotName leaves those two fields empty.
  DispatchPayloadInput in;
  in.repo = evt.repo;
  in.issue = evt.issue;
  in.title = evt.title;
  in.user = evt.user;
  in.intent = intent;
  in.dispatcherURL = selfURL_;
  in.eventMatrixRoomID = evt.matrixRoomID;
  in.matrixBotToken = matrixBotToken_;
  // Configurations never change after construction, so reading them needs no lock.
  for (const auto& s : slots_) {
    if (s.config.name == slotName) {
      in.slotForgejoToken = s.config.token;
      in.slotMatrixRoomID = s.config.matrixRoomID;
      break;
    }
  }
  return buildDispatchPayload(in);
}

// Fails only on a transport error, a non-200 status, or a non-empty "slot" string that differs
// from the configured name.
Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  auto resp = slotClient()->get(slot.url + "/healthz");
  if (!resp) return wrap("healthz unreachable", resp.error());
  if (resp->status != 200) {
    return Error(fmt::format("healthz returned {}", resp->status), ErrorKind::HttpStatus, resp->status);
  }
  // A listener that does not say who it is, is taken at its word.
  auto v = json::parse(resp->body);
  if (!v || !v->is_object()) return okStatus();
  auto it = v->find("slot");
  if (it == v->end() || !it->is_string()) return okStatus();
  const std::string reported = it->get<std::string>();
  if (reported.empty() || reported == slot.name) return okStatus();
  return Error(fmt::format("identity mismatch: expected {}, got {}", goQuote(slot.name), goQuote(reported)));
}

// Any status below 300 is success; the error message carries the trimmed response body.
Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& msg) const {
  auto resp = slotClient()->post(slot.url + "/wakeup", msg, "application/json");
  if (!resp) return resp.error();
  if (resp->status < 300) return okStatus();
  return Error(fmt::format("slot returned HTTP {}: {}", resp->status, trimSpace(resp->body)), ErrorKind::HttpStatus,
               resp->status);
}

// ---- queue drain ----

void Dispatcher::tryDrainQueue() {
  // Handles at most one item per call: the queue head goes to the first free slot in configuration
  // order. The slot is reserved and the item removed under mu_, then the identity check and the
  // post run unlocked. On success the slot turns busy, the state is saved and an acknowledgement
  // is posted.
  std::unique_lock<std::mutex> lock(mu_);
  if (queue_.empty()) return;
  SlotState* slot = nullptr;
  for (auto& s : slots_) {
    if (s.isFree()) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return;
  // Reserve the slot so that neither routing nor another drain picks it while
  // we talk to it without the lock.
  slot->reserved = true;
  QueuedWork item = std::move(queue_.front());
  queue_.erase(queue_.begin());
  const SlotConfig cfg = slot->config;
  lock.unlock();

  // For example, head X is r#5, and while posting, a new request Y for r#5 is queued at the tail.
  // putBack then moves Y to the head and drops X.
  auto putBack = [&] {
    std::lock_guard<std::mutex> g(mu_);
    slot->reserved = false;
    // A request for the same issue queued meanwhile supersedes this one, as an
    // in-place update would have; it takes the head position.
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedWork& w) {
      return w.evt.repo == item.evt.repo && w.evt.issue == item.evt.issue;
    });
    if (same != queue_.end()) {
      QueuedWork newer = std::move(*same);
      queue_.erase(same);
      queue_.insert(queue_.begin(), std::move(newer));
    } else {
      queue_.insert(queue_.begin(), std::move(item));
    }
  };

  // On failure only the reservation is cleared; the slot's status and assignment stay as they
  // were.
  if (auto st = verifySlotIdentity(cfg); !st) {
    logf(fmt::format("dispatcher: queue drain: slot {} identity check failed: {}", cfg.name, st.error().message));
    putBack();
    return;
  }
  if (auto st = postToSlot(cfg, dispatchMsg(item.intent, cfg.name, item.evt)); !st) {
    logf(fmt::format("dispatcher: queue drain: slot {} unreachable: {}", cfg.name, st.error().message));
    putBack();
    return;
  }

  // The reservation is cleared and the assignment set under mu_ in one step. save runs after
  // unlocking because stateJSON locks mu_ itself, and a std::mutex cannot be locked twice by the
  // same thread.
  lock.lock();
  slot->reserved = false;
  slot->status = "busy";
  slot->assignedIssue = item.evt.issue;
  slot->assignedRepo = item.evt.repo;
  slot->assignedAt = Timestamp::now().toLocal();
  lock.unlock();
  save();

  logf(fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.evt.issue, item.evt.repo,
                   cfg.name));
  // Uses the slot's own commenter when its config has a token.
  comment(commenterFor(cfg.name), item.evt,
          fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", cfg.name, item.intent),
          "dispatcher: post queue-drain ack failed: ");
}

// Each call starts one thread that runs tryDrainQueue. Finished threads from earlier calls are
// joined and removed first, so drains_ does not grow without bound. Once closing_ is set, nothing
// new starts.
void Dispatcher::startDrain() {
  std::lock_guard<std::mutex> g(drainsMu_);
  if (closing_) return;
  // Reap the drains that have finished.
  for (auto it = drains_.begin(); it != drains_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = drains_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // done is shared, so the thread can flag completion without touching drains_ or its mutex.
  drains_.push_back(Drain{std::thread([this, done] {
                            tryDrainQueue();
                            done->store(true);
                          }),
                          done});
}

void Dispatcher::joinDrains() { reapDrains(false); }

// Swaps the list out under drainsMu_ and joins outside it, so startDrain is not blocked during the
// joins. With closing false, drains started after the swap are not waited for.
void Dispatcher::reapDrains(bool closing) {
  std::list<Drain> running;
  {
    std::lock_guard<std::mutex> g(drainsMu_);
    if (closing) closing_ = true;
    running.swap(drains_);
  }
  for (auto& d : running) d.thread.join();
}

// ---- snapshots ----

std::vector<SlotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return slots_;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_;
}

// ---- the state file ----

std::string Dispatcher::stateJSON() const {
  std::vector<SlotState> slots;
  std::vector<QueuedWork> queue;
  {
    std::lock_guard<std::mutex> g(mu_);
    slots = slots_;
    queue = queue_;
  }
  json::Ordered slotsObj = json::Ordered::object();
  for (const SlotState* s : sortedByName(slots)) slotsObj[s->config.name] = persistedSlotJSON(*s);
  json::Ordered root = json::Ordered::object();
  root["slots"] = std::move(slotsObj);
  if (queue.empty()) {
    root["queue"] = nullptr;
  } else {
    json::Ordered arr = json::Ordered::array();
    for (const auto& w : queue) arr.push_back(queuedWorkToJSON(w));
    root["queue"] = std::move(arr);
  }
  return json::encodeIndent(root, "  ");
}

// Returns at once when there is no state file. The snapshot is taken while holding saveMu_, so of
// two concurrent saves the one that writes last also took the later snapshot.
void Dispatcher::save() {
  if (stateFile_.empty()) return;
  std::lock_guard<std::mutex> g(saveMu_);
  const std::string data = stateJSON();
  // A unique temporary file beside the state file, synced and renamed over it.
  if (auto st = fs::writeFileAtomic(stateFile_, data, 0644); !st) {
    const std::string& msg = st.error().message;
    // Errors are classed only by whether the message begins with "rename "; they are logged, never
    // returned.
    if (msg.rfind("rename ", 0) == 0) {
      logf("dispatcher: save: rename failed: " + msg);
    } else {
      logf("dispatcher: save: write failed: " + msg);
    }
  }
}

// A missing file is silent. Only configured slot names are restored, and openedPR is restored for
// each of them. A slot saved as busy is restored only if its identity check passes; mu_ is
// released around each check, which can take up to the slot timeout.
void Dispatcher::load() {
  if (stateFile_.empty()) return;
  auto data = fs::readFile(stateFile_);
  if (!data) {
    if (!data.error().is(ErrorKind::NotFound)) logf("dispatcher: load: read failed: " + data.error().message);
    return;
  }
  auto file = decodeState(*data);
  if (!file) {
    logf("dispatcher: load: unmarshal failed: " + file.error().message);
    return;
  }

  std::unique_lock<std::mutex> lock(mu_);
  for (const auto& [name, ps] : file->slots) {
    SlotState* slot = findSlot(name);
    if (slot == nullptr) {
      logf("dispatcher: load: ignoring state for unknown slot " + goQuote(name));
      continue;
    }
    slot->openedPR = ps.openedPR;
    if (ps.status != "busy") continue;
    const SlotConfig cfg = slot->config;
    lock.unlock();
    Status st = verifySlotIdentity(cfg);
    lock.lock();
    if (!st) {
      logf(fmt::format("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) \u2014 marking free",
                       name, ps.assignedIssue, st.error().message));
      continue;
    }
    slot->status = "busy";
    slot->assignedIssue = ps.assignedIssue;
    slot->assignedRepo = ps.assignedRepo;
    slot->assignedAt = ps.assignedAt;
    logf(fmt::format("dispatcher: load: restored slot {} busy (issue={} repo={})", name, ps.assignedIssue,
                     ps.assignedRepo));
  }
  // Saved items are appended after anything already queued; no drain is started here.
  if (!file->queue.empty()) {
    for (auto& w : file->queue) queue_.push_back(std::move(w));
    logf(fmt::format("dispatcher: load: restored {} queued items", file->queue.size()));
  }
}

}  // namespace zerav::dispatcher
