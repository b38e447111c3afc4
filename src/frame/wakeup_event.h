// The wakeup event: the JSON object that travels between the relay, the
// dispatcher and the slot listeners, and its renderings for an agent session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace zerav {

struct WakeupEvent {
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomID;
  bool matrixSource = false;

  bool operator==(const WakeupEvent&) const = default;
};

// The record in field order, empty members left out (event and repo always written).
json::Ordered wakeupEventToJSON(const WakeupEvent& e);
std::string encodeWakeupEvent(const WakeupEvent& e);

// Decodes a whole event from a JSON value. Unknown members are ignored, missing
// or null ones stay empty; a member of the wrong type is an error, as is a
// value that is not an object (null decodes to an empty event).
Result<WakeupEvent> wakeupEventFromJSON(const json::Value& v);
// Parses and decodes a body.
Result<WakeupEvent> decodeWakeupEvent(std::string_view body);

// The text an agent session reads for an event, from the raw body.
std::string renderWakeupText(std::string_view body);
// One stream-json user message line (ending in a line feed) for a Claude Code session.
std::string formatStreamJSONMessage(std::string_view body);

// What the dispatcher sends a slot for one request.
struct DispatchPayloadInput {
  std::string repo;
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string intent;
  std::string dispatcherURL;
  std::string slotForgejoToken;    // the target slot's own forge token, if configured
  std::string eventMatrixRoomID;   // the room the request came from, if any
  std::string slotMatrixRoomID;    // the slot's default reply room, if configured
  std::string matrixBotToken;      // the dispatcher's bot token, if any
};
std::string buildDispatchPayload(const DispatchPayloadInput& in);

// {"event":"stop","issue":N,"repo":R}
std::string buildStopMessage(std::string_view repo, int64_t issue);

// The listener's own event for a Matrix message.
std::string buildMatrixMessageEvent(std::string_view room, std::string_view sender, std::string_view body);

}  // namespace zerav
