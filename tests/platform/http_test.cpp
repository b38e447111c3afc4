// http::Client and http::Server talking to each other over loopback, plus the
// raw-socket cases no well-behaved client would produce.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_server.h"
#include "support/fake_http.h"

namespace zerav::http {
namespace {

using namespace std::chrono_literals;
using zerav::testing::FakeHttpPeer;
using zerav::testing::RecordedRequest;

// Upper bound for anything a test waits on, so a fault fails instead of hangs.
constexpr auto kGuard = 10s;

// Where a handler parks until the test lets it go.
class Gate {
 public:
  // Counts one handler reaching the gate and wakes every waiter, both waitArrived callers and pass
  // callers.
  void arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // True once at least n handlers have arrived, false after kGuard, so a handler that never runs
  // fails an ASSERT instead of hanging the test.
  bool waitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return arrived_ >= n; });
  }
  // Releases all current and later pass() calls, and nothing closes the gate again, so each test
  // uses its own Gate.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Held longer than any test waits, so a test never sees a handler let go
  // by its time-out instead of by the test.
  bool pass() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 3 * kGuard, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // arrived_ and open_ are read and written only under mu_, which is what makes the condition
  // variable waits valid.
  int arrived_ = 0;
  bool open_ = false;
};

// A Server on 127.0.0.1, serving on a background thread once start() is called.
struct LiveServer {
  Server server;
  // The Status that serve() returns; tests wait on it to see ServerClosed once the server is
  // stopped.
  std::future<Status> served;

