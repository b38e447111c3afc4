// What the stand-in programs share: arguments, listening on loopback, writing
// the chosen port to a file, and serving until SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "platform/signals.h"

namespace zerav::standin {

struct Args {
  int port = 0;
  std::string portFile;
  int status = 200;
};

inline Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") a.port = std::atoi(argv[i + 1]);
    else if (k == "--port-file") a.portFile = argv[i + 1];
    else if (k == "--status") a.status = std::atoi(argv[i + 1]);
  }
  return a;
}

// Listens on 127.0.0.1, publishes the port, serves until a signal; the exit status.
inline int serve(http::Server& server, const Args& a, const char* name) {
  sig::SignalWatcher signals;
  if (auto st = server.listen("127.0.0.1", a.port); !st) {
    std::cerr << name << ": " << st.error().message << "\n";
    return 1;
  }
  if (!a.portFile.empty()) {
    std::ofstream(a.portFile + ".tmp") << server.port() << "\n";
    std::rename((a.portFile + ".tmp").c_str(), a.portFile.c_str());
  }
  std::cerr << name << ": listening on 127.0.0.1:" << server.port() << std::endl;
  std::thread stopper([&] {
    signals.wait(std::stop_token{});
    server.shutdown(std::chrono::seconds(1));
  });
  (void)server.serve();
  stopper.join();
  return 0;
}

}  // namespace zerav::standin
