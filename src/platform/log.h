// Log lines of the services. Each line is written with one write call, so
// lines from concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zerav::log {

class Logger {
 public:
  // timestamps: prefix each line with the local "YYYY/MM/DD HH:MM:SS ".
  explicit Logger(int fd = 2, bool timestamps = true) : fd_(fd), timestamps_(timestamps) {}

  // Writes the message, adding a line feed when it does not end in one.
  void print(std::string_view msg) const;

  template <typename... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) const {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  int fd_;
  bool timestamps_;
};

// Writes all of data to fd, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data);

// The process's standard logger: standard error, with time stamps.
const Logger& standard();

}  // namespace zerav::log