  void start() {
    // Port 0 lets the kernel choose a free port, which port() then reports for url() and RawConn.
    Status st = server.listen("127.0.0.1", 0);
    // A failed ASSERT returns only from start(), which leaves served invalid; the destructor
    // checks valid() for that case.
    ASSERT_TRUE(st.ok()) << st.error().what();
    // serve() blocks until the server stops, so it runs on its own thread and hands its Status
    // back through the future.
    served = std::async(std::launch::async, [this] { return server.serve(); });
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  ~LiveServer() {
    // close() comes before the wait; waiting first would block on a serve() that has not been told
    // to stop.
    server.close();
    if (served.valid()) served.wait();
  }
};

// A bare TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only if both socket() and connect() succeed; tests use a false value to show that a
    // stopping server refuses new connections.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may hang up on bad input; reading shows what happened
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything read so far, once it contains needle, or at EOF / kGuard.
  std::string readUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Stops on the needle, EOF or the deadline, so the result may lack the needle; callers check
    // for it themselves.
    while (got_.find(needle) == std::string::npos && !eof_ && std::chrono::steady_clock::now() < deadline) {
      readSome(deadline);
    }
    return got_;
  }
  // Returns whatever arrived. If the deadline passes first, eof() stays false, which some tests
  // assert on.
  std::string readToEof() {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) readSome(deadline);
    return got_;
  }
  bool eof() const { return eof_; }

 private:
  void readSome(std::chrono::steady_clock::time_point deadline) {
    // Near the deadline, left can be zero or negative. It is clamped to 1 ms because a negative
    // poll timeout would wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // On a timeout or poll error nothing is read, and the caller's loop rechecks the deadline.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 means the peer closed in order and a negative value means a socket error; both count as
    // EOF, so the read loops stop.
    if (n <= 0) {
      eof_ = true;
      return;
    }
    got_.append(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// A port on 127.0.0.1 bound by a socket that never listens: connecting to it
// is refused, and nothing else can take the port while this lives.
class RefusedPort {
 public:
  // Binding to port 0 without listen() reserves a free port whose connections are refused. port_
  // stays 0 if any step fails, and tests assert against that.
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // The search resumes one byte past each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// ---- client <-> peer round trips -------------------------------------------

TEST(HttpRoundTrip, MethodsBodiesAndHeadersArriveExactly) {
  // Every method gets a handler answering 201 with X-Reply and "ok:<method>". Each case then
  // checks exactly what the peer recorded: path, raw query, body bytes, Content-Length,
  // Content-Type, Accept, no Expect, and repeated headers kept as separate entries.
  FakeHttpPeer peer;
  for (std::string m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    peer.onFunc(m, "/echo", [](const RecordedRequest& r, ServerResponse& res) {
      res.status = 201;
      res.setHeader("X-Reply", "yes");
      res.body = "ok:" + r.method;
    });
  }
  // The explicit length is needed because the text contains a NUL, where the const char*
  // constructor would stop.
  const std::string binary("a\0b\r\n\xff{}", 8);
  struct Case {
    std::string method, body, contentType;
    std::string wantLength;  // Content-Length the peer should see, "" = none
  };
  // POST always sends a length, even "0"; GET, HEAD, OPTIONS and an empty DELETE send none; any
  // other body sends its byte count.
  const std::vector<Case> cases = {
      {"GET", "", "", ""},
      {"HEAD", "", "", ""},
      {"POST", binary, "application/octet-stream", "8"},
      {"POST", "a=b", "", "3"},  // no Content-Type unless the caller sets one
      {"POST", "", "", "0"},
      {"PUT", "put body", "text/plain", "8"},
      {"PATCH", "{}", "application/merge-patch+json", "2"},
      {"DELETE", "delete body", "", "11"},
      {"DELETE", "", "", ""},
      {"OPTIONS", "", "", ""},
  };
  Client client(kGuard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    // Clearing the peer leaves only this case's request in requests(), which the size check of 1
    // relies on.
    peer.clear();
    Request req;
    req.method = c.method;
    // The query is sent as written; rawQuery keeps the '+' rather than decoding it.
    req.url = peer.url() + "/echo?x=1&y=a+b";
    req.body = c.body;
    req.headers = {{"X-Trace", "abc"}, {"X-Multi", "1"}, {"X-Multi", "2"}};
    if (!c.contentType.empty()) req.headers.push_back({"Content-Type", c.contentType});
    Result<Response> resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << resp.error().what();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->header("x-reply"), "yes");
    // A HEAD reply carries no body even though the handler set one.
    EXPECT_EQ(resp->body, c.method == "HEAD" ? "" : "ok:" + c.method);

    std::vector<RecordedRequest> got = peer.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, "/echo");
    EXPECT_EQ(got[0].rawQuery, "x=1&y=a+b");
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Length"), c.wantLength);
    EXPECT_EQ(got[0].header("Content-Type"), c.contentType);
    EXPECT_EQ(got[0].header("Expect"), "");
    EXPECT_EQ(got[0].header("Accept"), "*/*");
    EXPECT_EQ(got[0].header("X-Trace"), "abc");
    int multi = 0;
    // header() returns a single value, so both X-Multi entries are counted by walking the raw
    // header list.
    for (const Header& h : got[0].headers) multi += h.name == "X-Multi";
    EXPECT_EQ(multi, 2);
  }
}

TEST(HttpRoundTrip, BasicAuthFailedStatusAndRedirects) {
  // A 500 reply is an ok Result with the status and body, header lookup ignores case, and
  // basicAuth becomes a fixed Authorization value.
  FakeHttpPeer peer;
  peer.on("GET", "/boom", 500, "broken", {{"Retry-After", "3"}});
  peer.on("GET", "/old", 302, "", {{"Location", "/new"}});
  peer.on("GET", "/new", 200, "moved");
  Client client(kGuard);

  Request req;
  req.url = peer.url() + "/boom";
  req.basicAuth = {{"bot", "s3cr:t"}};
  Result<Response> resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << "a failed status is not a transport error";
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "broken");
  EXPECT_EQ(resp->header("RETRY-AFTER"), "3");
  // The peer may record a request after replying, so the test waits for it before reading
  // requests().
  ASSERT_TRUE(peer.waitForRequests(1, kGuard));
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Basic Ym90OnMzY3I6dA==");

  // get follows the 302 to /new. The empty Location shows that the headers come from the final
  // response.
  Result<Response> moved = client.get(peer.url() + "/old");
  ASSERT_TRUE(moved.ok()) << moved.error().what();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved");
  EXPECT_EQ(moved->header("Location"), "") << "headers are the final response's";
}

TEST(HttpRoundTrip, MaxBodyBytesKeepsThePrefix) {
  FakeHttpPeer peer;
  peer.on("GET", "/big", 200, std::string(100000, 'x') + "tail");
  Client client(kGuard);
  // The body is cut to its first 10 bytes without an error, and the status stays 200.
  client.setMaxBodyBytes(10);
  Result<Response> resp = client.get(peer.url() + "/big");
  ASSERT_TRUE(resp.ok()) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(10, 'x'));
}

