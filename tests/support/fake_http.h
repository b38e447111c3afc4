// A scripted HTTP peer for tests: it listens on 127.0.0.1 (a free port) from
// construction on, records every request it gets, and answers from a script
// keyed by method and exact path. Other processes can talk to it too — point
// the real zerav binary at url().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace zerav::testing {

struct RecordedRequest {
  std::string method, path, rawQuery;
  http::Headers headers;
  std::string body;  // the exact bytes received
  std::string header(std::string_view name) const { return http::headerValue(headers, name); }
};

class FakeHttpPeer {
 public:
  using Func = std::function<void(const RecordedRequest&, http::ServerResponse&)>;

  FakeHttpPeer();  // a failure to listen is a test failure (port() is 0 then)
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // A fixed answer for method + path; a later call for the same pair replaces it.
  void on(std::string method, std::string path, int status, std::string body, http::Headers headers = {});
  // An answer computed per request; it runs on the connection's thread, outside
  // the peer's lock, and may stream. Replaces any answer for the pair.
  void onFunc(std::string method, std::string path, Func f);
  // Unscripted requests get 404 "404 page not found\n", unless a default is set:
  // then it answers every request that no script names.
  void onOther(Func f);

  std::vector<RecordedRequest> requests() const;
  // true once at least n requests have been recorded.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests; the script stays.
  void clear();

 private:
  void serveOne(const http::ServerRequest& req, http::ServerResponse& res);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> recorded_;
  std::map<std::pair<std::string, std::string>, Func> script_;
  Func other_;

  // Last, so the server (which joins its connection threads) goes first.
  int port_ = 0;
  http::Server server_;
  std::thread serveThread_;
};

}  // namespace zerav::testing
