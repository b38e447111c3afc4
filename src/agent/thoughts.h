// The listener's /thoughts endpoint: a server-sent-events view of what the
// slot's agent session is doing. The session writes stream-json events, one
// JSON object per line, into its log (/tmp/claude-<slot>.log); we follow that
// file like `tail -f` and send each interesting event, cut down to a small
// JSON object, as one `data:` event.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace zerav::agent {

struct ThoughtsTiming {
  std::chrono::milliseconds waitRetry{2000};   // between attempts to open a missing log
  std::chrono::milliseconds poll{100};         // between reads of the log
  std::chrono::milliseconds keepAlive{15000};  // between keep-alive comments
};

// Lines longer than this are dropped whole rather than buffered.
inline constexpr size_t kMaxThoughtLine = size_t(1) << 20;

// Removes terminal escape sequences and carriage returns, byte by byte:
// CR is dropped; ESC "[" starts a control sequence (an optional one of
// "<=>?", then digits and ';', then one final byte), dropped whole; ESC with
// any other byte drops both; an ESC at the very end ends the text.
std::string stripANSI(std::string_view s);

// One session event reduced to what an observer wants, as compact JSON with
// sorted keys, or "" when the line is not JSON or not an event we show:
//   assistant / user (with a message) -> {"content":<message.content>,"kind":..}
//   tool    -> {"content":..,"is_error":..,"kind":"tool_result","tool_use_id":..}
//   result  -> {"kind":"result","result":..,"subtype":..}
//   system with subtype "init" -> {"kind":"init","session_id":..}
// Members of the wrong type read as empty; a `message` that is there but is
// not an object (nor null) makes the whole line unreadable, so it gives "".
std::string formatThoughtEvent(std::string_view line);

// Follows the log at path and writes the event stream to w until the client
// goes or the server stops. While the file cannot be opened it sends
// ": waiting for session" every waitRetry; once open, ": connected", then a
// "data: ..." event per qualifying line (from the start of the file on) and
// ": " every keepAlive. The handle opened first is kept: a log replaced or
// truncated later is still read through the old handle from where we were.
void tailThoughts(http::StreamWriter& w, const std::string& path, const ThoughtsTiming& timing);

// GET /thoughts (any method): 200 text/event-stream, streaming tailThoughts.
http::Server::Handler makeThoughtsHandler(std::string logPath, ThoughtsTiming timing = {});

}  // namespace zerav::agent