// ---- client errors ---------------------------------------------------------

TEST(HttpClient, ConnectionRefusedReadsLikeGo) {
  RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string hostPort = refused.hostPort();

  Client client(kGuard);
  Result<Response> r = client.post("http://" + hostPort + "/register", "{}", "application/json");
  ASSERT_FALSE(r.ok());
  // The error names the method in title case, the quoted URL and the dial failure, and its kind is
  // Connection.
  EXPECT_EQ(r.error().what(),
            "Post \"http://" + hostPort + "/register\": dial tcp " + hostPort + ": connect: connection refused");
  EXPECT_TRUE(r.error().is(ErrorKind::Connection));

  Request del;
  del.method = "DELETE";
  // The password in the URL's user part is masked as "xxxxx" in the error text and never appears
  // in it.
  del.url = "http://bot:hunter2@" + hostPort + "/x";
  r = client.send(del);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what().rfind("Delete \"http://bot:xxxxx@" + hostPort + "/x\": ", 0), 0u) << r.error().what();
  EXPECT_EQ(r.error().what().find("hunter2"), std::string::npos);
}

TEST(HttpClient, LoopbackIsNeverProxied) {
  RefusedPort proxy;
  ASSERT_NE(proxy.port(), 0);
  FakeHttpPeer peer;
  peer.on("GET", "/direct", 200, "direct");
  // Both proxy variables point at a refused port, so a proxied request would fail. The variables
  // are unset before the asserts, so later tests never see them.
  const std::string proxyURL = "http://" + proxy.hostPort();
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  // The Client is built and used while the variables are set, so they are present whether it reads
  // them at construction or when sending.
  Result<Response> r = Client(kGuard).get(peer.url() + "/direct");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, TimeoutIsTimeoutKind) {
  // The handler is held at the gate past the 200 ms limit, so the client times out with kind
  // Timeout and a message about awaiting headers. open() afterwards lets the handler return so the
  // server can stop.
  Gate gate;
  LiveServer live;
  live.server.handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    gate.arrive();
    gate.pass();
    res.body = "late";
  });
  live.start();
  Client client(200ms);
  Result<Response> r = client.get(live.url("/slow"));
  gate.open();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_EQ(r.error().what(), "Get \"" + live.url("/slow") +
                                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// The client has no time-out, and send blocks on another thread until the flag is raised. The
// future must then be ready within kGuard with kind Canceled and "context canceled".
TEST(HttpClient, CancelFlagAbortsTheTransfer) {
  Gate gate;
  LiveServer live;
  live.server.handle("/hang", [&](const ServerRequest&, ServerResponse& res) {
    gate.arrive();
    gate.pass();
    res.body = "too late";
  });
  live.start();
  Client client;  // no time-out: only the flag can end it

  std::atomic<bool> cancel{false};
  auto pending = std::async(std::launch::async, [&] {
    Request req;
    req.url = live.url("/hang");
    return client.send(req, &cancel);
  });
  // Waiting for the handler's arrival ensures the request is already in flight when the flag is
  // set.
  ASSERT_TRUE(gate.waitArrived(1));
  cancel = true;
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready) << "cancel did not end the transfer";
  // The gate is opened only after the future is ready, so the cancel flag, not the handler
  // finishing, ended the transfer.
  gate.open();
  Result<Response> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(r.error().what(), "Get \"" + live.url("/hang") + "\": context canceled");

  // Already canceled: nothing goes out.
  FakeHttpPeer peer;
  Request again;
  again.url = peer.url() + "/x";
  // cancel is still true, so send fails as Canceled and the peer records nothing.
  Result<Response> r2 = client.send(again, &cancel);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().is(ErrorKind::Canceled));
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, HeaderInjectionIsRefused) {
  FakeHttpPeer peer;
  Client client(kGuard);
  Request req;
  req.url = peer.url() + "/x";
  // A CR LF inside a value, and later a space in a name, are refused before anything is sent, so
  // the peer's record stays empty.
  req.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  Result<Response> r = client.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().what().find("invalid header field value for \"X-Evil\""), std::string::npos);
  req.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(client.send(req).ok());
  EXPECT_TRUE(peer.requests().empty());
}

