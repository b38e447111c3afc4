// The incoming side of HTTP, over cpp-httplib: the per-slot listener and the
// dispatcher are built on Server. It behaves like a Go net/http server with an
// exact-path mux: one thread per connection (long-lived event streams never
// starve short requests), keep-alive, no read or write time-outs, and a
// graceful shutdown that lets requests in progress finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"

namespace zerav::http {

struct ServerRequest {
  std::string method, path, rawQuery;  // path is percent-decoded, rawQuery is not
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port", "[ip6]:port" for IPv6
  bool bodyTruncated = false;  // the body was longer than the route's limit

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // The first value of key in rawQuery (Go's r.URL.Query().Get), "" if absent.
  std::string query(std::string_view key) const;
};

// What a streaming handler writes through. Each write goes out at once as one
// chunk of a chunked response.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // false once the client is gone or the server is stopping; nothing is sent then.
  virtual bool write(std::string_view data) = 0;
  // true once the server is shutting down or the client has disconnected.
  virtual bool stopping() const = 0;
  // Sleeps up to d; returns false early as soon as stopping() turns true.
  virtual bool waitFor(std::chrono::milliseconds d) = 0;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by stream(). Public so a handler's tests can drive it with their own
  // StreamWriter.
  std::function<void(StreamWriter&)> streamer;

  // Replaces every header of that name.
  void setHeader(std::string name, std::string value);
  // Answer with a chunked stream instead of body: the headers and status set
  // so far go out first, then fn runs on the connection's thread.
  void stream(std::function<void(StreamWriter&)> fn) { streamer = std::move(fn); }
};

// Go's http.Error: msg + "\n" as text/plain with X-Content-Type-Options: nosniff.
void writeError(ServerResponse& res, int status, std::string_view msg);

class Server {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
  // No request body is kept beyond this, whatever a route allows.
  static constexpr size_t kMaxBodyBytes = size_t(256) << 20;

  Server();
  // Stops at once (as close()) and joins every connection thread; serve()
  // must have returned by then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Exact path, any method. At most bodyLimit bytes of a body are kept; the
  // rest is read and dropped and the request says bodyTruncated.
  void handle(std::string path, Handler h, size_t bodyLimit = SIZE_MAX);
  // Takes the requests no path matches, instead of the default 404.
  void handleOther(Handler h, size_t bodyLimit = SIZE_MAX);

  // Binds and listens; port 0 picks a free one (see port()). An empty host
  // listens on all addresses.
  Status listen(std::string host, int port);
  int port() const;
  // Accepts until stopped; returns ErrorKind::ServerClosed after shutdown()
  // or close(), at once when the stop begins.
  Status serve();
  // No new connections, idle ones closed, streams see stopping(); requests in
  // progress get up to grace to finish, then their connections are cut.
  // Returns when all connections are gone or the grace is over.
  void shutdown(std::chrono::milliseconds grace);
  // shutdown without grace: every connection is cut at once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerav::http
