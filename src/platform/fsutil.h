// Small file-system helpers with error texts the way users know them from Go
// tools: "open /x/y: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zerav::fs {

// The text for an errno value, lower-cased like Go prints it
// ("no such file or directory", "permission denied").
std::string errnoText(int err);

// "OP PATH: errno text"; ErrorKind::NotFound for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);

// The whole file. ErrorKind::NotFound when it does not exist.
Result<std::string> readFile(const std::string& path);

// Replaces path with data so that readers see either the old or the new file,
// never a half-written one: a temporary file beside it is written, synced,
// given `mode` and renamed over the target, then the directory is synced. On
// any failure the temporary file is removed and the target is left alone.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock(2) on a lock file, held until destruction. Serialises
// processes (and separately acquired locks within one process).
class FileLock {
 public:
  // Creates the lock file (0600) if missing and blocks until the lock is ours.
  static Result<FileLock> acquire(const std::string& lockPath);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();

  int fd_ = -1;
};

// Creates path and any missing parents; existing directories are fine.
Status mkdirAll(const std::string& path, mode_t mode);

// $HOME, else the password database's entry; empty when neither says.
std::string homeDir();

Result<std::string> workingDir();
Result<std::string> hostName();

}  // namespace zerav::fs
