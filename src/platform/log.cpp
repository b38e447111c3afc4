/*
 * Writes log lines to a file descriptor, each line assembled first and handed to writeAll as one
 * buffer.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>

#include "platform/timefmt.h"

namespace zerav::log {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Logger::print(std::string_view msg) const {
  std::string line;
  // 21 covers the 20-byte "YYYY/MM/DD HH:MM:SS " prefix and the added line feed.
  line.reserve(msg.size() + 21);
  if (timestamps_) {
    line += logTimestamp();
    line += ' ';
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(fd_, line);
}

const Logger& standard() {
  static const Logger logger(2, true);
  return logger;
}

}  // namespace zerav::log
