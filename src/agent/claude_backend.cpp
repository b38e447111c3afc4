#include "agent/claude_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "frame/wakeup_event.h"
#include "platform/json.h"

namespace zerav::agent {

namespace {

// Writes all of data to a non-blocking fd, waiting for room as long as it
// takes, but no longer once cancelFd turns readable.
bool writeUnlessCancelled(int fd, std::string_view data, int cancelFd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;  // EPIPE: the reader went away
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    int r = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) return false;
    if (cancelFd >= 0 && fds[1].revents != 0) return false;
  }
  return true;
}

// A result handed from a background task to a waiter that may have given up.
struct PipeOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> written;

  void put(bool v) {
    {
      std::lock_guard lk(mu);
      written = v;
    }
    cv.notify_all();
  }
  std::optional<bool> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return written.has_value(); });
    return written;
  }
};

}  // namespace

bool tryWriteEventPipe(const std::string& path, const std::string& body, int cancelFd) {
  if (path.empty()) return false;
  auto fd = proc::openFifoWriteNonBlocking(path);  // no reader (ENXIO) or no pipe: not written
  if (!fd) return false;
  const bool ok = writeUnlessCancelled(*fd, formatStreamJSONMessage(body), cancelFd);
  ::close(*fd);
  return ok;
}

std::vector<std::pair<std::string, std::string>> onDispatchEnv(std::string_view body) {
  const json::Lenient p = json::Lenient::of(body);
  std::string intent = p.str("intent");
  if (intent.empty()) intent = p.str("comment");
  return {
      {"DISPATCH_INTENT", intent},
      {"DISPATCH_SENDER", p.str("user")},
      {"DISPATCH_REPO", p.str("repo")},
      {"DISPATCH_ISSUE", std::to_string(p.integer("issue"))},
      {"DISPATCH_SLOT", p.str("slot_name")},
      {"DISPATCH_MATRIX_ROOM_ID", p.str("matrix_room_id")},
      {"DISPATCH_DISPATCHER_URL", p.str("dispatcher_url")},
  };
}

Result<std::unique_ptr<proc::Process>> startOnDispatch(const std::string& command, const std::string& body) {
  proc::Spec spec;
  // The command's stdout is our stderr. The process layer can only inherit
  // our stdout, so an outer shell points fd 1 at fd 2 and replaces itself
  // (same pid) with `/bin/sh -c command`: the command text, its $0 and its
  // exit status are exactly those of a plain sh -c.
  spec.argv = {"/bin/sh", "-c", "exec /bin/sh -c \"$0\" 1>&2", command};
  spec.stdinData = body;
  spec.stdoutMode = proc::Spec::Out::Inherit;
  spec.stderrMode = proc::Spec::Out::Inherit;
  spec.extraEnv = onDispatchEnv(body);
  return proc::Process::start(spec);
}

Status runOnDispatch(const std::string& command, const std::string& body) {
  auto p = startOnDispatch(command, body);
  if (!p) return p.error();
  auto out = (*p)->wait();
  if (!out) return out.error();
  if (out->exitCode != 0) return proc::exitError(*out);
  return okStatus();
}

DispatchRouter::DispatchRouter(std::string eventPipe, std::string onDispatch, ErrLog errLog,
                               std::chrono::milliseconds shutdownGrace)
    : eventPipe_(std::move(eventPipe)),
      onDispatch_(std::move(onDispatch)),
      errLog_(errLog ? std::move(errLog) : ErrLog([](const std::string&) {})),
      shutdownGrace_(shutdownGrace),
      cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  proc::ignoreSigpipe();
}

DispatchRouter::~DispatchRouter() {
  // Pipe writers still waiting for room give up now.
  if (cancelFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(cancelFd_, &one, sizeof one);
  }
  {
    std::unique_lock lk(mu_);
    if (!idle_.wait_for(lk, shutdownGrace_, [&] { return !running_; })) {
      stopping_ = true;  // a command still starting is killed by runCommand itself
      if (current_ != nullptr) current_->kill(SIGKILL);
    }
  }
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

bool DispatchRouter::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  try {
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error& e) {
    errLog_(std::string("starting a background task: ") + e.what() + "\n");
    return false;
  }
  return true;
}

// Threads that have finished are joined as new events arrive, so that a
// long-running listener does not collect them.
void DispatchRouter::joinFinished() {
  std::list<Task> finished;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : finished) t.thread.join();
}

void DispatchRouter::route(const std::string& eventType, const std::string& body) {
  joinFinished();

  bool written = false;
  if (!eventPipe_.empty()) {
    auto outcome = std::make_shared<PipeOutcome>();
    const bool started = spawn([this, outcome, body] {
      bool ok;
      {
        std::lock_guard lk(pipeMu_);
        ok = tryWriteEventPipe(eventPipe_, body, cancelFd_);
      }
      outcome->put(ok);
    });
    if (started) {
      auto got = outcome->waitFor(kPipeWriteLimit);
      if (got) {
        written = *got;
      } else {
        // The writer goes on in the background and may still deliver the line.
        errLog_("event pipe write timed out \u2014 treating as no reader\n");
      }
    }
  }

  if (eventType != "dispatch" && eventType != "matrix_message") return;
  if (onDispatch_.empty() || written) return;

  {
    std::lock_guard lk(mu_);
    if (running_) {
      errLog_(eventType + " received but on-dispatch already running \u2014 skipping\n");
      return;
    }
    running_ = true;
  }
  if (!spawn([this, body] { runCommand(body); })) {
    std::lock_guard lk(mu_);
    running_ = false;
    idle_.notify_all();
  }
}

bool DispatchRouter::commandRunning() {
  std::lock_guard lk(mu_);
  return running_;
}

void DispatchRouter::runCommand(const std::string& body) {
  Status st;
  auto p = startOnDispatch(onDispatch_, body);
  if (!p) {
    st = p.error();
  } else {
    {
      std::lock_guard lk(mu_);
      current_ = p->get();
      if (stopping_) current_->kill(SIGKILL);
    }
    auto out = (*p)->wait();
    {
      std::lock_guard lk(mu_);
      current_ = nullptr;
    }
    p->reset();
    if (!out) st = out.error();
    else if (out->exitCode != 0) st = proc::exitError(*out);
  }
  if (!st) errLog_("on-dispatch script failed: " + st.error().message + "\n");
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  idle_.notify_all();
}

}  // namespace zerav::agent
