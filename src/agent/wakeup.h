// `zerav agent wakeup`: the per-slot listener that turns events into WAKEUP
// lines, queued events and backend calls.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/pending_queue.h"
#include "agent/relay.h"
#include "platform/cli.h"
#include "platform/http_server.h"

namespace zerav::matrix {
class MatrixSyncer;
}

namespace zerav::agent {

struct WakeupOptions {
  RelayFlags relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL;
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::string backend;
  std::string piBinary;
  std::string piProvider;
  std::string piModel;
};

// "a, b,,c " -> {a, b, c}
std::set<std::string> parseFilterList(const std::string& csv);

// The request-facing half of a running listener, separate from start-up so the
// handlers can be exercised on their own.
class Listener {
 public:
  Listener(std::string slot, std::set<std::string> eventFilter, std::set<std::string> workflowFilter,
           DispatchBackend* backend, int wakeupFd = 1);

  void handleWakeup(const http::ServerRequest& req, http::ServerResponse& res);
  void handlePending(const http::ServerRequest& req, http::ServerResponse& res);
  void handleHealthz(const http::ServerRequest& req, http::ServerResponse& res);
  // A Matrix message of one of the slot's rooms.
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body);

  // Set before serving starts; handlers only read it.
  void setSyncer(matrix::MatrixSyncer* syncer) { syncer_ = syncer; }
  PendingQueue& queue() { return queue_; }
  void registerHandlers(http::Server& server);

 private:
  void writeWakeupLine(const std::string& body);

  const std::string slot_;
  const std::set<std::string> eventFilter_;
  const std::set<std::string> workflowFilter_;
  DispatchBackend* backend_;
  const int wakeupFd_;
  PendingQueue queue_;
  matrix::MatrixSyncer* syncer_ = nullptr;
};

void addWakeupCommand(cli::Command& agent);

}  // namespace zerav::agent
