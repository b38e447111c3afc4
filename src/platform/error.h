// Errors are values. An Error carries the message the user finally sees; each
// layer on the way up prefixes its own short context with wrap(), keeping the
// inner message (and the inspection tags) intact.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zerav {

// Tags that callers may inspect through any number of wraps.
enum class ErrorKind {
  Generic,
  NotFound,       // a file or entry that does not exist
  Timeout,        // a time limit ran out
  Connection,     // a peer could not be reached
  HttpStatus,     // a peer answered with a failed status; see Error::status
  ServerClosed,   // a server was stopped on purpose
  Canceled,       // a stop was requested
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Generic;
  int status = 0;  // the HTTP status for ErrorKind::HttpStatus, the exit code of a process, ...

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Generic, int st = 0)
      : message(std::move(msg)), kind(k), status(st) {}

  const std::string& what() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
};

// "context: inner", keeping the inner error's tags.
inline Error wrap(std::string_view context, const Error& inner) {
  Error e = inner;
  e.message = std::string(context) + ": " + inner.message;
  return e;
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T>: a value or an Error. Result<void> is success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace zerav
