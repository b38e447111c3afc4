/*
 * Test helpers: a loopback port number, a file's whole content as text, and a count of substring
 * matches.
 */
#include "support/e2e_util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zerav::testing {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
  // already closed, so the caller can bind that port itself.
  return ntohs(a.sin_port);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Each search resumes after the previous match, so matches never overlap: "aa" occurs once in
  // "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
  return n;
}

}  // namespace zerav::testing