// ---- escaping ----------------------------------------------------------------

TEST(UrlEscape, MatchesGo) {
  // Query escaping turns a space into '+', percent-encodes the reserved characters with uppercase
  // hex, and keeps letters, digits and "~-._".
  EXPECT_EQ(urlQueryEscape("a b&c=d/e?f+g"), "a+b%26c%3Dd%2Fe%3Ff%2Bg");
  EXPECT_EQ(urlQueryEscape("~-._AZaz09"), "~-._AZaz09");
  EXPECT_EQ(urlQueryEscape("\xc3\xa9"), "%C3%A9");
  // Path escaping works on one segment: a space becomes %20 and '/' is escaped, while "$&+:=@"
  // stay and ", ; ? # %" are encoded.
  EXPECT_EQ(urlPathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlPathEscape("$&+:=@,;?#%"), "$&+:=@%2C%3B%3F%23%25");
  // buildQuery keeps order and duplicate keys, and an empty value still gives "b=".
  EXPECT_EQ(buildQuery({{"b", "2 3"}, {"a", "x&y"}, {"b", ""}}), "b=2+3&a=x%26y&b=");
  EXPECT_EQ(buildQuery({}), "");
  Result<std::string> u = urlQueryUnescape("a+b%2Fc%C3%A9");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, "a b/c\xc3\xa9");
  // A truncated escape or one with non-hex digits makes unescaping fail.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(urlQueryUnescape(bad).ok()) << bad;
}

// ---- server ------------------------------------------------------------------

