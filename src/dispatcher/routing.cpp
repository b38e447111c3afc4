// Routing: forge comments, stops and Matrix messages to slots or the queue.
#include <fmt/format.h>

#include <algorithm>

#include "dispatcher/dispatcher.h"
#include "frame/tree.h"
#include "platform/quote.h"

namespace zerav::dispatcher {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result that dispatchIssue picks while holding mu_ and then acts on after releasing it: save,
// log line and acknowledgement comment.
enum class Outcome { FollowUp, PRFollowUp, Assigned, Queued, Updated, Full };

// Leaves openedPR untouched. Callers that route a pull-request follow-up clear it themselves.
void markAssigned(SlotState& s, const WakeupEvent& evt) {
  s.status = "busy";
  s.assignedIssue = evt.issue;
  s.assignedRepo = evt.repo;
  s.assignedAt = Timestamp::now().toLocal();
}

}  // namespace

// Finds "/claude" case-insensitively anywhere in the comment. asciiLower keeps the length, so the
// index found in the lowered copy also points into the original, and the intent keeps its original
// case. Only the first line after the command counts, so "x /CLAUDE Stop\nthanks" gives found and
// stop, with intent "Stop".
ClaudeCommand parseClaudeCommand(std::string_view comment) {
  ClaudeCommand cmd;
  const size_t at = asciiLower(comment).find("/claude");
  if (at == std::string::npos) return cmd;
  cmd.found = true;
  // 7 is the length of "/claude". The rest is trimmed before and after the cut to the first line.
  std::string text = trimSpace(comment.substr(at + 7));
  if (size_t nl = text.find('\n'); nl != std::string::npos) text = trimSpace(text.substr(0, nl));
  const std::string lower = asciiLower(text);
  cmd.stop = lower == "stop" || lower == "cancel";
  cmd.intent = std::move(text);
  return cmd;
}

// Listed bot authors are dropped before parsing. A comment without "/claude" does nothing. A stop
// is acknowledged only through the shared commenter, and only when one exists. An empty
// instruction is routed with kDefaultIntent.
void Dispatcher::handleIssueComment(const WakeupEvent& evt) {
  if (processValues().ignoredCommentAuthors.count(evt.user) != 0) {
    logf("dispatcher: ignoring issue_comment from bot user " + goQuote(evt.user));
    return;
  }
  ClaudeCommand cmd = parseClaudeCommand(evt.comment);
  if (!cmd.found) return;
  if (cmd.stop) {
    stopSlotForIssue(evt.repo, evt.issue);
    if (commenter_) {
      if (auto st = commenter_->PostComment(evt.repo, evt.issue, "Stopping work on this issue."); !st) {
        logf("dispatcher: post stop-ack comment failed: " + st.error().message);
      }
    }
    return;
  }
  dispatchIssue(cmd.intent.empty() ? kDefaultIntent : cmd.intent, evt);
}

