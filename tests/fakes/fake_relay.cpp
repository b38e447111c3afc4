// A stand-in for the webhook relay, for the demo and for manual runs: accepts
// POST and DELETE /register, answers 200, and prints each request it received.
//   fake-relay [--port N] [--port-file PATH] [--status CODE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  int port = 0;
  int status = 200;
  std::string portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--port-file") portFile = argv[i + 1];
    else if (a == "--status") status = std::atoi(argv[i + 1]);
  }
  zerav::sig::SignalWatcher signals;
  zerav::http::Server server;
  std::mutex outMu;
  server.handle("/register", [&](const zerav::http::ServerRequest& req, zerav::http::ServerResponse& resp) {
    {
      std::lock_guard<std::mutex> lock(outMu);
      std::cout << "relay received: " << req.method << " " << req.path << " " << req.body << std::endl;
    }
    if (req.method != "POST" && req.method != "DELETE") {
      zerav::http::writeError(resp, 405, "method not allowed");
      return;
    }
    resp.status = status;
  });
  if (auto st = server.listen("127.0.0.1", port); !st) {
    std::cerr << "fake-relay: " << st.error().message << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    std::ofstream(portFile + ".tmp") << server.port() << "\n";
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  }
  std::cerr << "fake-relay: listening on 127.0.0.1:" << server.port() << std::endl;
  std::thread stopper([&] {
    signals.wait(std::stop_token{});
    server.shutdown(std::chrono::seconds(1));
  });
  (void)server.serve();
  stopper.join();
  return 0;
}
