// The /thoughts event stream: the line clean-up and event reduction as
// tables, the tail itself through a real Server on 127.0.0.1 with a raw
// socket client (and curl as an SSE client that is not ours).
#include "agent/thoughts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace zerav::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for anything a test waits on, so a fault fails instead of hangs.
constexpr auto kGuard = 10s;

// These are the SSE comment frames the stream sends. "connected" is sent once the log is open,
// "waiting" while the log is absent, and the empty comment as a keep-alive.
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kWaiting = ": waiting for session\n\n";
constexpr std::string_view kKeepAlive = ": \n\n";

// (Not named data(): std::data would win by argument-dependent lookup.)
std::string dataEvent(std::string_view event) { return "data: " + std::string(event) + "\n\n"; }

// Counts non-overlapping matches: each search resumes past the end of the previous match.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Appends with one write(2), as the session does a line at a time.
void append(const std::string& path, std::string_view bytes) {
  // O_APPEND makes each write land at the current end, even if another writer appended in between.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Re-checks cond every 2 ms until it holds or kGuard has passed.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = Clock::now() + kGuard;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ThoughtsStripANSI, Table) {
  struct Case {
    std::string in, want;
  };
  // The cases show that every CR is removed, and that ESC [ with parameters is dropped up to and
  // including its final byte. ESC followed by any other byte drops just those two bytes, and a
  // sequence cut off at the end of the line drops the rest.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\rb\r", "ab"},
      {"\x1b[1;32m{\"type\":\"result\"}\x1b[0m", "{\"type\":\"result\"}"},
      {"\x1b[31;1;4mred\x1b[K", "red"},
      {"abc\x1b", "abc"},
      {"\x1b", ""},
      {"\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"\x1b[>4;2mX", "X"},
      {"\x1b[2Jclear", "clear"},
      {"\x1b(Bx", "Bx"},         // ESC and the next byte only
      {"\x1b\x1b[0mZ", "[0mZ"},  // the second ESC is the "other byte" of the first
      {"x\x1b[", "x"},           // a sequence cut off by the end of the line
      {"x\x1b[12;4", "x"},
      {"\x1b[mA", "A"},          // no parameters: "m" is the final byte
  };
  for (const Case& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(ThoughtsFormatEvent, Table) {
  struct Case {
    std::string line, want;
  };
  // Output keys are sorted and numbers are rewritten (1e2 becomes 100). An empty result means the
  // line produces no event.
  const std::vector<Case> cases = {
      // assistant / user: the message's content as it is, keys sorted.
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})",
       R"({"content":[{"text":"hi","type":"text"}],"kind":"assistant"})"},
      {R"({"type":"user","message":{"role":"user","content":"a <b> & c"}})",
       R"({"content":"a \u003cb\u003e \u0026 c","kind":"user"})"},
      {R"({"type":"assistant","message":{"role":"assistant"}})", R"({"content":null,"kind":"assistant"})"},
      {R"({"type":"user","message":{"content":[1,2.5,-3,1e2,true,null]}})",
       R"({"content":[1,2.5,-3,100,true,null],"kind":"user"})"},
      {R"({"type":"assistant"})", ""},
      {R"({"type":"assistant","message":null})", ""},
      // A message that is not an object spoils the whole line, whatever the type.
      {R"({"type":"assistant","message":"text"})", ""},
      {R"({"type":"result","result":"r","message":[1]})", ""},
      // tool: the top-level content; wrong types read as empty.
      {R"({"type":"tool","tool_use_id":"toolu_1","content":[{"type":"text","text":"ok"}],"is_error":true})",
       R"({"content":[{"text":"ok","type":"text"}],"is_error":true,"kind":"tool_result","tool_use_id":"toolu_1"})"},
      {R"({"type":"tool"})", R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":""})"},
      {R"({"type":"tool","tool_use_id":7,"is_error":"yes","content":{"b":1,"a":2}})",
       R"({"content":{"a":2,"b":1},"is_error":false,"kind":"tool_result","tool_use_id":""})"},
      {R"({"type":"result","subtype":"success","result":"done","session_id":"s"})",
       R"({"kind":"result","result":"done","subtype":"success"})"},
      {R"({"type":"result"})", R"({"kind":"result","result":"","subtype":""})"},
      {R"({"type":"system","subtype":"init","session_id":"abc","tools":["Bash"]})",
       R"({"kind":"init","session_id":"abc"})"},
      {R"({"type":"system","subtype":"init"})", R"({"kind":"init","session_id":""})"},
      {R"({"type":"system","subtype":"compact","session_id":"abc"})", ""},
      {R"({"type":"stream_event","message":{"content":"x"}})", ""},
      {R"({"type":5,"message":{"content":"x"}})", ""},
      {R"({"message":{"content":"x"}})", ""},
      // Not one JSON object.
      {"hello", ""},
      {"", ""},
      {R"({"type":"result")", ""},
      {R"({"type":"result"} trailing)", ""},
      {R"(["type","result"])", ""},
      // Invalid UTF-8 decodes as U+FFFD, which goes out as it is.
      {"{\"type\":\"result\",\"result\":\"a\xff" "b\"}", "{\"kind\":\"result\",\"result\":\"a\xef\xbf\xbd" "b\",\"subtype\":\"\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatThoughtEvent(c.line), c.want) << c.line;
}

TEST(ThoughtsFormatEvent, DeeplyNestedContentIsCopiedWhole) {
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // EXPECT_TRUE: a failure must not print 20000 brackets.
  EXPECT_TRUE(formatThoughtEvent(R"({"type":"tool","content":)" + deep + "}") ==
              R"({"content":)" + deep + R"(,"is_error":false,"kind":"tool_result","tool_use_id":""})");
  // Together with the case above, this brackets the nesting limit between 9999 and 10001 levels.
  // Past it the whole line gives no event.
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(formatThoughtEvent(R"({"type":"tool","content":)" + tooDeep + "}"), "");
}

TEST(ThoughtsHandler, SetsEventStreamHeaders) {
  http::ServerResponse res;
  // The handler is called directly with an empty request. A missing log file does not fail the
  // request: it answers 200 and defers all work to the streamer.
  makeThoughtsHandler("/nonexistent/claude-1.log")(http::ServerRequest{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(http::headerValue(res.headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(http::headerValue(res.headers, "Cache-Control"), "no-cache");
  EXPECT_EQ(http::headerValue(res.headers, "X-Accel-Buffering"), "no");
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(static_cast<bool>(res.streamer));
}

// A minimal HTTP/1.1 client over a raw socket that decodes the chunked body
// as it arrives.
class SseClient {
 public:
  explicit SseClient(int port, std::string_view method = "GET") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect to port " << port;
      close();
      return;
    }
    // The request is HTTP/1.1 with no Connection header, so the streamed reply comes chunked.
    // decode() depends on that.
    const std::string req = std::string(method) + " /thoughts HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ADD_FAILURE() << "send request";
      close();
    }
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until pred(body) holds; false when the guard runs out or the
  // stream ends first.
  bool readUntil(const std::function<bool(const std::string&)>& pred) {
    // Buffered data is decoded and tested before each poll, so a match already received is
    // returned at once.
    const auto deadline = Clock::now() + kGuard;
    for (;;) {
      decode();
      if (pred(body_)) return true;
      if (ended_ || fd_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // On a poll timeout the loop goes round again, and the deadline check then ends it.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // After EOF or an error the socket is closed. The next pass tests pred once more and then
      // returns false.
      if (n <= 0) {
        eof_ = true;
        close();
        continue;
      }
      raw_.append(buf, static_cast<size_t>(n));
    }
  }
  bool readUntilContains(std::string_view s, size_t times = 1) {
    return readUntil([&](const std::string& b) { return count(b, s) >= times; });
  }
  // Until the server ends the response properly (the zero-length chunk).
  bool readToEnd() {
    // The predicate never holds, so this reads until the stream ends, EOF, or the guard. ended_
    // tells a proper final chunk apart from a dropped connection.
    readUntil([](const std::string&) { return false; });
    return ended_;
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  // The head is taken up to the blank line. After that, each chunk is "hex size CRLF data CRLF".
  // Example: "5\r\nhello\r\n" appends "hello" and removes 10 bytes. A zero-size chunk sets ended_.
  void decode() {
    if (!headDone_) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    while (!ended_) {
      const size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      const size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      // Waits until the whole chunk is buffered: size line, CRLF, data, CRLF.
      if (raw_.size() < eol + 2 + size + 2) return;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool headDone_ = false, ended_ = false, eof_ = false;
};

// A Server on 127.0.0.1:0 with /thoughts on a log in a scratch directory and
// a short /health route next to it. `active` counts streams in progress.
class ThoughtsServer {
 public:
  // The log path is set but the file is not created, so a stream starts in the waiting state until
  // a test appends to it. dir is declared before log, so it already exists when log is built.
  explicit ThoughtsServer(ThoughtsTiming timing) : log(dir.file("claude-3.log")) {
    server.handle("/thoughts", [this, h = makeThoughtsHandler(log, timing)](const http::ServerRequest& req,
                                                                            http::ServerResponse& res) {
      h(req, res);
      // The init-capture moves the handler's streamer out before res.stream replaces it. The
      // wrapper counts a stream as active exactly while the inner streamer runs.
      res.stream([this, inner = std::move(res.streamer)](http::StreamWriter& w) {
        ++active;
        inner(w);
        --active;
      });
    });
    server.handle("/health", [](const http::ServerRequest&, http::ServerResponse& res) { res.body = "ok\n"; });
    // Port 0 lets the kernel pick a free port, which port() reads back.
    Status st = server.listen("127.0.0.1", 0);
    EXPECT_TRUE(st.ok()) << st.error().what();
    // serve() runs on its own thread until close or shutdown. Its Status is kept for
    // ShutdownEndsStreamsCleanly.
    served = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~ThoughtsServer() {
    // The server is closed before waiting, since serve() would otherwise never return.
    server.close();
    if (served.valid()) served.wait();
  }

  int port() const { return server.port(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }

  testing::TempDir dir{"zerav-thoughts"};
  std::string log;
  std::atomic<int> active{0};
  http::Server server;
  std::future<Status> served;
};

// A last field of 1h keeps keep-alives out of the exact-body checks. KeepAlivesOnAnIdleStream sets
// it to 20 ms to get them.
const ThoughtsTiming kFast{20ms, 10ms, 1h};

TEST(ThoughtsStream, WaitsForTheLogThenConnects) {
  ThoughtsServer srv(kFast);
  SseClient c(srv.port());
  // The log does not exist yet, so at least three waiting comments must arrive first.
  ASSERT_TRUE(c.readUntilContains(kWaiting, 3)) << c.body();
  EXPECT_NE(c.head().find("HTTP/1.1 200"), std::string::npos) << c.head();
  EXPECT_NE(c.head().find("Content-Type: text/event-stream"), std::string::npos) << c.head();
  EXPECT_NE(c.head().find("Cache-Control: no-cache"), std::string::npos) << c.head();
  EXPECT_NE(c.head().find("X-Accel-Buffering: no"), std::string::npos) << c.head();

  append(srv.log, R"({"type":"system","subtype":"init","session_id":"s-1"})" "\n");
  const std::string event = dataEvent(R"({"kind":"init","session_id":"s-1"})");
  ASSERT_TRUE(c.readUntilContains(event)) << c.body();

  // Only waiting comments before the one ": connected", only the event after.
  const std::string& body = c.body();
  const size_t at = body.find(kConnected);
  ASSERT_NE(at, std::string::npos);
  const std::string before = body.substr(0, at);
  EXPECT_GE(count(before, kWaiting), 3u);
  // The text before ": connected" must consist of nothing but waiting comments.
  EXPECT_EQ(count(before, kWaiting) * kWaiting.size(), before.size()) << before;
  EXPECT_EQ(body.substr(at), std::string(kConnected) + event);
}

TEST(ThoughtsStream, BacklogThenAppendedLines) {
  ThoughtsServer srv(kFast);
  // Fifty lines of six kinds go into the backlog, and want gets only the events they should
  // produce, in the same order.
  std::string backlog, want = std::string(kConnected);
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        backlog += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"step )" + n + R"("}]}})" "\n";
        want += dataEvent(R"({"content":[{"text":"step )" + n + R"(","type":"text"}],"kind":"assistant"})");
        break;
      case 1:  // build output that is not an event
        backlog += "building step " + n + "\n";
        break;
      case 2:  // coloured by a terminal, with a CR
        backlog += "\x1b[32m{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"r" + n + "\"}\x1b[0m\r\n";
        want += dataEvent(R"({"kind":"result","result":"r)" + n + R"(","subtype":"success"})");
        break;
      case 3:  // JSON, but not an event we show; then broken JSON
        backlog += R"({"type":"system","subtype":"hook"})" "\n" R"({"type":"result","result":)" "\n";
        break;
      case 4:
        backlog += R"({"type":"tool","tool_use_id":"t)" + n + R"(","content":"out","is_error":true})" "\r\n";
        want += dataEvent(R"({"content":"out","is_error":true,"kind":"tool_result","tool_use_id":"t)" + n + R"("})");
        break;
      case 5:  // garbage bytes, and a line with invalid UTF-8
        // The length 5 is given explicitly because the bytes contain a NUL.
        backlog += std::string("\x00\x01\xff{{", 5) + "\n" + "{\"type\":\"result\",\"result\":\"\xc3(\"}\n";
        want += dataEvent("{\"kind\":\"result\",\"result\":\"\xef\xbf\xbd(\",\"subtype\":\"\"}");
        break;
    }
  }
  append(srv.log, backlog);

  SseClient c(srv.port());
  // The client reads until it holds as many bytes as want. The exact comparison then catches extra
  // or misordered events.
  ASSERT_TRUE(c.readUntil([&](const std::string& b) { return b.size() >= want.size(); })) << c.body();
  EXPECT_EQ(c.body(), want);

  append(srv.log, R"({"type":"user","message":{"role":"user","content":"more"}})" "\n" "not json\n"
                  R"({"type":"result","subtype":"success","result":"fin"})" "\n");
  want += dataEvent(R"({"content":"more","kind":"user"})") + dataEvent(R"({"kind":"result","result":"fin","subtype":"success"})");
  ASSERT_TRUE(c.readUntil([&](const std::string& b) { return b.size() >= want.size(); })) << c.body();
  EXPECT_EQ(c.body(), want);
}

TEST(ThoughtsStream, LineWrittenInTwoPiecesIsSentOnceWhole) {
  ThoughtsServer srv(kFast);
  // Appending nothing creates an empty log, so the stream connects at once with no backlog.
  append(srv.log, "");
  SseClient c(srv.port());
  ASSERT_TRUE(c.readUntilContains(kConnected));

  append(srv.log, R"({"type":"result","subtype":"success","result":"pa)");
  // Several polls pass over the unfinished line.
  std::this_thread::sleep_for(80ms);
  append(srv.log, "rt\"}\n" R"({"type":"result","result":"next"})" "\n");

  const std::string want = std::string(kConnected) + dataEvent(R"({"kind":"result","result":"part","subtype":"success"})") +
                           dataEvent(R"({"kind":"result","result":"next","subtype":""})");
  ASSERT_TRUE(c.readUntil([&](const std::string& b) { return b.size() >= want.size(); })) << c.body();
  EXPECT_EQ(c.body(), want);
}

TEST(ThoughtsStream, OverlongLinesAreDroppedAndTheStreamGoesOn) {
  ThoughtsServer srv(kFast);
  append(srv.log, "");
  SseClient c(srv.port());
  ASSERT_TRUE(c.readUntilContains(kConnected));

  // 2 MiB without a line feed, read over several polls, finished later.
  append(srv.log, R"({"type":"result","result":")" + std::string(size_t(2) << 20, 'x'));
  std::this_thread::sleep_for(50ms);
  append(srv.log, "\"}\n" R"({"type":"result","result":"after-open"})" "\n");
  // A valid event line over the limit in one write; then a large one under it.
  const std::string big(900 << 10, 'b');
  // With its JSON wrapper this line exceeds kMaxThoughtLine. The 900 KiB line is under it, and
  // "after-open" shows that reading picks up again at the next newline.
  append(srv.log, R"({"type":"result","result":")" + std::string(kMaxThoughtLine, 'y') + "\"}\n" +
                      R"({"type":"result","result":")" + big + "\"}\n" + R"({"type":"result","result":"last"})" "\n");

  const std::string want = std::string(kConnected) + dataEvent(R"({"kind":"result","result":"after-open","subtype":""})") +
                           dataEvent(R"({"kind":"result","result":")" + big + R"(","subtype":""})") +
                           dataEvent(R"({"kind":"result","result":"last","subtype":""})");
  ASSERT_TRUE(c.readUntil([&](const std::string& b) { return b.size() >= want.size(); })) << c.body().size();
  EXPECT_TRUE(c.body() == want) << "got " << c.body().size() << " bytes, want " << want.size();
}

TEST(ThoughtsStream, DeeplyNestedEventOnAConnectionThread) {
  ThoughtsServer srv(kFast);
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // The same 9999-deep content as the direct test, here formatted inside the served stream. The
  // following "result" line shows the stream goes on after it.
  append(srv.log, R"({"type":"tool","content":)" + deep + "}\n" R"({"type":"result"})" "\n");
  SseClient c(srv.port());
  ASSERT_TRUE(c.readUntilContains(R"("kind":"result")")) << c.body().size() << " bytes";
  EXPECT_TRUE(c.body() == std::string(kConnected) +
                             dataEvent(R"({"content":)" + deep + R"(,"is_error":false,"kind":"tool_result","tool_use_id":""})") +
                             dataEvent(R"({"kind":"result","result":"","subtype":""})"))
      << c.body().size() << " bytes";
}

TEST(ThoughtsStream, KeepAlivesOnAnIdleStream) {
  // A 20 ms keep-alive on a log that stays empty.
  ThoughtsServer srv(ThoughtsTiming{20ms, 10ms, 20ms});
  append(srv.log, "");
  SseClient c(srv.port());
  ASSERT_TRUE(c.readUntilContains(kKeepAlive, 3)) << c.body();
  const std::string& body = c.body();
  ASSERT_EQ(body.substr(0, kConnected.size()), kConnected);
  const std::string rest = body.substr(kConnected.size());
  EXPECT_EQ(count(rest, kKeepAlive) * kKeepAlive.size(), rest.size()) << rest;
}

TEST(ThoughtsStream, ManyObserversWhileOtherRoutesAnswer) {
  ThoughtsServer srv(kFast);
  append(srv.log, R"({"type":"result","result":"one"})" "\n");
  const std::string first = dataEvent(R"({"kind":"result","result":"one","subtype":""})");
  std::vector<std::unique_ptr<SseClient>> observers;
  // The handler streams whatever the HTTP method, so all five clients get the same events.
  for (const char* method : {"GET", "POST", "GET", "PUT", "DELETE"}) {
    observers.push_back(std::make_unique<SseClient>(srv.port(), method));
  }
  for (auto& o : observers) ASSERT_TRUE(o->readUntilContains(first)) << o->body();
  // All five streams are active at once, and /health is still answered meanwhile.
  EXPECT_EQ(srv.active.load(), 5);

  // This client is limited by kGuard, so a blocked /health fails instead of hanging the test.
  http::Client client(kGuard);
  Result<http::Response> health = client.get(srv.url("/health"));
  ASSERT_TRUE(health.ok()) << health.error().what();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  append(srv.log, R"({"type":"result","result":"two"})" "\n");
  const std::string want =
      std::string(kConnected) + first + dataEvent(R"({"kind":"result","result":"two","subtype":""})");
  for (auto& o : observers) {
    ASSERT_TRUE(o->readUntilContains("two")) << o->body();
    EXPECT_EQ(o->body(), want);
  }
}

TEST(ThoughtsStream, ReplacedLogIsStillReadThroughTheFirstHandle) {
  ThoughtsServer srv(kFast);
  append(srv.log, R"({"type":"result","result":"old-1"})" "\n");
  SseClient c(srv.port());
  ASSERT_TRUE(c.readUntilContains("old-1"));

  // A new session moves the old log away and starts a fresh one at the path.
  ASSERT_EQ(::rename(srv.log.c_str(), srv.dir.file("old.log").c_str()), 0);
  append(srv.log, R"({"type":"result","result":"new-1"})" "\n");
  append(srv.dir.file("old.log"), R"({"type":"result","result":"old-2"})" "\n");
  ASSERT_TRUE(c.readUntilContains("old-2")) << c.body();
  // The open handle follows the renamed file. Lines written to the new file at the same path never
  // reach this stream.
  EXPECT_EQ(count(c.body(), "new-1"), 0u);
}

TEST(ThoughtsStream, ClientGoingAwayEndsTheStream) {
  // Long poll and keep-alive: the stream has to notice while it sleeps.
  ThoughtsServer srv(ThoughtsTiming{1h, 1h, 1h});
  append(srv.log, "");
  auto c = std::make_unique<SseClient>(srv.port());
  ASSERT_TRUE(c->readUntilContains(kConnected));
  ASSERT_TRUE(eventually([&] { return srv.active.load() == 1; }));
  // With every interval at 1h, the stream has to notice the closed socket while it sleeps.
  // Otherwise active would stay at 1.
  c.reset();
  EXPECT_TRUE(eventually([&] { return srv.active.load() == 0; }));

  // The same while still waiting for the log to appear.
  ThoughtsServer waiting(ThoughtsTiming{1h, 1h, 1h});
  auto w = std::make_unique<SseClient>(waiting.port());
  ASSERT_TRUE(w->readUntilContains(kWaiting));
  w.reset();
  EXPECT_TRUE(eventually([&] { return waiting.active.load() == 0; }));
}

TEST(ThoughtsStream, ShutdownEndsStreamsCleanly) {
  ThoughtsServer srv(ThoughtsTiming{1h, 1h, 1h});
  SseClient waiting(srv.port());
  ASSERT_TRUE(waiting.readUntilContains(kWaiting));
  append(srv.log, "");
  SseClient tailing(srv.port());
  ASSERT_TRUE(tailing.readUntilContains(kConnected));
  ASSERT_TRUE(eventually([&] { return srv.active.load() == 2; }));

  // A generous grace: streams that ignored the stop would hold it to the end.
  srv.server.shutdown(kGuard);
  // active is already 0 when shutdown returns, so shutdown waited for both streams to finish.
  EXPECT_EQ(srv.active.load(), 0);
  ASSERT_EQ(srv.served.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(srv.served.get().error().is(ErrorKind::ServerClosed));
  EXPECT_TRUE(waiting.readToEnd());
  EXPECT_TRUE(tailing.readToEnd());
  // The tailing stream saw an empty log, so its body is just ": connected" before the final chunk.
  EXPECT_EQ(tailing.body(), kConnected);
}

TEST(ThoughtsStream, CurlReadsTheStream) {
  ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is installed by scripts/install-deps";
  ThoughtsServer srv(kFast);
  append(srv.log, "\x1b[1m" R"({"type":"assistant","message":{"content":"thinking"}})" "\x1b[0m\n");

  proc::Spec spec;
  // -N turns off curl's output buffering so events show up as they arrive. --max-time bounds the
  // run if the stream never ends.
  spec.argv = {"/usr/bin/curl", "-sN", "--max-time", "20", srv.url("/thoughts")};
  spec.stdoutMode = proc::Spec::Out::Pipe;
  Result<std::unique_ptr<proc::Process>> started = proc::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().what();
  proc::Process& curl = **started;

  std::string out;
  const auto readUntil = [&](std::string_view needle) {
    const auto deadline = Clock::now() + kGuard;
    while (out.find(needle) == std::string::npos && Clock::now() < deadline) {
      pollfd p{curl.stdoutFd(), POLLIN, 100};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(curl.stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out.find(needle) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("thinking")) << out;
  append(srv.log, R"({"type":"result","subtype":"success","result":"done"})" "\n");
  ASSERT_TRUE(readUntil("done")) << out;

  srv.server.shutdown(kGuard);
  Result<proc::Output> res = curl.wait();
  ASSERT_TRUE(res.ok()) << res.error().what();
  // Exit code 0 means curl received the end of the chunked response, rather than stopping at
  // --max-time or on a broken transfer.
  EXPECT_EQ(res->exitCode, 0);  // the stream ended properly
  EXPECT_EQ(out, std::string(kConnected) + dataEvent(R"({"content":"thinking","kind":"assistant"})") +
                     dataEvent(R"({"kind":"result","result":"done","subtype":"success"})"));
}

}  // namespace
}  // namespace zerav::agent