// Candidates are tried in a fixed order: the slot already busy on this repo and issue, then the
// free slot that opened this pull request, then the free slot bound to the event's Matrix room,
// then any free slot that passes its identity check, and last the queue. mu_ stays held across
// every identity check and post, so two requests can never claim the same slot.
void Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt) {
  Outcome outcome = Outcome::Full;
  std::string slotName;
  size_t queueLen = 0;

  std::unique_lock<std::mutex> lock(mu_);
  bool delivered = false;

  // 1. The slot already working on this issue.
  SlotState* sticky = nullptr;
  for (auto& s : slots_) {
    if (s.status == "busy" && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue) {
      sticky = &s;
      break;
    }
  }

  // When the sticky slot's post fails, no other slot is tried. The else branch is skipped, so the
  // request goes straight to the queue.
  if (sticky != nullptr) {
    if (auto st = postToSlot(sticky->config, dispatchMsg(intent, sticky->config.name, evt)); st) {
      outcome = Outcome::FollowUp;
      slotName = sticky->config.name;
      delivered = true;
    } else {
      logf(fmt::format("dispatcher: sticky slot {} unreachable, falling back to queue: {}", sticky->config.name,
                       st.error().message));
    }
  } else {
    // 2. The free slot that opened this pull request. When it fails, the request
    // goes on to the other candidates as if it had no owner.
    SlotState* failedOwner = nullptr;
    // Issue 0 is skipped because openedPR is 0 for a slot that has opened nothing, so every free
    // slot would match.
    if (evt.issue != 0) {
      for (auto& s : slots_) {
        // Only the first free slot whose openedPR matches is tried, because of the break. On
        // failure it is remembered so that steps 3 and 4 pass it over.
        if (s.isFree() && s.openedPR == evt.issue) {
          if (auto st = verifySlotIdentity(s.config); !st) {
            logf(fmt::format("dispatcher: PR-owner slot {} identity check failed: {}", s.config.name,
                             st.error().message));
            failedOwner = &s;
          } else if (auto st2 = postToSlot(s.config, dispatchMsg(intent, s.config.name, evt)); !st2) {
            logf(fmt::format("dispatcher: PR-owner slot {} unreachable: {}", s.config.name, st2.error().message));
            failedOwner = &s;
          } else {
            markAssigned(s, evt);
            // Cleared after a successful handoff, so a later comment on the same pull request
            // finds the slot through the sticky check instead.
            s.openedPR = 0;
            outcome = Outcome::PRFollowUp;
            slotName = s.config.name;
            delivered = true;
          }
          break;
        }
      }
    }

    if (!delivered) {
      // 3. The free slot bound to the request's Matrix room.
      SlotState* bound = nullptr;
      if (!evt.matrixRoomID.empty()) {
        for (auto& s : slots_) {
          if (&s != failedOwner && s.isFree() && s.config.matrixRoomID == evt.matrixRoomID) {
            bound = &s;
            break;
          }
        }
      }
      // When a bound slot exists but fails its check or post, step 4 is not tried, because it sits
      // in the else branch. The request goes to the queue.
      if (bound != nullptr) {
        if (auto st = verifySlotIdentity(bound->config); !st) {
          logf(fmt::format("dispatcher: bound-room slot {} identity check failed: {}", bound->config.name,
                           st.error().message));
        } else if (auto st2 = postToSlot(bound->config, dispatchMsg(intent, bound->config.name, evt)); !st2) {
          logf(fmt::format("dispatcher: bound-room slot {} unreachable: {}", bound->config.name,
                           st2.error().message));
        } else {
          markAssigned(*bound, evt);
          outcome = Outcome::Assigned;
          slotName = bound->config.name;
          delivered = true;
        }
      } else {
        // 4. Any free slot that proves to be itself.
        for (auto& s : slots_) {
          if (&s == failedOwner || !s.isFree()) continue;
          if (auto st = verifySlotIdentity(s.config); !st) {
            logf(fmt::format("dispatcher: slot {} identity check failed: {}", s.config.name, st.error().message));
            continue;
          }
          if (auto st = postToSlot(s.config, dispatchMsg(intent, s.config.name, evt)); !st) {
            logf(fmt::format("dispatcher: slot {} unreachable: {}", s.config.name, st.error().message));
            continue;
          }
          markAssigned(s, evt);
          outcome = Outcome::Assigned;
          slotName = s.config.name;
          delivered = true;
          break;
        }
      }
    }
  }

  // 5. The queue.
  if (!delivered) {
    // At most one queued entry exists per repo and issue. A repeat replaces that entry's event and
    // intent in place, keeps its position and does not grow the queue.
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedWork& w) {
      return w.evt.repo == evt.repo && w.evt.issue == evt.issue;
    });
    if (same != queue_.end()) {
      same->evt = evt;
      same->intent = intent;
      outcome = Outcome::Updated;
    } else if (queue_.size() < kMaxQueue) {
      queue_.push_back(QueuedWork{evt, intent});
      queueLen = queue_.size();
      outcome = Outcome::Queued;
    } else {
      outcome = Outcome::Full;
    }
  }
  lock.unlock();

  // save() is called only after mu_ is released, which follows the lock order of saveMu_ before
  // mu_.
  if (outcome != Outcome::Full) save();

  switch (outcome) {
    case Outcome::FollowUp:
      logf(fmt::format("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.issue, evt.repo,
                       slotName));
      // Outcomes that reach a slot are acknowledged through that slot's commenter. Queue outcomes
      // use the shared commenter_.
      comment(commenterFor(slotName), evt, fmt::format("**{}** received your follow-up: {}", slotName, intent),
              "dispatcher: post follow-up ack comment failed: ");
      break;
    case Outcome::PRFollowUp:
      logf(fmt::format("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.issue,
                       evt.repo, slotName));
      comment(commenterFor(slotName), evt,
              fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent),
              "dispatcher: post PR-owner ack comment failed: ");
      break;
    case Outcome::Assigned:
      logf(fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo, slotName));
      comment(commenterFor(slotName), evt,
              fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent),
              "dispatcher: post ack comment failed: ");
      break;
    case Outcome::Queued:
      logf(fmt::format("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo, queueLen));
      comment(commenter_.get(), evt,
              "All slots are currently busy \u2014 your request has been queued and will be picked up when one "
              "becomes available.",
              "dispatcher: post queued-ack comment failed: ");
      break;
    case Outcome::Updated:
      logf(fmt::format("dispatcher: updated queued intent for issue={} repo={}", evt.issue, evt.repo));
      comment(commenter_.get(), evt, "Your request is already queued \u2014 updated the intent to: " + intent,
              "dispatcher: post queue-update-ack comment failed: ");
      break;
    case Outcome::Full:
      logf(fmt::format("dispatcher: queue full ({} items), rejected issue={} repo={}", kMaxQueue, evt.issue,
                       evt.repo));
      comment(commenter_.get(), evt,
              fmt::format("The request queue is full ({} items). Please retry later.", kMaxQueue),
              "dispatcher: post queue-full-ack comment failed: ");
      break;
  }
}

