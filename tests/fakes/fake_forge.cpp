// A stand-in for the forge's comment endpoint, for the demo and for manual runs:
// accepts POST /api/v1/repos/OWNER/NAME/issues/N/comments, answers 201, and
// prints each comment it received.
//   fake-forge [--port N] [--port-file PATH]
#include <iostream>
#include <mutex>
#include <string>

#include "platform/json.h"
#include "standin.h"

// Serves a loopback HTTP endpoint that takes POST /api/v1/repos/OWNER/NAME/issues/N/comments,
// prints the comment's target, a clipped Authorization value and the body, and answers 201 with a
// JSON id counted from 1. Any other request gets 404. Arguments, listening and shutdown come from
// zerav::standin.
int main(int argc, char** argv) {
  const auto args = zerav::standin::parseArgs(argc, argv);
  zerav::http::Server server;
  std::mutex outMu;
  int nextID = 1;
  server.handleOther([&](const zerav::http::ServerRequest& req, zerav::http::ServerResponse& resp) {
    const std::string prefix = "/api/v1/repos/";
    const std::string suffix = "/comments";
    // The size test demands at least one character between prefix and suffix:
    // /api/v1/repos/comments is 22 characters, not above 14 + 9, so it is rejected.
    if (req.method != "POST" || req.path.rfind(prefix, 0) != 0 || req.path.size() <= prefix.size() + suffix.size() ||
        req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      zerav::http::writeError(resp, 404, "404 page not found");
      return;
    }
    // OWNER/NAME/issues/N
    std::string middle = req.path.substr(prefix.size(), req.path.size() - prefix.size() - suffix.size());
    auto issues = middle.rfind("/issues/");
    // team/app/issues/7 becomes team/app#7, where 8 is the length of /issues/; a path without
    // /issues/ is printed as it stands.
    std::string where = issues == std::string::npos ? middle : middle.substr(0, issues) + "#" + middle.substr(issues + 8);
    std::string body = zerav::json::Lenient::of(req.body).str("body");
    int id;
    {
      // One lock covers the counter and the print, so ids stay unique and output lines do not
      // interleave.
      std::lock_guard<std::mutex> lock(outMu);
      id = nextID++;
      std::cout << "forge received comment on " << where << " (" << req.header("Authorization").substr(0, 6)
                << "...): " << body << std::endl;
    }
    resp.status = 201;
    resp.setHeader("Content-Type", "application/json");
    resp.body = "{\"id\":" + std::to_string(id) + "}";
  });
  return zerav::standin::serve(server, args, "fake-forge");
}