TEST(HttpServer, RoutingIsExactPathAnyMethod) {
  // Routes match the exact path under any method. A trailing slash, different case or the root all
  // get the plain-text 404 body with nosniff.
  LiveServer live;
  live.server.handle("/known", [](const ServerRequest& r, ServerResponse& res) { res.body = r.method; });
  live.server.handle("/conflict", [](const ServerRequest&, ServerResponse& res) {
    res.setHeader("X-Keep", "1");
    // writeError adds a newline and sets the text headers, so Content-Length is 14 (13 characters
    // plus the newline). X-Keep, set before it, survives.
    writeError(res, 409, "already there");
  });
  live.start();
  Client client(kGuard);

  Result<Response> known = client.get(live.url("/known?x=1"));
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(known->status, 200);
  EXPECT_EQ(known->body, "GET");
  // Positional initialisation in Request's field order: a DELETE to /known with body "x" and no
  // basic auth.
  Request del{"DELETE", live.url("/known"), {}, "x", std::nullopt};
  EXPECT_EQ(client.send(del)->body, "DELETE");

  for (std::string path : {"/unknown", "/known/", "/Known", "/"}) {
    SCOPED_TRACE(path);
    Result<Response> r = client.post(live.url(path), "ignored", "text/plain");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }

  Result<Response> err = client.get(live.url("/conflict"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->status, 409);
  EXPECT_EQ(err->body, "already there\n");
  EXPECT_EQ(err->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(err->header("Content-Length"), "14");
  EXPECT_EQ(err->header("X-Keep"), "1");
}

// The path is percent-decoded, while rawQuery stays as sent. query() decodes the first value for a
// key, and a bare key, a bad escape and a missing key all give "". remoteAddr holds the peer's
// address and is never taken from a header.
TEST(HttpServer, RequestAccessors) {
  LiveServer live;
  ServerRequest seen;
  // The handler copies the request out, and the test reads it only after get returns.
  live.server.handle("/p q", [&](const ServerRequest& r, ServerResponse&) { seen = r; });
  live.start();
  Client client(kGuard);
  Result<Response> r = client.get(live.url("/p%20q?q=a+b%26c&q=second&flag&e=%zz"), {{"X-Token", "t1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0") << "an empty 200 still says its length";
  EXPECT_EQ(seen.path, "/p q");
  EXPECT_EQ(seen.rawQuery, "q=a+b%26c&q=second&flag&e=%zz");
  EXPECT_EQ(seen.query("q"), "a b&c");
  EXPECT_EQ(seen.query("flag"), "");
  EXPECT_EQ(seen.query("e"), "");
  EXPECT_EQ(seen.query("missing"), "");
  EXPECT_EQ(seen.header("x-token"), "t1");
  EXPECT_EQ(seen.header("REMOTE_ADDR"), "") << "no headers the client did not send";
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u) << seen.remoteAddr;
}

// The handler sees the client's Accept-Encoding, yet the reply is the full uncompressed body with
// status 200, no Content-Encoding, and the Range header not applied.
TEST(HttpServer, AnswersAreNotRewrittenForAcceptEncodingOrRange) {
  LiveServer live;
  const std::string json = "{\"text\":\"" + std::string(2000, 'a') + "\"}";
  live.server.handle("/doc", [&](const ServerRequest& r, ServerResponse& res) {
    res.setHeader("Content-Type", "application/json");
    res.body = json;
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip, br") << "the handler still sees what was asked";
  });
  live.start();
  Client client(kGuard);
  Result<Response> r = client.get(live.url("/doc"), {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-3"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Encoding"), "");
  EXPECT_EQ(r->body, json);
}

// Five requests are pipelined on one connection. The 4-byte route gets truncated bodies with
// bodyTruncated set, and the dropped bytes must still be consumed so the next request parses. The
// final "Connection: close" makes the server hang up, which gives the EOF.
TEST(HttpServer, BodyLimitTruncatesAndTheConnectionStaysInStep) {
  LiveServer live;
  auto echo = [](const ServerRequest& r, ServerResponse& res) {
    res.body = r.body + (r.bodyTruncated ? "|truncated" : "|whole");
  };
  // The third argument is this route's body limit in bytes; /full keeps the default.
  live.server.handle("/limited", echo, 4);
  live.server.handle("/full", echo);
  live.start();

  RawConn c(live.server.port());
  ASSERT_TRUE(c.connected());
  // Far longer than one read, so what is dropped must really be read through.
  const std::string big = "0123" + std::string(200000, 'z');
  c.send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  // The chunks "abc" and "defgh", with an extension and a trailer, cut to 4 bytes give "abcd".
  c.send("POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n5;ext=1\r\ndefgh\r\n0\r\nX-Trailer: t\r\n\r\n");
  c.send("POST /full HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  c.send("GET /full HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.readToEof();
  EXPECT_TRUE(c.eof());
  EXPECT_NE(all.find("\r\n\r\n0123|truncated"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nabcd|truncated"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nhello world|whole"), std::string::npos) << all;
  EXPECT_NE(all.find("HTTP/1.1 404"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\n|whole"), std::string::npos) << all;
  // Exactly five status lines means every pipelined request got one answer, with no leftover body
  // bytes read as a request.
  EXPECT_EQ(count(all, "HTTP/1.1 "), 5u) << all;
}

TEST(HttpServer, MalformedRequestsAreRefusedAndTheServerLivesOn) {
  LiveServer live;
  live.server.handle("/x", [](const ServerRequest& r, ServerResponse& res) { res.body = "ok"; });
  live.start();
  // Inputs: a line with no parts, an unknown method, an unknown version, a non-numeric length, two
  // conflicting lengths, a bad chunk size, an unsupported transfer encoding, and a bad escape in
  // the path.
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "BREW /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/9.9\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
  };
  for (const std::string& input : bad) {
    SCOPED_TRACE(input);
    RawConn c(live.server.port());
    ASSERT_TRUE(c.connected());
    c.send(input);
    std::string got = c.readToEof();
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    EXPECT_TRUE(c.eof()) << "a refused request closes the connection";
  }
  {
    // Headers without end: cut off at about 1 MiB instead of growing.
    RawConn c(live.server.port());
    ASSERT_TRUE(c.connected());
    // 2 << 20 bytes, twice the cut-off, with no end of headers; the server is only required to
    // close the connection.
    c.send("GET /x HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a'));
    c.readToEof();
    EXPECT_TRUE(c.eof());
  }
  Result<Response> ok = Client(kGuard).get(live.url("/x"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "ok");
}

// A second listen on a taken port fails with the bind error text. A shutdown before serve() makes
// serve() return ServerClosed, and serve() without listen() fails.
TEST(HttpServer, ListenAndServeErrors) {
  Server first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).ok());
  Server second;
  Status st = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  // A stop before serve(): serve() reports ServerClosed at once.
  first.shutdown(1s);
  Status served = first.serve();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().is(ErrorKind::ServerClosed));

  Server never;
  EXPECT_FALSE(never.serve().ok()) << "serve without listen";
}

TEST(HttpServer, LeavesSigpipeAlone) {
  // Child processes inherit an ignored SIGPIPE; a server must not cause that.
  struct sigaction dfl {}, before {}, after {};
  // SIG_DFL is installed while the old action is saved; a Server is built and destroyed; restoring
  // the old action reads back what was in place, and that must still be SIG_DFL.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &before), 0);
  { Server s; }
  ASSERT_EQ(::sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// ---- streaming and stopping --------------------------------------------------

TEST(HttpServerStream, ManyStreamsShortRequestsAndAGracefulStop) {
  constexpr int kStreams = 12;  // more than any fixed worker pool would hold
  // Counts the streams whose loop ended because the server was stopping; shutdown must end all
  // twelve that way.
  std::atomic<int> endedByStop{0};
  LiveServer live;
  live.server.handle("/events", [&](const ServerRequest&, ServerResponse& res) {
    res.setHeader("Content-Type", "text/event-stream");
    // The server has to drop this value and frame the stream as chunked, as the header checks
    // below show.
    res.setHeader("Content-Length", "999");  // must not clash with chunked framing
    res.stream([&](StreamWriter& w) {
      w.write("data: hello\n\n");
      while (w.waitFor(250ms)) w.write(": keep-alive\n\n");
      if (w.stopping()) ++endedByStop;
    });
  });
  live.server.handle("/ping", [](const ServerRequest&, ServerResponse& res) { res.body = "pong"; });
  live.start();

  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConn>(live.server.port()));
    ASSERT_TRUE(streams.back()->connected());
    streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& s : streams) {
    std::string head = s->readUntil("data: hello\n\n");
    ASSERT_NE(head.find("data: hello\n\n"), std::string::npos) << head;
    // Each stream keeps its Content-Type, is chunked, and carries no Content-Length.
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  }
  // A connection with no request yet must be closed by shutdown too, with nothing written to it.
  RawConn idle(live.server.port());  // connected, never sends a byte
  ASSERT_TRUE(idle.connected());

  // With all twelve streams open, a short request is still answered, so the streams do not block
  // other connections.
  Result<Response> pong = Client(kGuard).get(live.url("/ping"));
  ASSERT_TRUE(pong.ok()) << pong.error().what();
  EXPECT_EQ(pong->body, "pong");

  // The streams end on their own once they see the stop, so shutdown returns
  // long before the grace is used up.
  const auto grace = 30s;
  auto t0 = std::chrono::steady_clock::now();
  live.server.shutdown(grace);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, grace);
  EXPECT_EQ(endedByStop.load(), kStreams);
  for (auto& s : streams) {
    std::string all = s->readToEof();
    EXPECT_TRUE(s->eof());
    // The last five bytes are the zero-length chunk that ends a chunked body.
    EXPECT_EQ(all.substr(all.size() - 5), "0\r\n\r\n") << "the chunked stream is properly ended";
  }
  EXPECT_EQ(idle.readToEof(), "");
  EXPECT_TRUE(idle.eof());
  ASSERT_EQ(live.served.wait_for(kGuard), std::future_status::ready);
  Status st = live.served.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::ServerClosed));
}

// While a handler is held, shutdown runs on another thread. serve() returns ServerClosed at once,
// new connections are refused and shutdown keeps waiting. Once the gate opens, the request
// completes with 200 and shutdown returns.
TEST(HttpServerStop, InFlightRequestFinishesWithinGrace) {
  Gate gate;
  LiveServer live;
  live.server.handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    gate.arrive();
    gate.pass();
    res.body = "done";
  });
  live.start();
  const int port = live.server.port();
  auto pending = std::async(std::launch::async, [&] { return Client(kGuard).get(live.url("/slow")); });
  ASSERT_TRUE(gate.waitArrived(1));

  auto stopper = std::async(std::launch::async, [&] { live.server.shutdown(30s); });
  // serve() returns as soon as the stop begins, with the request still running.
  ASSERT_EQ(live.served.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(live.served.get().error().is(ErrorKind::ServerClosed));
  EXPECT_FALSE(RawConn(port).connected()) << "no new connections once stopping";
  // wait_for(0s) checks the state without blocking; timeout means shutdown is still waiting.
  EXPECT_EQ(stopper.wait_for(0s), std::future_status::timeout) << "shutdown waits for the request";

  gate.open();
  Result<Response> r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(stopper.wait_for(kGuard), std::future_status::ready);
}

