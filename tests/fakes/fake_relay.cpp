// A stand-in for the webhook relay, for the demo and for manual runs: accepts
// POST and DELETE /register, answers 200, and prints each request it received.
//   fake-relay [--port N] [--port-file PATH] [--status CODE]
#include <iostream>
#include <mutex>

#include "standin.h"

int main(int argc, char** argv) {
  const auto args = zerav::standin::parseArgs(argc, argv);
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
    resp.status = args.status;
  });
  return zerav::standin::serve(server, args, "fake-relay");
}
