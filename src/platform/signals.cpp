#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zerav::sig {

// One self-pipe per live watcher. Slots are never freed and their pipes never
// closed: the handler may still be walking the list, or holding a write fd,
// while a watcher goes away; a closed (and reused) fd there would be a write
// into some unrelated file. A freed slot is reused by the next watcher.
struct WatcherSlot {
  std::atomic<bool> inUse{false};
  int readFd = -1;   // non-blocking
  int writeFd = -1;  // non-blocking: a full pipe drops the byte, never blocks the handler
  WatcherSlot* next = nullptr;
};

namespace {

std::atomic<WatcherSlot*> g_slots{nullptr};

std::mutex g_mu;  // guards the fields below and slot allocation
int g_watchers = 0;
struct sigaction g_oldInt, g_oldTerm;

// Async-signal-safe: atomics, write(2), errno saved.
void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  for (auto* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->inUse.load(std::memory_order_acquire)) {
      ssize_t ignored = ::write(s->writeFd, &b, 1);
      (void)ignored;
    }
  }
  errno = saved;
}

void drain(int fd) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

SignalWatcher::SignalWatcher() {
  std::lock_guard lk(g_mu);
  slot_ = nullptr;
  for (auto* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (!s->inUse.load(std::memory_order_acquire)) {
      slot_ = s;
      break;
    }
  }
  if (slot_ == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      // Only fd exhaustion gets here; without the pipe a signal could not be
      // reported, and carrying on would quietly ignore Ctrl-C.
      std::fprintf(stderr, "zerav: cannot create the signal pipe: %s\n", std::strerror(errno));
      std::abort();
    }
    slot_ = new WatcherSlot;
    slot_->readFd = fds[0];
    slot_->writeFd = fds[1];
    slot_->next = g_slots.load(std::memory_order_relaxed);
    g_slots.store(slot_, std::memory_order_release);
  }
  drain(slot_->readFd);  // leftovers of its previous watcher
  slot_->inUse.store(true, std::memory_order_release);

  if (g_watchers++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_oldInt);
    ::sigaction(SIGTERM, &sa, &g_oldTerm);
  }
}

SignalWatcher::~SignalWatcher() {
  std::lock_guard lk(g_mu);
  slot_->inUse.store(false, std::memory_order_release);
  if (--g_watchers == 0) {
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  }
}

int SignalWatcher::fd() const { return slot_->readFd; }

std::optional<int> SignalWatcher::take() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(slot_->readFd, &b, 1);
    if (n == 1) return static_cast<int>(b);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

int SignalWatcher::wait(std::stop_token stop) {
  // The stop callback wakes the poll through an eventfd of this call.
  struct EventFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~EventFd() {
      if (fd >= 0) ::close(fd);
    }
  } wake;
  std::stop_callback onStop(stop, [fd = wake.fd] {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  });

  for (;;) {
    if (auto s = take()) return *s;
    if (stop.stop_requested()) return 0;
    struct pollfd fds[2] = {{slot_->readFd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    // Without an eventfd (fd exhaustion) look at the token now and then.
    int n = wake.fd >= 0 ? 2 : 1;
    ::poll(fds, static_cast<nfds_t>(n), wake.fd >= 0 ? -1 : 50);
  }
}

std::optional<int> SignalWatcher::waitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = take()) return s;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    struct pollfd p {slot_->readFd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
}

}  // namespace zerav::sig