TEST(HttpServerStop, CloseDropsConnectionsAtOnce) {
  Gate gate;
  LiveServer live;
  live.server.handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    gate.arrive();
    gate.pass();
    res.body = "never seen";
  });
  live.start();
  // The client has no time-out, so only the server cutting the connection can end this get.
  auto pending = std::async(std::launch::async, [&] { return Client().get(live.url("/slow")); });
  ASSERT_TRUE(gate.waitArrived(1));
  live.server.close();
  // The client sees its connection cut while the handler is still held.
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready);
  Result<Response> r = pending.get();
  EXPECT_FALSE(r.ok());
  gate.open();
  // A second close and a later shutdown must both return, and serve() still reports ServerClosed.
  live.server.close();  // again: harmless
  live.server.shutdown(1s);
  ASSERT_EQ(live.served.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(live.served.get().error().is(ErrorKind::ServerClosed));
}

// The handler arrives once after the first write. When the block ends, RawConn's destructor closes
// the socket, and the second arrival requires stopping() to be true and a write to fail.
TEST(HttpServerStop, StreamingHandlerSeesClientGoAway) {
  Gate gate;
  LiveServer live;
  live.server.handle("/events", [&](const ServerRequest&, ServerResponse& res) {
    res.stream([&](StreamWriter& w) {
      w.write("first\n");
      gate.arrive();
      while (w.waitFor(50ms)) {
      }
      if (w.stopping() && !w.write("after")) gate.arrive();
    });
  });
  live.start();
  {
    RawConn c(live.server.port());
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(c.readUntil("first\n").find("first\n"), std::string::npos);
    ASSERT_TRUE(gate.waitArrived(1));
  }  // hang up
  EXPECT_TRUE(gate.waitArrived(2)) << "the stream noticed the client leave";
}

