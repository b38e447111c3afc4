/*
 * Serves scripted answers over a loopback http::Server whose serve loop runs on its own thread.
 * serveOne records each request, then picks a handler by exact method and path. It falls back to
 * the onOther default and then to a 404. It notifies cv_, which waitForRequests waits on.
 */
#include "support/fake_http.h"

#include <gtest/gtest.h>

namespace zerav::testing {

FakeHttpPeer::FakeHttpPeer() {
  server_.handleOther([this](const http::ServerRequest& req, http::ServerResponse& res) { serveOne(req, res); });
  Status st = server_.listen("127.0.0.1", 0);
  if (!st.ok()) {
    ADD_FAILURE() << "fake HTTP peer cannot listen: " << st.error().what();
    return;
  }
  port_ = server_.port();
  serveThread_ = std::thread([this] { (void)server_.serve(); });
}

FakeHttpPeer::~FakeHttpPeer() {
  server_.close();
  if (serveThread_.joinable()) serveThread_.join();
}

std::string FakeHttpPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpPeer::on(std::string method, std::string path, int status, std::string body, http::Headers headers) {
  onFunc(std::move(method), std::move(path),
         [status, body = std::move(body), headers = std::move(headers)](const RecordedRequest&,
                                                                         http::ServerResponse& res) {
           res.status = status;
           res.body = body;
           res.headers = headers;
         });
}

void FakeHttpPeer::onFunc(std::string method, std::string path, Func f) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[{std::move(method), std::move(path)}] = std::move(f);
}

std::vector<RecordedRequest> FakeHttpPeer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

bool FakeHttpPeer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return recorded_.size() >= n; });
}

void FakeHttpPeer::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the record is cleared. A later waitForRequests(n) counts from zero again, and the script
  // stays.
  recorded_.clear();
}

void FakeHttpPeer::onOther(Func f) {
  std::lock_guard<std::mutex> lock(mu_);
  other_ = std::move(f);
}

void FakeHttpPeer::serveOne(const http::ServerRequest& req, http::ServerResponse& res) {
  RecordedRequest rec{req.method, req.path, req.rawQuery, req.headers, req.body};
  Func answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recorded_.push_back(rec);
    auto it = script_.find({req.method, req.path});
    // The handler is copied under mu_ and run after mu_ is released. A slow or streaming answer
    // therefore never blocks recording, and a concurrent onFunc that replaces it leaves the
    // running copy intact.
    if (it != script_.end()) answer = it->second;
    else answer = other_;
  }
  cv_.notify_all();
  if (answer) {
    answer(rec, res);
  } else {
    http::writeError(res, 404, "404 page not found");
  }
}

}  // namespace zerav::testing