// Only the first busy slot that matches the repo and issue is stopped. It is marked free and its
// openedPR is cleared, but assignedAt is left as it was. The message is built once, before the
// lock is taken.
void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string msg = buildStopMessage(repo, issue);
  bool stopped = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : slots_) {
      if (s.status != "busy" || s.assignedRepo != repo || s.assignedIssue != issue) continue;
      // The slot is freed even when it cannot be told: we never wait on a dead listener.
      if (auto st = postToSlot(s.config, msg); !st) {
        logf(fmt::format("dispatcher: stop signal to slot {} failed: {}", s.config.name, st.error().message));
      }
      s.status = "free";
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.openedPR = 0;
      logf(fmt::format("dispatcher: slot {} marked free after stop", s.config.name));
      stopped = true;
      break;
    }
  }
  if (stopped) {
    // The freed slot is saved first, and then a background drain is started so queued work can
    // take the slot.
    save();
    startDrain();
  } else {
    logf(fmt::format("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue));
  }
}

// Here evt.issue is the pull request number. Any slot assigned to it is stopped exactly as a
// "/claude stop" would stop it.
void Dispatcher::handlePullRequestClosed(const WakeupEvent& evt) {
  logf(fmt::format("dispatcher: PR#{} {} in repo={} \u2014 stopping any assigned slot", evt.issue, evt.status,
                   evt.repo));
  stopSlotForIssue(evt.repo, evt.issue);
}

// ---- Matrix ----

void Dispatcher::onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body) {
  // The prefix check is case-insensitive and applies only at the start of the trimmed body. The 7
  // skipped characters are "!claude", so "!Claude fix build" yields the intent "fix build".
  const std::string text = trimSpace(body);
  if (asciiLower(text).rfind("!claude", 0) != 0) return;
  std::string intent = trimSpace(std::string_view(text).substr(7));
  if (intent.empty()) intent = kDefaultIntent;
  WakeupEvent evt;
  evt.event = "matrix_message";
  evt.user = sender;
  // The intent travels in evt.comment. handleMatrixMessage trims it again and falls back to
  // kDefaultIntent.
  evt.comment = intent;
  evt.title = "Matrix message from " + sender;
  evt.matrixRoomID = room;
  evt.matrixSource = true;
  handleMatrixMessage(evt);
}

