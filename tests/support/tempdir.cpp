/*
 * Creates a unique temporary directory under TMPDIR, or under /tmp when TMPDIR is unset or empty,
 * and removes the whole tree on destruction. The file helpers resolve paths relative to it and
 * report errors as test failures, while the constructor throws.
 */
#include "support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/fsutil.h"

namespace zerav::testing {

namespace {

// rm -rf that first makes directories accessible again, so a test that
// chmods a directory to 000 still leaves nothing behind.
void removeTree(const std::string& path) {
  struct stat st {};
  // lstat means a symbolic link is unlinked itself, and its target is never followed.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // Names are collected and the stream is closed before recursing, so no directory handle stays
  // open during the descent.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) removeTree(path + "/" + name);
  ::rmdir(path.c_str());
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "a/b/c" gives "a/b", and a name without a slash gives the working directory.
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

TempDir::TempDir(std::string prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy. With
  // prefix "zerav-home" and no TMPDIR, the result is "/tmp/zerav-home-" followed by six unique
  // characters.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    // Test helpers may throw: gtest turns it into a failure of the running test.
    throw std::runtime_error("mkdtemp " + tmpl + ": " + fs::errnoText(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void TempDir::write(std::string_view rel, std::string_view content) const {
  const std::string p = file(rel);
  if (auto st = fs::mkdirAll(parentOf(p), 0755); !st) {
    ADD_FAILURE() << st.error().what();
    return;
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << fs::pathError("open", p, errno).what();
    return;
  }
  // Loops because write may write fewer bytes than asked for, and retries a call interrupted by a
  // signal.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << fs::pathError("write", p, errno).what();
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string TempDir::read(std::string_view rel) const {
  auto data = fs::readFile(file(rel));
  if (!data) {
    ADD_FAILURE() << data.error().what();
    // Returns "" after recording the failure, so callers cannot tell it from an empty file by the
    // value alone.
    return "";
  }
  return *data;
}

std::string TempDir::mkdir(std::string_view rel) const {
  const std::string p = file(rel);
  if (auto st = fs::mkdirAll(p, 0755); !st) ADD_FAILURE() << st.error().what();
  // The path is returned even when creating it failed.
  return p;
}

}  // namespace zerav::testing
