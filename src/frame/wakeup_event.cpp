/*
 * Converts wakeup events between the struct and JSON, renders a raw event body as text for an
 * agent session, and builds the payloads the dispatcher and listener send. Encoding always writes
 * event and repo and leaves out empty members. Decoding rejects wrong types but tolerates missing,
 * null and unknown members. Rendering reads the raw body through a lenient reader, so it can show
 * members the struct does not carry, such as intent and run_url.
 */
#include "frame/wakeup_event.h"

#include "platform/quote.h"

namespace zerav {

// Members are inserted in struct order into an ordered object, so the encoded text keeps that
// order. An issue of 0 and a false matrixSource count as empty and are left out.
json::Ordered wakeupEventToJSON(const WakeupEvent& e) {
  json::Ordered o = json::Ordered::object();
  o["event"] = e.event;
  o["repo"] = e.repo;
  if (e.issue != 0) o["issue"] = e.issue;
  if (!e.title.empty()) o["title"] = e.title;
  if (!e.user.empty()) o["user"] = e.user;
  if (!e.comment.empty()) o["comment"] = e.comment;
  if (!e.branch.empty()) o["branch"] = e.branch;
  if (!e.status.empty()) o["status"] = e.status;
  if (!e.matrixRoomID.empty()) o["matrix_room_id"] = e.matrixRoomID;
  if (e.matrixSource) o["matrix_source"] = true;
  return o;
}

std::string encodeWakeupEvent(const WakeupEvent& e) { return json::encode(wakeupEventToJSON(e)); }

namespace {

Error typeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + json::typeName(v) + " into Go struct field wakeupEvent." +
               std::string(field) + " of type " + std::string(want));
}

// An absent or null member returns success without touching out, so the field keeps its default
// empty string.
Status readString(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<WakeupEvent> wakeupEventFromJSON(const json::Value& v) {
  WakeupEvent e;
  if (v.is_null()) return e;
  if (!v.is_object()) {
    return Error("json: cannot unmarshal " + json::typeName(v) + " into Go value of type wakeupEvent");
  }
  // Each string key is paired with the member it fills, and the loop stops at the first wrongly
  // typed one. Members read before the error are discarded along with e.
  struct {
    const char* key;
    std::string* dst;
  } strings[] = {{"event", &e.event},   {"repo", &e.repo},     {"title", &e.title},
                 {"user", &e.user},     {"comment", &e.comment}, {"branch", &e.branch},
                 {"status", &e.status}, {"matrix_room_id", &e.matrixRoomID}};
  for (auto& s : strings) {
    if (auto st = readString(v, s.key, *s.dst); !st) return st.error();
  }
  if (auto it = v.find("issue"); it != v.end() && !it->is_null()) {
    // A float such as 3.0 is not an integer and is refused, as is a string such as "3".
    if (!it->is_number_integer()) return typeError(*it, "issue", "int");
    // The parser keeps a positive value above INT64_MAX as unsigned, where it cannot fit an
    // int64_t. For example, 9223372036854775808 is refused as a type error instead of being
    // stored.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return typeError(*it, "issue", "int");
    }
    e.issue = it->get<int64_t>();
  }
  if (auto it = v.find("matrix_source"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return typeError(*it, "matrix_source", "bool");
    e.matrixSource = it->get<bool>();
  }
  return e;
}

Result<WakeupEvent> decodeWakeupEvent(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return v.error();
  return wakeupEventFromJSON(*v);
}

// Chooses a template by the event member; the other members are read from the body as strings. For
// example, {"event":"action_run","title":"build","branch":"main","status":"failure"} renders as
// [CI notification] build on branch "main": failure.
std::string renderWakeupText(std::string_view body) {
  const json::Lenient ev = json::Lenient::of(body);
  const std::string event = ev.str("event");
  if (event == "dispatch") {
    std::string text = "[Dispatch] " + ev.str("intent");
    if (auto room = ev.str("matrix_room_id"); !room.empty()) text += "\nMatrix room: " + room;
    return text;
  }
  if (event == "action_run") {
    std::string text = "[CI notification] " + ev.str("title") + " on branch " + goQuote(ev.str("branch")) +
                       ": " + ev.str("status");
    if (auto url = ev.str("run_url"); !url.empty()) text += "\n" + url;
    return text;
  }
  if (event == "issue_comment") {
    return "[Issue comment from " + ev.str("user") + "]\n" + ev.str("comment");
  }
  if (event == "matrix_message") {
    std::string text = "[Matrix message from " + ev.str("user") + "]\n" + ev.str("comment");
    if (auto room = ev.str("matrix_room_id"); !room.empty()) text += "\nMatrix room: " + room;
    return text;
  }
  if (event == "pull_request_closed") {
    return "[PR " + ev.str("status") + "] " + ev.str("title");
  }
  // An unknown or missing event name falls through to here, and the whole raw body follows the
  // header.
  return "[Wakeup event: " + event + "]\n" + std::string(body);
}

// quoteString turns the rendered text into a JSON string, so its line feeds are escaped and the
// message stays on the single line that the final line feed ends.
std::string formatStreamJSONMessage(std::string_view body) {
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
         json::quoteString(renderWakeupText(body)) + "}}\n";
}

std::string buildDispatchPayload(const DispatchPayloadInput& in) {
  json::Value p = json::Value::object();
  p["event"] = "dispatch";
  p["repo"] = in.repo;
  p["issue"] = in.issue;
  p["title"] = in.title;
  p["user"] = in.user;
  p["intent"] = in.intent;
  p["dispatcher_url"] = in.dispatcherURL;
  if (!in.slotForgejoToken.empty()) p["forgejo_token"] = in.slotForgejoToken;
  // The room the request came from wins over the slot's default room. The bot token is sent only
  // when some room is set, and matrix_source marks only a request that came from a room.
  const std::string room = !in.eventMatrixRoomID.empty() ? in.eventMatrixRoomID : in.slotMatrixRoomID;
  if (!room.empty()) {
    p["matrix_room_id"] = room;
    if (!in.matrixBotToken.empty()) p["matrix_bot_token"] = in.matrixBotToken;
  }
  if (!in.eventMatrixRoomID.empty()) p["matrix_source"] = true;
  return json::encode(p);
}

std::string buildStopMessage(std::string_view repo, int64_t issue) {
  json::Value p = json::Value::object();
  p["event"] = "stop";
  p["repo"] = std::string(repo);
  p["issue"] = issue;
  return json::encode(p);
}

std::string buildMatrixMessageEvent(std::string_view room, std::string_view sender, std::string_view body) {
  json::Value p = json::Value::object();
  p["comment"] = std::string(body);
  p["event"] = "matrix_message";
  p["matrix_room_id"] = std::string(room);
  p["matrix_source"] = true;
  p["user"] = std::string(sender);
  return json::encode(p);
}

}  // namespace zerav