void Dispatcher::handleMatrixMessage(const WakeupEvent& evt) {
  std::string intent = trimSpace(evt.comment);
  if (intent.empty()) intent = kDefaultIntent;
  logf(fmt::format("dispatcher: matrix_message room={} user={} intent={}", evt.matrixRoomID, evt.user,
                   goQuote(intent)));
  // Outside room-bound mode, Matrix work goes through dispatchIssue, where the room match is only
  // step 3 among the others. In bound mode, a message from a room no slot claims is dropped, not
  // queued.
  if (!roomBoundMatrix_) {
    dispatchIssue(intent, evt);
    return;
  }
  if (isRoomBound(evt.matrixRoomID)) {
    dispatchMatrixBound(intent, evt);
  } else {
    logf(fmt::format("dispatcher: matrix_message from unbound room {} \u2014 dropping (bound mode)",
                     evt.matrixRoomID));
  }
}

bool Dispatcher::isRoomBound(const std::string& room) {
  // Without this check, an empty room would match every slot configured with no room.
  if (room.empty()) return false;
  std::lock_guard<std::mutex> g(mu_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const SlotState& s) { return s.config.matrixRoomID == room; });
}

// Checks the room binding again under mu_, because isRoomBound released the lock. Bound-mode work
// is never queued: any failed check or post logs and drops the message.
void Dispatcher::dispatchMatrixBound(const std::string& intent, const WakeupEvent& evt) {
  std::unique_lock<std::mutex> lock(mu_);
  SlotState* slot = nullptr;
  for (auto& s : slots_) {
    // The empty check stops an event without a room from matching slots that have no room
    // configured.
    if (!s.config.matrixRoomID.empty() && s.config.matrixRoomID == evt.matrixRoomID) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    lock.unlock();
    logf(fmt::format("dispatcher: matrix_message room={} bound to no slot \u2014 dropped (room-bound routing)",
                     evt.matrixRoomID));
    return;
  }
  const std::string name = slot->config.name;
  const std::string msg = dispatchMsg(intent, name, evt);

  // A busy slot (or one a drain is about to fill) gets the message passed through.
  if (!slot->isFree()) {
    Status st = postToSlot(slot->config, msg);
    lock.unlock();
    if (st) {
      logf(fmt::format("dispatcher: delivered matrix follow-up room={} to busy slot={}", evt.matrixRoomID, name));
    } else {
      logf(fmt::format("dispatcher: matrix follow-up to busy slot {} failed: {}", name, st.error().message));
    }
    return;
  }

  if (auto st = verifySlotIdentity(slot->config); !st) {
    lock.unlock();
    logf(fmt::format("dispatcher: matrix dispatch: slot {} identity check failed: {}", name, st.error().message));
    return;
  }
  if (auto st = postToSlot(slot->config, msg); !st) {
    lock.unlock();
    logf(fmt::format("dispatcher: matrix dispatch: slot {} unreachable: {}", name, st.error().message));
    return;
  }
  // Matrix work marks the slot busy with issue 0 and an empty repo, so the sticky, stop and queue
  // matching by repo and issue never finds it. No acknowledgement comment is posted.
  slot->status = "busy";
  slot->assignedIssue = 0;
  slot->assignedRepo.clear();
  slot->assignedAt = Timestamp::now().toLocal();
  lock.unlock();
  save();
  logf(fmt::format("dispatcher: matrix dispatch room={} assigned to slot={}", evt.matrixRoomID, name));
}

}  // namespace zerav::dispatcher