// ---- the fake peer itself ----------------------------------------------------

TEST(FakeHttpPeer, ScriptsReplaceAndRecordsCanBeCleared) {
  // A second on() for the same method and path replaces the first. An unscripted method gets the
  // plain 404, and both requests are recorded. waitForRequests with 0 ms returns false at once
  // when too few requests have arrived, and clear() drops the records but keeps the script.
  FakeHttpPeer peer;
  peer.on("GET", "/a", 200, "one");
  peer.on("GET", "/a", 202, "two", {{"X-V", "2"}});
  Client client(kGuard);
  Result<Response> a = client.get(peer.url() + "/a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, 202);
  EXPECT_EQ(a->body, "two");
  EXPECT_EQ(a->header("X-V"), "2");

  Result<Response> none = client.post(peer.url() + "/a", "p", "text/plain");  // POST is not scripted
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "404 page not found\n");

  ASSERT_TRUE(peer.waitForRequests(2, kGuard));
  std::vector<RecordedRequest> got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "p");
  EXPECT_FALSE(peer.waitForRequests(3, 0ms));
  peer.clear();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(client.get(peer.url() + "/a")->body, "two") << "clear keeps the script";
}

TEST(FakeHttpPeer, AnswersAnotherProcess) {
  // curl in a child process shows the peer answers over a real socket, not only to the in-process
  // Client.
  ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is installed by scripts/install-deps";
  FakeHttpPeer peer;
  peer.on("PUT", "/up", 200, "stored");
  std::string cmd = "/usr/bin/curl -s -X PUT --data-binary 'from another process' " + peer.url() + "/up";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns curl's exit status, and 0 means the transfer succeeded.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "stored");
  ASSERT_TRUE(peer.waitForRequests(1, kGuard));
  EXPECT_EQ(peer.requests()[0].body, "from another process");
}

}  // namespace
}  // namespace zerav::http
