// How the server is put together:
//
// We run the accept loop and the per-connection keep-alive loop ourselves and
// hand httplib one request at a time (Server::process_request), through our
// own Stream over the socket. That keeps every blocking point in our hands:
// an idle connection waits in poll() next to the server's wake-up eventfd, and
// a request in progress blocks only in recv/send, which ::shutdown() on its
// socket ends when the grace runs out. httplib parses the request line and
// headers and writes the response; a pre-routing hook does the rest (exact-
// path routing, reading the body with its limit, calling the handler), so
// httplib's own routing, body decoding, gzip and Range handling never run.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zerav::http {

namespace {

// Go's DefaultMaxHeaderBytes, with room for the request line.
constexpr size_t kMaxHeaderBytes = (size_t(1) << 20) + 4096;
// An idle keep-alive connection is closed after this long.
constexpr int kIdleTimeoutSec = 90;
constexpr size_t kMaxRequestsPerConn = 1000;
// Longest chunk-size or trailer line accepted in a chunked body.
constexpr size_t kMaxLine = 4096;
constexpr int kMaxTrailers = 100;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }


std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = lower(s[0]);
  return s;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// %XX decoded; a bad escape gives nothing (Go answers 400 to such a path).
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The peer has hung up or reset (pipelined data does not count).
bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; show a.b.c.d.
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// httplib's view of one accepted socket. Reads are buffered (httplib reads
// header lines a byte at a time) and can be capped, which bounds how much a
// client may send as request line and headers. There are no time-outs: a
// blocked read or write ends when the socket is shut down.
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  bool is_readable() const override {
    if (pos_ < len_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool is_writable() const override { return !peerGone(fd_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) return -1;
    size = std::min(size, budget_);
    if (pos_ == len_) {
      if (size >= sizeof buf_) return account(recvSome(ptr, size));
      ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return account(static_cast<ssize_t>(k));
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd_, ptr + off, size - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool buffered() const { return pos_ < len_; }
  void limitReads(size_t n) { budget_ = n; }
  void unlimitReads() { budget_ = SIZE_MAX; }

 private:
  ssize_t recvSome(char* dst, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, dst, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t account(ssize_t n) {
    if (n > 0 && budget_ != SIZE_MAX) budget_ -= std::min(budget_, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  size_t budget_ = SIZE_MAX;
  size_t pos_ = 0, len_ = 0;
  char buf_[16384];
};

// One accepted connection, as seen by the thread serving it.
struct Conn {
  int fd = -1;
  SocketStream* stream = nullptr;
  Headers headers;         // of the current request, as the client sent them
  bool routed = false;     // the current request reached our routing
  bool mustClose = false;  // close after the current response
};

// The connection this thread is serving; httplib's hooks have no other way
// to reach it.
thread_local Conn* tConn = nullptr;

// Request headers httplib adds itself; they never came from the client.
bool addedByHttplib(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct BodyResult {
  bool ok = true;
  bool truncated = false;
  std::string body;
};

// Reads one request body off the stream, keeping at most `keep` bytes and
// dropping the rest, so the connection stays usable for the next request.
class BodyReader {
 public:
  BodyReader(SocketStream& s, size_t keep) : s_(s), keep_(keep) {}

  BodyResult read(const Headers& headers) {
    std::string te;
    std::optional<uint64_t> length;
    for (const Header& h : headers) {
      if (equalFold(h.name, "Transfer-Encoding")) {
        te = std::string(trimSpace(h.value));
      } else if (equalFold(h.name, "Content-Length")) {
        std::optional<uint64_t> n = parseLength(h.value);
        if (!n || (length && *length != *n)) return failed();
        length = n;
      }
    }
    if (!te.empty()) {
      if (!equalFold(te, "chunked") || !chunked()) return failed();
    } else if (length && !take(*length)) {
      return failed();
    }
    return std::move(r_);
  }

 private:
  static std::optional<uint64_t> parseLength(std::string_view v) {
    v = trimSpace(v);
    if (v.empty() || v.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  BodyResult failed() {
    r_.ok = false;
    return std::move(r_);
  }

  bool take(uint64_t n) {
    char buf[16384];
    while (n > 0) {
      ssize_t got = s_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
      if (got <= 0) return false;
      size_t room = keep_ - std::min(keep_, r_.body.size());
      size_t k = std::min(room, static_cast<size_t>(got));
      r_.body.append(buf, k);
      if (k < static_cast<size_t>(got)) r_.truncated = true;
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

  bool line(std::string& out) {
    out.clear();
    char c = 0;
    while (out.size() <= kMaxLine) {
      if (s_.read(&c, 1) != 1) return false;
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out += c;
    }
    return false;
  }

  bool chunked() {
    std::string l;
    for (;;) {
      if (!line(l)) return false;
      uint64_t size = 0;
      size_t i = 0;
      for (; i < l.size() && hexValue(l[i]) >= 0; ++i) {
        if (i >= 15) return false;  // more than 2^60 bytes: nonsense
        size = size * 16 + static_cast<uint64_t>(hexValue(l[i]));
      }
      std::string_view rest = trimSpace(std::string_view(l).substr(i));
      if (i == 0 || (!rest.empty() && rest.front() != ';')) return false;
      if (size == 0) break;
      if (!take(size)) return false;
      if (!line(l) || !l.empty()) return false;
    }
    for (int i = 0; i < kMaxTrailers; ++i) {
      if (!line(l)) return false;
      if (l.empty()) return true;
    }
    return false;
  }

  SocketStream& s_;
  size_t keep_;
  BodyResult r_;
};

// What a streaming handler writes through: one httplib chunk per write.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, int fd, int wakeFd, const std::atomic<bool>& stop)
      : sink_(sink), fd_(fd), wakeFd_(wakeFd), stop_(stop) {}

  bool write(std::string_view data) override {
    if (stopping()) return false;
    if (data.empty()) return true;  // an empty chunk would end the stream
    if (!sink_.write(data.data(), data.size())) {
      broken_ = true;
      return false;
    }
    return true;
  }

  bool stopping() const override { return broken_ || stop_.load() || peerGone(fd_); }

  bool waitFor(std::chrono::milliseconds d) override {
    auto deadline = std::chrono::steady_clock::now() + std::min(d, std::chrono::milliseconds(INT_MAX));
    for (;;) {
      if (stopping()) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    }
  }

  bool broken() const { return broken_; }

 private:
  httplib::DataSink& sink_;
  int fd_;
  int wakeFd_;
  const std::atomic<bool>& stop_;
  bool broken_ = false;
};

// httplib's task queue, one thread per task: every connection gets its own
// thread, so long-lived streams never hold up short requests. Threads are
// tracked, reaped once finished, and all joined by shutdown().
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    if (!start(fn)) fn();  // no thread to be had: serve it here rather than drop it
  }

  void shutdown() override {
    for (;;) {
      std::list<Entry> all;
      {
        std::lock_guard<std::mutex> lock(mu_);
        all.splice(all.end(), entries_);
      }
      if (all.empty()) return;
      for (Entry& e : all) e.thread.join();
    }
  }

  // false if no thread could be started (fn is left untouched then).
  bool start(const std::function<void()>& fn) {
    reap();
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace_back();
    auto it = std::prev(entries_.end());
    try {
      it->thread = std::thread([this, it, fn] {
        fn();
        std::lock_guard<std::mutex> l(mu_);
        it->done = true;
      });
    } catch (const std::system_error&) {
      entries_.erase(it);
      return false;
    }
    return true;
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  void reap() {
    std::list<Entry> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), entries_, it);
        it = next;
      }
    }
    for (Entry& e : finished) e.thread.join();
  }

  std::mutex mu_;
  std::list<Entry> entries_;
};

// httplib::Server with its request processing opened up to us.
class Engine final : public httplib::Server {
 public:
  Engine() {
    // httplib ends chunked responses early once svr_sock_ is invalid (its own
    // listen loop has stopped). We never run that loop; our streams end
    // through StreamWriter::stopping(), so keep it "valid" for good.
    svr_sock_ = 0;
  }

  bool processRequest(httplib::Stream& s, bool closeConnection, bool& connectionClosed,
                      const std::function<void(httplib::Request&)>& setup) {
    return process_request(s, closeConnection, connectionClosed, setup);
  }
};

// Reads come from a fixed text, writes go nowhere. See warmUp().
class ScriptedStream final : public httplib::Stream {
 public:
  explicit ScriptedStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return !in_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t k = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), k);
    in_.remove_prefix(k);
    return static_cast<ssize_t>(k);
  }
  using httplib::Stream::write;
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
};

// httplib::Server's constructor sets SIGPIPE to SIG_IGN for the whole process,
// which every child process would then inherit. We write with MSG_NOSIGNAL and
// need none of it, so the previous disposition is put back. Servers built at
// the same time in several threads take turns, or one might save the other's
// SIG_IGN as "previous".
class SigpipeKeeper {
 public:
  SigpipeKeeper() : lock_(mutex()) { saved_ = ::sigaction(SIGPIPE, nullptr, &old_) == 0; }
  void restore() {
    if (saved_) ::sigaction(SIGPIPE, &old_, nullptr);
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  std::unique_lock<std::mutex> lock_;
  struct sigaction old_ {};
  bool saved_ = false;
};

Error serverClosed() { return Error("http: Server closed", ErrorKind::ServerClosed); }

}  // namespace

std::string ServerRequest::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> k = urlQueryUnescape(pair.substr(0, eq));
    if (!k.ok() || *k != key) continue;
    Result<std::string> v = urlQueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v.ok()) return *v;
  }
  return "";
}

