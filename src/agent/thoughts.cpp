#include "agent/thoughts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/json.h"

namespace zerav::agent {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kWaiting = ": waiting for session\n\n";
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kKeepAlive = ": \n\n";

constexpr size_t kReadBuffer = 4096;
// A log that keeps growing faster than we read would keep one poll going
// for ever; every this many reads we look whether anybody is still listening.
constexpr int kReadsBetweenChecks = 64;

constexpr char kEsc = 27;
constexpr char kCR = 13;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A zero or negative interval would spin; one millisecond is the floor.
milliseconds atLeastOneMs(milliseconds d) { return std::max(d, milliseconds(1)); }

// The log's descriptor, closed when the stream ends.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { ::close(fd_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// -1 when the file cannot be opened (yet). O_NONBLOCK so that a FIFO at the
// path can block neither open() nor read() until some writer turns up.
int openLog(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Cuts the log's bytes into whole lines. Text after the last line feed is
// held back until a later read completes it. A line that grows past
// kMaxThoughtLine is dropped whole: what we hold is freed at once and the
// rest is skipped up to its line feed.
class LineSplitter {
 public:
  // Calls onLine(line) (without the "\n") for each line that data completes.
  // Stops and returns false as soon as onLine does.
  template <typename Fn>
  bool feed(std::string_view data, Fn&& onLine) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const bool complete = nl != std::string_view::npos;
      const std::string_view piece = data.substr(0, nl);
      if (discarding_) {
        discarding_ = !complete;
      } else if (partial_.size() + piece.size() > kMaxThoughtLine) {
        std::string().swap(partial_);
        discarding_ = !complete;
      } else if (!complete) {
        partial_.append(piece);
      } else if (partial_.empty()) {
        if (!onLine(piece)) return false;
      } else {
        partial_.append(piece);
        std::string line = std::exchange(partial_, std::string());
        if (!onLine(std::string_view(line))) return false;
      }
      if (!complete) break;
      data.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::string partial_;
  bool discarding_ = false;  // inside a line that went past the limit
};

// One line of the log to at most one data event. false once the client is gone.
bool sendLine(http::StreamWriter& w, std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  const std::string line = stripANSI(raw);
  // Only JSON objects are events; formatThoughtEvent turns away invalid JSON.
  if (line.empty() || line.front() != '{') return true;
  const std::string event = formatThoughtEvent(line);
  if (event.empty()) return true;
  std::string item;
  item.reserve(event.size() + 8);
  item.append("data: ").append(event).append("\n\n");
  return w.write(item);
}

// Reads what the log holds right now and sends its whole lines on. A read
// error counts as the end of the data for now; the next poll tries again.
// false once the client is gone.
bool readAvailable(int fd, LineSplitter& lines, http::StreamWriter& w) {
  char buf[kReadBuffer];
  const auto send = [&w](std::string_view line) { return sendLine(w, line); };
  for (int reads = 1;; ++reads) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (!lines.feed(std::string_view(buf, static_cast<size_t>(n)), send)) return false;
    if (reads % kReadsBetweenChecks == 0 && w.stopping()) return false;
  }
}

// Moves member key out of obj, or null when obj has none.
json::Value takeMember(json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? json::Value() : std::move(*it);
}

}  // namespace

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == kCR) {
      ++i;
      continue;
    }
    if (c != kEsc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == s.size()) break;  // a lone ESC at the end: nothing follows
    if (s[i + 1] != '[') {
      i += 2;  // a two-byte escape (ESC 7, ESC ( ...)
      continue;
    }
    i += 2;  // ESC [: a control sequence
    if (i < s.size() && (s[i] == '<' || s[i] == '=' || s[i] == '>' || s[i] == '?')) ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == ';')) ++i;
    if (i < s.size()) ++i;  // the final byte (m, K, h, l, ...)
  }
  return out;
}

std::string formatThoughtEvent(std::string_view line) {
  json::Lenient ev = json::Lenient::of(line);
  if (!ev.isObject()) return "";

  // The session's own reader decodes `message` into an optional object: a
  // null is no message, anything else that is not an object fails the whole
  // line, which we then do not show.
  json::Value* message = nullptr;
  if (const auto it = ev.value.find("message"); it != ev.value.end() && !it->is_null()) {
    if (!it->is_object()) return "";
    message = &*it;
  }

  const std::string type = ev.str("type");
  json::Value out = json::Value::object();
  if (type == "assistant" || type == "user") {
    if (message == nullptr) return "";
    out["kind"] = type;
    out["content"] = takeMember(*message, "content");
  } else if (type == "tool") {
    out["kind"] = "tool_result";
    out["tool_use_id"] = ev.str("tool_use_id");
    out["is_error"] = ev.boolean("is_error");
    out["content"] = takeMember(ev.value, "content");
  } else if (type == "result") {
    out["kind"] = "result";
    out["subtype"] = ev.str("subtype");
    out["result"] = ev.str("result");
  } else if (type == "system" && ev.str("subtype") == "init") {
    out["kind"] = "init";
    out["session_id"] = ev.str("session_id");
  } else {
    return "";
  }
  return json::encode(out);
}

void tailThoughts(http::StreamWriter& w, const std::string& path, const ThoughtsTiming& timing) {
  const milliseconds waitRetry = atLeastOneMs(timing.waitRetry);
  const milliseconds poll = atLeastOneMs(timing.poll);
  const milliseconds keepAlive = atLeastOneMs(timing.keepAlive);

  int fd = openLog(path);
  while (fd < 0) {
    if (!w.write(kWaiting) || !w.waitFor(waitRetry)) return;
    fd = openLog(path);
  }
  // From here on we read through this handle only, wherever the path goes.
  const LogFile log(fd);
  if (!w.write(kConnected)) return;

  LineSplitter lines;
  Clock::time_point nextPoll = Clock::now();  // the first read at once
  Clock::time_point nextKeepAlive = nextPoll + keepAlive;
  for (;;) {
    Clock::time_point now = Clock::now();
    const Clock::time_point due = std::min(nextPoll, nextKeepAlive);
    if (due > now && !w.waitFor(std::chrono::ceil<milliseconds>(due - now))) return;
    if (w.stopping()) return;
    now = Clock::now();
    if (now >= nextKeepAlive) {
      if (!w.write(kKeepAlive)) return;
      nextKeepAlive = now + keepAlive;
    }
    if (now >= nextPoll) {
      if (!readAvailable(log.fd(), lines, w)) return;
      nextPoll = Clock::now() + poll;
    }
  }
}

http::Server::Handler makeThoughtsHandler(std::string logPath, ThoughtsTiming timing) {
  return [logPath = std::move(logPath), timing](const http::ServerRequest&, http::ServerResponse& res) {
    // Our server streams every response chunk by chunk, so the "streaming
    // unsupported" 500 that a Go handler must check for cannot happen here.
    res.status = 200;
    res.setHeader("Content-Type", "text/event-stream");
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("X-Accel-Buffering", "no");
    res.stream([logPath, timing](http::StreamWriter& w) { tailThoughts(w, logPath, timing); });
  };
}

}  // namespace zerav::agent
