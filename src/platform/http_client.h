// The outgoing side of HTTP, over libcurl. Every call the program makes to a
// forge, a homeserver, Loki, Sourcebot, Typesense or the relay goes through
// Client::send. A transport failure is an Error; a failed HTTP status is not —
// the caller gets the Response and decides what a 404 or a 500 means to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zerav::http {

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared case-insensitively), or "" if absent.
// ASCII case-insensitive equality, as header names compare.
bool equalFold(std::string_view a, std::string_view b);
std::string headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, after any redirects
  std::string body;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

class Client {
 public:
  // timeout covers connect and the whole transfer; 0 means none.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Safe to call from many threads at once. When *cancel turns true the
  // transfer is abandoned within about 100 ms (ErrorKind::Canceled).
  Result<Response> send(const Request& req, const std::atomic<bool>* cancel = nullptr) const;

  Result<Response> get(std::string url, Headers headers = {}) const;
  // contentType, when not empty, replaces any Content-Type in headers.
  Result<Response> post(std::string url, std::string body, std::string contentType,
                        Headers headers = {}) const;

  // Keep at most n bytes of a response body; the transfer stops there and the
  // Response carries the first n bytes (like reading through io.LimitReader).
  // Set it before the Client is shared between threads.
  void setMaxBodyBytes(size_t n) { maxBodyBytes_ = n; }

 private:
  std::chrono::milliseconds timeout_;
  size_t maxBodyBytes_ = SIZE_MAX;
};

// Go's url.QueryEscape: unreserved bytes kept, ' ' -> '+', the rest %XX.
std::string urlQueryEscape(std::string_view s);
// Go's url.PathEscape: escapes one path segment ('/' becomes %2F).
std::string urlPathEscape(std::string_view s);
// Go's url.QueryUnescape: '+' -> ' ', %XX decoded; a bad escape is an Error.
Result<std::string> urlQueryUnescape(std::string_view s);
// "k=v&k2=v2" in the given order, both sides query-escaped.
std::string buildQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zerav::http
