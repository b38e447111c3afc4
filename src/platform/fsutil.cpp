/*
 * Wraps POSIX file, lock, directory and environment calls into Status and Result values whose
 * messages read "op path: reason", with the reason lower-cased from errno. readFile reads until
 * end of file. writeFileAtomic writes a hidden sibling temporary file, syncs it, sets its mode,
 * renames it over the target and then syncs the directory. FileLock owns one flock'd descriptor
 * that moves between owners. mkdirAll creates parents before children. FdCloser lets every early
 * return close the descriptor it guards.
 */
#include "platform/fsutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace zerav::fs {

// strerrordesc_np returns null for an unknown value, which then prints as "errno N"; the casing
// rule only touches a capital followed by a lower-case letter.
std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string s = desc;
  // "Permission denied" -> "permission denied", but "I/O ..." stays.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// Every errno other than ENOENT gives ErrorKind::Generic, so EACCES or ENOTDIR cannot be told
// apart by kind, only by text.
Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

namespace {

// Closes an fd when it goes out of scope unless released.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor no longer closes
  // it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// write may accept only part of the buffer, so the loop advances past what was taken; EINTR
// retries the same slice.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

// For example "a" gives ".", "/a" gives "/" and "/x/y" gives "/x".
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Random letters for temporary names; O_EXCL makes a clash harmless, this
// only keeps clashes rare.
std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  // Seeded once per thread from random_device, the pid shifted left 16 bits and a process-wide
  // counter, so threads seeded at the same moment still get different sequences.
  thread_local std::mt19937 rng(std::random_device{}() ^
                                (static_cast<unsigned>(::getpid()) << 16) ^ counter.fetch_add(1));
  std::string s(10, 'x');
  // Ten picks from the 36 characters; sizeof counts the terminating NUL, hence the minus one.
  for (char& c : s) c = kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return pathError("open", path, errno);
  std::string out;
  // A 64 KiB stack buffer; a read of 0 is end of file, and EINTR repeats the read.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  // For "/etc/app.conf" this gives "/etc/.app.conf.tmp-"; for "/x" the directory "/" becomes "" so
  // the prefix is "/.x.tmp-" rather than "//.x.tmp-"; for "a" it is "./.a.tmp-".
  const std::string prefix = (dir == "/" ? "" : dir) + "/." + baseOf(path) + ".tmp-";

  std::string tmp;
  FdCloser f;
  // Only EEXIST, a name clash, leads to another try, up to 100; O_NOFOLLOW keeps a symlink placed
  // at the temporary name from being followed.
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    tmp = prefix + randomSuffix();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (f.fd < 0 && errno != EEXIST) return pathError("open", path, errno);
  }
  if (f.fd < 0) return pathError("open", path, EEXIST);

  // From here on every failure removes the temporary file.
  auto fail = [&](Error e) -> Status {
    // The descriptor is -1 once the explicit close below has released it, so it is never closed
    // twice.
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto st = writeAll(f.fd, data, path); !st) return fail(st.error());
  if (::fsync(f.fd) != 0) return fail(pathError("sync", path, errno));
  // The umask may have narrowed the mode given to open().
  if (::fchmod(f.fd, mode & 07777) != 0) return fail(pathError("chmod", path, errno));
  if (::close(f.release()) != 0) return fail(pathError("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    // errno is saved first because the unlink inside fail can overwrite it.
    return fail(Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(err))));
  }

  // Make the rename itself durable. Some file systems cannot sync a
  // directory (EINVAL); the data is in place all the same.
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // From here the rename has already replaced the target, so errors no longer unlink anything and
  // the new contents stay in place even though an error is returned.
  if (d.fd < 0) return pathError("open", dir, errno);
  if (::fsync(d.fd) != 0 && errno != EINVAL) return pathError("sync", dir, errno);
  return okStatus();
}

Result<FileLock> FileLock::acquire(const std::string& lockPath) {
  // No O_TRUNC: the lock file's contents are left untouched; it serves only as a flock target.
  FdCloser f{::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return pathError("open", lockPath, errno);
  // LOCK_EX blocks until granted; a signal interrupting the wait just starts it again.
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("flock", lockPath, errno);
  }
  return FileLock(f.release());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// The old lock is dropped before taking the other one's descriptor; the self-check keeps a
// self-move from closing its own descriptor.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the only descriptor of the open file drops the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return okStatus();

  struct stat st {};
  // stat follows symlinks, so a symlink to a directory counts as an existing directory.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return pathError("mkdir", path, ENOTDIR);
  }

  auto slash = p.find_last_of('/');
  // A slash at 0 means the parent is "/", which is not created; "a/b" recurses into "a" first.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(p.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Somebody else may have created it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return pathError("mkdir", path, err);
  }
  return okStatus();
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

Result<std::string> workingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    // On ERANGE the buffer doubles, 4096, 8192, 16384 and so on, until the path fits.
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error("getwd: " + errnoText(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> hostName() {
  // One byte more than is passed, and zero-filled, so the text stays NUL-terminated even if
  // gethostname truncates without one.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error("hostname: " + errnoText(errno));
  return std::string(buf);
}

}  // namespace zerav::fs