void ServerResponse::setHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

void writeError(ServerResponse& res, int status, std::string_view msg) {
  res.status = status;
  res.streamer = nullptr;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(msg) + "\n";
}

struct Server::Impl {
  struct Route {
    Handler handler;
    size_t bodyLimit;
  };

  SigpipeKeeper sigpipe;  // first: it brackets the construction of engine
  Engine engine;
  ConnectionThreads threads;
  int wakeFd = -1;  // an eventfd; readable from the moment the stop begins
  std::atomic<bool> stopFlag{false};

  mutable std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends
  std::map<std::string, std::shared_ptr<const Route>> routes;
  std::shared_ptr<const Route> other;
  std::set<Conn*> conns;
  int listenFd = -1;
  int boundPort = 0;
  bool stopping = false;
  bool serving = false;

  Impl() {
    sigpipe.restore();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    engine.set_keep_alive_timeout(kIdleTimeoutSec);
    engine.set_keep_alive_max_count(kMaxRequestsPerConn);
    engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (tConn == nullptr) {
        // Only warmUp() gets here: answer with an (empty) chunked stream.
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
          sink.done();
          return true;
        });
      } else {
        tConn->routed = true;
        route(*tConn, req, res);
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    warmUp();
  }

  // httplib keeps a few function-local statics on its request and chunked-
  // response paths (the "0\r\n\r\n" end marker among them). Their first use
  // is thread-safe, but the library is not built for ThreadSanitizer, which
  // then reports the first concurrent streams as racing on them. One request
  // through those paths, once per process and before any connection thread
  // exists, settles them.
  void warmUp() {
    static std::once_flag once;
    std::call_once(once, [this] {
      ScriptedStream s("GET / HTTP/1.1\r\nHost: warm-up\r\n\r\n");
      bool closed = false;
      engine.processRequest(s, true, closed, nullptr);
    });
  }

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  std::shared_ptr<const Route> lookup(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(path);
    return it != routes.end() ? it->second : other;
  }

  Status listen(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(mu);
    std::string where = joinHostPort(host, port);
    if (stopping) return serverClosed();
    if (listenFd >= 0) return errorf("listen tcp {}: already listening", where);
    if (wakeFd < 0) return errorf("listen tcp {}: no eventfd for the server", where);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return errorf("listen tcp {}: lookup {}: {}", where, host, ::gai_strerror(rc));
    std::vector<addrinfo*> candidates;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
    if (host.empty()) {
      // All addresses: one dual-stack IPv6 socket takes IPv4 as well.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](addrinfo* a, addrinfo* b) { return a->ai_family == AF_INET6 && b->ai_family != AF_INET6; });
    }
    std::string lastErr = "no usable address";
    for (addrinfo* ai : candidates) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        lastErr = "socket: " + errnoText(errno);
        continue;
      }
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        lastErr = "bind: " + errnoText(errno);
        ::close(fd);
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        lastErr = "listen: " + errnoText(errno);
        ::close(fd);
        continue;
      }
      std::string ip;
      int bound = 0;
      addressOf(fd, false, ip, bound);
      listenFd = fd;
      boundPort = bound;
      ::freeaddrinfo(found);
      return okStatus();
    }
    ::freeaddrinfo(found);
    return errorf("listen tcp {}: {}", where, lastErr);
  }

  Status serve() {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return serverClosed();
      if (serving) return Error("http: Server already serving");
      if (listenFd < 0) return Error("http: serve called before listen");
      serving = true;
      fd = listenFd;
    }
    Status st = acceptLoop(fd);
    std::lock_guard<std::mutex> lock(mu);
    serving = false;
    if (listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
    }
    return st;
  }

  Status acceptLoop(int fd) {
    int backoffMs = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errorf("accept tcp: poll: {}", errnoText(errno));
      if (stopFlag.load()) return serverClosed();
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        if (stopFlag.load()) return serverClosed();
        switch (err) {
          case EAGAIN:
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
            continue;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM: {
            // Out of descriptors or memory: back off as Go does, 5 ms doubling to 1 s.
            backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
            pollfd wake{wakeFd, POLLIN, 0};
            ::poll(&wake, 1, backoffMs);
            continue;
          }
          default:
            return errorf("accept tcp: {}", errnoText(err));
        }
      }
      backoffMs = 0;
      if (!threads.start([this, c] { serveConnection(c); })) ::close(c);
    }
  }

  void serveConnection(int fd) {
    SocketStream stream(fd);
    Conn conn;
    conn.fd = fd;
    conn.stream = &stream;
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      admitted = !stopping;
      if (admitted) conns.insert(&conn);
    }
    if (admitted) {
      tConn = &conn;
      bool refused = false;
      try {
        refused = !connectionLoop(conn);
      } catch (...) {
        // Nothing may escape a connection thread; the connection just ends.
      }
      tConn = nullptr;
      if (refused) drainBeforeClose(fd);
      {
        std::lock_guard<std::mutex> lock(mu);
        conns.erase(&conn);
      }
      cv.notify_all();
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // After refusing a request the client may still be sending. Closing with
  // unread input makes the kernel answer with a reset, which can destroy our
  // reply before the client has read it; so end our side and read on,
  // briefly, until the client closes too.
  void drainBeforeClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    constexpr auto kLinger = std::chrono::milliseconds(500);
    size_t budget = size_t(1) << 20;
    auto deadline = std::chrono::steady_clock::now() + kLinger;
    char buf[16384];
    while (budget > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      budget -= std::min(budget, static_cast<size_t>(n));
    }
  }

  // Waits for the next request on an idle connection: true when bytes arrive,
  // false on the idle time-out or when the stop begins.
  bool awaitRequest(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, kIdleTimeoutSec * 1000);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
  }

  // Serves requests until the connection should close; false when we close
  // it after a refused request (or a handler's "Connection: close") and the
  // client may still be sending.
  bool connectionLoop(Conn& conn) {
    SocketStream& s = *conn.stream;
    auto setup = [&conn](httplib::Request& req) { takeHeaders(conn, req); };
    for (size_t served = 0;; ++served) {
      if (!s.buffered() && !awaitRequest(conn.fd)) return true;
      if (stopFlag.load()) return true;
      // The last request of a connection is answered with "Connection: close".
      bool last = served + 1 >= kMaxRequestsPerConn || stopFlag.load();
      conn.routed = false;
      conn.mustClose = false;
      conn.headers.clear();
      s.limitReads(kMaxHeaderBytes);
      bool closed = false;
      bool ok = engine.processRequest(s, last, closed, setup);
      // A request httplib turned down itself (bad request line or headers)
      // leaves the stream in an unknown place: do not read on.
      if (ok && (!conn.routed || conn.mustClose)) return false;
      if (!ok || closed || last || stopFlag.load()) return true;
    }
  }

  // Runs once the request line and headers are in, before routing.
  static void takeHeaders(Conn& conn, httplib::Request& req) {
    conn.stream->unlimitReads();
    conn.headers.clear();
    for (const auto& [name, value] : req.headers) {
      if (!addedByHttplib(name)) conn.headers.push_back({name, value});
    }
    // Handlers answer as they like; httplib must not gzip or slice that.
    req.headers.erase("Accept-Encoding");
    req.headers.erase("Range");
    req.ranges.clear();
  }

  void route(Conn& conn, const httplib::Request& req, httplib::Response& res) {
    ServerRequest sr;
    sr.method = req.method;
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) sr.rawQuery = std::string(target.substr(q + 1));
    if (!rawPath.empty() && rawPath.front() != '/') {
      // Absolute form, "http://host/path": the path is what routes.
      size_t scheme = rawPath.find("://");
      size_t slash = scheme == std::string_view::npos ? std::string_view::npos : rawPath.find('/', scheme + 3);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
    }
    sr.headers = std::move(conn.headers);
    sr.remoteAddr = joinHostPort(req.remote_addr, req.remote_port);

    ServerResponse out;
    std::optional<std::string> path = pathUnescape(rawPath);
    std::shared_ptr<const Route> r = path ? lookup(*path) : nullptr;
    size_t keep = std::min(r ? r->bodyLimit : size_t(0), Server::kMaxBodyBytes);
    BodyResult body = BodyReader(*conn.stream, keep).read(sr.headers);
    if (!path || !body.ok) {
      writeError(out, 400, "400 Bad Request");
      conn.mustClose = true;
    } else if (!r) {
      writeError(out, 404, "404 page not found");
    } else {
      sr.path = std::move(*path);
      sr.body = std::move(body.body);
      sr.bodyTruncated = body.truncated;
      try {
        r->handler(sr, out);
      } catch (...) {
        out = ServerResponse();
        writeError(out, 500, "Internal Server Error");
        conn.mustClose = true;
      }
    }
    toHttplib(conn, out, res);
  }

  void toHttplib(Conn& conn, ServerResponse& out, httplib::Response& res) {
    res.status = (out.status >= 100 && out.status <= 999) ? out.status : 500;
    std::string streamType;
    for (const Header& h : out.headers) {
      // httplib frames the body; a handler's own framing headers would clash.
      if (equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding")) continue;
      if (equalFold(h.name, "Connection") && equalFold(trimSpace(h.value), "close")) conn.mustClose = true;
      if (out.streamer && equalFold(h.name, "Content-Type")) {
        if (streamType.empty()) streamType = h.value;
        continue;
      }
      res.set_header(h.name, h.value);  // drops values carrying CR or LF
    }
    if (!out.streamer) {
      // Go would sniff the type; for the text our handlers send that is this.
      if (!out.body.empty() && !res.has_header("Content-Type")) {
        res.set_header("Content-Type", "text/plain; charset=utf-8");
      }
      res.body = std::move(out.body);
      return;
    }
    if (streamType.empty()) streamType = "text/plain; charset=utf-8";
    int fd = conn.fd;
    res.set_chunked_content_provider(
        streamType, [this, fd, fn = std::move(out.streamer)](size_t, httplib::DataSink& sink) {
          SinkWriter w(sink, fd, wakeFd, stopFlag);
          try {
            fn(w);
          } catch (...) {
            return false;  // cut the connection: the stream is incomplete
          }
          if (w.broken()) return false;
          sink.done();
          return true;
        });
  }

  void beginStop() {  // mu held
    if (stopping) return;
    stopping = true;
    stopFlag = true;
    uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
      // Cannot fail for an eventfd that is never read; nothing to do anyway.
    }
    if (listenFd >= 0) {
      // Stops listening at once and wakes the accept loop, which closes it.
      ::shutdown(listenFd, SHUT_RDWR);
      if (!serving) {
        ::close(listenFd);
        listenFd = -1;
      }
    }
  }

  void stop(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mu);
    beginStop();
    auto idle = [this] { return conns.empty(); };
    if (grace >= std::chrono::hours(24 * 365)) {
      cv.wait(lock, idle);
    } else if (grace.count() > 0) {
      cv.wait_for(lock, grace, idle);
    }
    // Whatever is still open is cut: blocked reads and writes return at once.
    for (Conn* c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  impl_->stop(std::chrono::milliseconds(0));
  impl_->threads.shutdown();
}

void Server::handle(std::string path, Handler h, size_t bodyLimit) {
  auto r = std::make_shared<const Impl::Route>(Impl::Route{std::move(h), bodyLimit});
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(r);
}

void Server::handleOther(Handler h, size_t bodyLimit) {
  auto r = std::make_shared<const Impl::Route>(Impl::Route{std::move(h), bodyLimit});
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->other = std::move(r);
}

Status Server::listen(std::string host, int port) { return impl_->listen(host, port); }

int Server::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->boundPort;
}

Status Server::serve() { return impl_->serve(); }

void Server::shutdown(std::chrono::milliseconds grace) { impl_->stop(grace); }

void Server::close() { impl_->stop(std::chrono::milliseconds(0)); }

}  // namespace zerav::http
