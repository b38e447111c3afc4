/*
 * Runs the agent wakeup command: it checks the registration flags, fills slot and port from slot
 * detection, moves standard output into a log file, and exits early if something already answers
 * /healthz on the port. It then registers a callback URL with the relay, picks a dispatch backend
 * and builds a Listener. The Listener queues every incoming event, writes a WAKEUP line to
 * standard output for each event that passes the filters, and routes those events to the backend.
 * When the slot has Matrix credentials, a syncer thread feeds Matrix messages into the same
 * Listener. A signal thread shuts the server down, and once serving ends cleanly the registration
 * is deleted and both helper threads are joined.
 */
#include "agent/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

#include "agent/claude_backend.h"
#include "agent/pi_backend.h"
#include "agent/thoughts.h"
#include "frame/credentials.h"
#include "frame/slot.h"
#include "frame/wakeup_event.h"
#include "matrix/sync.h"
#include "platform/fsutil.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/settings.h"
#include "platform/signals.h"

namespace zerav::agent {
namespace {

// Everything but WAKEUP lines goes to standard error, without time stamps.
const log::Logger& errLog() {
  // A function-local static, built on first use and shared by every thread that logs, including
  // the backend, refresher, Matrix and signal threads.
  static const log::Logger logger(2, false);
  return logger;
}

// Joins the set with commas for the filter log lines; {b, a} gives "a,b" and an empty set gives an
// empty string.
std::string joinSorted(const std::set<std::string>& s) {
  std::string out;
  for (const auto& v : s) {  // std::set: ascending byte order
    if (!out.empty()) out += ",";
    out += v;
  }
  return out;
}

}  // namespace

// Splits on every comma, trims each piece and drops empty pieces; the set removes duplicates. For
// "x,,x" the pieces are "x", "" and "x", giving {x}; an empty input gives an empty set.
std::set<std::string> parseFilterList(const std::string& csv) {
  std::set<std::string> out;
  size_t start = 0;
  // The loop uses <= rather than < so the piece after the last comma, or an empty input, still
  // gets one pass; start becomes size + 1 and the loop ends.
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    std::string item = trimSpace(std::string_view(csv).substr(start, comma - start));
    if (!item.empty()) out.insert(item);
    start = comma + 1;
  }
  return out;
}

// ---------------------------------------------------------------- handlers

Listener::Listener(std::string slot, std::set<std::string> eventFilter, std::set<std::string> workflowFilter,
                   DispatchBackend* backend, int wakeupFd)
    : slot_(std::move(slot)),
      eventFilter_(std::move(eventFilter)),
      workflowFilter_(std::move(workflowFilter)),
      backend_(backend),
      wakeupFd_(wakeupFd) {}

void Listener::writeWakeupLine(const std::string& body) {
  // One write call per line, so concurrent handlers never interleave.
  log::writeAll(wakeupFd_, "WAKEUP " + body + "\n");
}

// Accepts only POST and answers 200 with an empty body. The raw body is queued before any parsing,
// so /pending also returns events that are filtered out or unreadable. A passing event gets its
// WAKEUP line first and is then routed to the backend, if there is one.
void Listener::handleWakeup(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  const std::string& body = req.body;
  queue_.enqueue(body);  // the queue keeps every event, filtered or not

  const json::Lenient ev = json::Lenient::of(body);
  const std::string event = ev.str("event");
  const std::string workflow = ev.str("workflow");
  const bool eventPasses = eventFilter_.empty() || eventFilter_.count(event) > 0;
  // The workflow filter is skipped when it is empty or when the event has no workflow field. For
  // example, {"event":"dispatch"} still passes a --workflows ci.yml filter.
  const bool workflowPasses = workflowFilter_.empty() || workflow.empty() || workflowFilter_.count(workflow) > 0;
  if (eventPasses && workflowPasses) {
    writeWakeupLine(body);
    if (backend_ != nullptr) backend_->route(event, body);
  }
  // The room is added whether or not the event passed the filters. syncer_ is null when Matrix
  // sync is off.
  if (syncer_ != nullptr) {
    if (std::string room = ev.str("matrix_room_id"); !room.empty()) syncer_->addRoom(room);
  }
  res.status = 200;
}

// GET only. The response is whatever the queue's drain returns, encoded as a JSON array by
// pendingArray.
void Listener::handlePending(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = pendingArray(queue_.drain());
}

// Any method gets 200. With no slot name the body is empty. Otherwise the body names the slot, and
// the dispatcher's identity check compares that name with the slot it expects.
void Listener::handleHealthz(const http::ServerRequest&, http::ServerResponse& res) {
  res.status = 200;
  if (slot_.empty()) return;
  json::Ordered o = json::Ordered::object();
  o["slot"] = slot_;
  o["status"] = "ok";
  res.setHeader("Content-Type", "application/json");
  res.body = json::encode(o) + "\n";
}

// Applies no filters: every message is queued, written as a WAKEUP line and routed as
// matrix_message. It runs on the Matrix thread, alongside the HTTP handlers.
void Listener::onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body) {
  const std::string event = buildMatrixMessageEvent(room, sender, body);
  queue_.enqueue(event);
  writeWakeupLine(event);
  if (backend_ != nullptr) backend_->route("matrix_message", event);
}

// The lambdas capture this, so the Listener must outlive serving; runWakeup declares the listener
// before the server, so it is destroyed after it. For slot "slot-3", /thoughts reads
// /tmp/claude-slot-3.log.
void Listener::registerHandlers(http::Server& server) {
  server.handle("/wakeup", [this](const auto& req, auto& res) { handleWakeup(req, res); });
  server.handle("/pending", [this](const auto& req, auto& res) { handlePending(req, res); });
  server.handle("/healthz", [this](const auto& req, auto& res) { handleHealthz(req, res); });
  server.handle("/thoughts", makeThoughtsHandler("/tmp/claude-" + slot_ + ".log"));
}

// ---------------------------------------------------------------- the command

namespace {

// Standard output redirected into the log file for as long as the command runs.
class LogFileRedirect {
 public:
  // Restores the original standard output at scope exit, including on every early return in
  // runWakeup.
  ~LogFileRedirect() { restore(); }

  Status open(const std::string& path) {
    // The file receives dispatch payloads that carry tokens: owner-only, and
    // never through a symbolic link planted at its name in /tmp.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // On failure nothing has been redirected and saved_ stays -1, so restore does nothing.
    if (fd < 0) return wrap("opening log file " + path, fs::pathError("open", path, errno));
    ::fflush(stdout);
    // Standard output is flushed just above so bytes already buffered reach the old target. saved_
    // keeps a copy of the original descriptor 1 for restore. Once the file is duplicated onto 1,
    // its own descriptor is closed.
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    return {};
  }

  // Puts the saved descriptor back on 1 and forgets it, so a second call (for example the
  // destructor after an explicit restore) does nothing.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int saved_ = -1;
};

// Any 200 from /healthz on loopback within 2 seconds counts, whatever slot it names. A refused
// connection or a timeout counts as no listener.
bool alreadyRunning(int port) {
  http::Client client(std::chrono::seconds(2));
  auto resp = client.get("http://127.0.0.1:" + std::to_string(port) + "/healthz");
  return resp.ok() && resp->status == 200;
}

Status runWakeup(cli::Command& cmd, const WakeupOptions& o) {
  const RelayFlags& rf = o.relay;
  // 1. What to register for.
  if (rf.issue == 0 && rf.branch.empty() && !rf.all) {
    // An issue of 0 means unset, so at least one of the three selectors must be given.
    return Error("one of --issue, --branch, or --all is required");
  }

  // 2. Slot detection fills what the command line left out; a failure keeps the defaults.
  std::string slot = o.slot;
  int64_t port = o.port;
  const bool slotGiven = cmd.changed("slot"), portGiven = cmd.changed("port");
  // Detection runs only for values left at their defaults. cmd.changed tells an explicit --port
  // 19999 apart from the default. If detection fails, slot stays empty and port stays at its flag
  // value.
  if (!slotGiven || !portGiven) {
    if (auto info = currentSlotInfo()) {
      if (!slotGiven) slot = info->name;
      if (!portGiven) port = info->port;
    }
  }

  // 3-4. The log file becomes standard output.
  std::string logFile = o.logFile;
  // An explicit --log-file wins, even an empty one, which leaves output on the original stdout.
  // Otherwise slot "a" gives /tmp/wakeup-a.log, and with no slot there is no redirect.
  if (!cmd.changed("log-file") && !slot.empty()) logFile = "/tmp/wakeup-" + slot + ".log";
  LogFileRedirect redirect;
  if (!logFile.empty()) {
    // A log file that cannot be opened ends the command before anything is registered.
    if (auto st = redirect.open(logFile); !st) return st;
    errLog().print("logging to " + logFile);
  }

  // 5. Idempotence: a listener already answering on the port wins.
  if (alreadyRunning(static_cast<int>(port))) {
    // Returns success, so a repeated launch on the same port is harmless. The check runs before
    // registration, so the second launch registers nothing.
    errLog().print("wakeup listener already running on :" + std::to_string(port) + " \u2014 exiting (idempotent)");
    return {};
  }

  // 6. Callback URL.
  std::string url = rf.url;
  if (url.empty()) {
    auto ip = lanIP();
    if (!ip) return wrap("auto-detecting LAN IP", ip.error());
    url = "http://" + *ip + ":" + std::to_string(port) + "/wakeup";
  }

  // 7. Register.
  const AgentRegistration reg{rf.repo, rf.issue, rf.branch, url};
  // The same URL and registration are used for registering, refreshing and both DELETE calls, so
  // the deregistration matches what was registered.
  const std::string registerURL = rf.relay + "/register";
  if (auto st = relayCall("POST", registerURL, reg); !st) return wrap("registering with relay", st.error());
  errLog().print("registered: relay=" + rf.relay + " repo=" + rf.repo + " url=" + url);

  // 8. Backend.
  std::unique_ptr<DispatchBackend> backend;
  // An empty backend also selects the router. Its log lines go raw to descriptor 2 rather than
  // through errLog.
  if (o.backend == "claude" || o.backend.empty()) {
    backend = std::make_unique<DispatchRouter>(o.eventPipe, o.onDispatch,
                                               [](const std::string& line) { log::writeAll(2, line); });
  } else if (o.backend == "pi-rpc") {
    std::vector<std::string> extra;
    // Provider and model are passed only when set; for example, --pi-model m adds {"--model",
    // "m"}.
    if (!o.piProvider.empty()) extra.insert(extra.end(), {"--provider", o.piProvider});
    if (!o.piModel.empty()) extra.insert(extra.end(), {"--model", o.piModel});
    auto pi = newPiRPCBackend(o.piBinary, extra, [](const std::string& line) { errLog().print(line); });
    // If pi fails to start, the registration just made is deleted (its result is ignored) before
    // the error is returned.
    if (!pi) {
      (void)relayCall("DELETE", registerURL, reg);
      return wrap("starting pi rpc backend", pi.error());
    }
    backend = std::move(*pi);
  } else {
    return Error("unknown --backend " + goQuote(o.backend) + " (want claude or pi-rpc)");
  }

  // 9. Filters.
  std::set<std::string> eventFilter, workflowFilter;
  // A filter is built only when its flag is non-empty. A value of only commas and spaces still
  // gives an empty set, which the Listener treats as pass-all.
  if (!o.events.empty()) {
    eventFilter = parseFilterList(o.events);
    errLog().print("event filter: " + joinSorted(eventFilter));
  }
  if (!o.workflows.empty()) {
    workflowFilter = parseFilterList(o.workflows);
    errLog().print("workflow filter: " + joinSorted(workflowFilter));
  }

  // 10-11. Queue and handlers.
  Listener listener(slot, eventFilter, workflowFilter, backend.get());
  http::Server server;
  listener.registerHandlers(server);

  // 12. Registration refresh.
  RegistrationRefresher refresher(registerURL, reg, [](const Status& st) {
    // Reports the result of each re-registration attempt; a failure is only logged.
    if (st) errLog().print("relay registration refreshed");
    else errLog().print("warning: relay re-register failed: " + st.error().message);
  });

  // 13-14. Matrix sync with the slot's own identity, when it has one.
  std::stop_source matrixStop;
  std::unique_ptr<matrix::MatrixSyncer> syncer;
  std::jthread matrixThread;
  // Matrix sync stays off, and the Listener's syncer stays null, when credentials cannot be
  // loaded, the slot has no entry, or its Matrix token is empty.
  if (auto creds = loadAllCredentials()) {
    auto it = creds->find(slot);
    if (it != creds->end() && !it->second.matrixToken.empty()) {
      syncer = std::make_unique<matrix::MatrixSyncer>(
          settings::matrixHomeserver(), it->second.matrixToken, it->second.matrixMXID, false,
          [&listener](const std::string& room, const std::string& sender, const std::string& body) {
            // The callback uses the listener by reference and runs on matrixThread, which finish()
            // joins before runWakeup's locals are destroyed.
            listener.onMatrixMessage(room, sender, body);
          });
      syncer->setAllowedSenders(o.allowSenders);
      syncer->setLog([](const std::string& line) { errLog().print(line); });
      // Set before the server starts, so the handlers only ever read a fixed pointer.
      listener.setSyncer(syncer.get());
      // syncer is captured by reference. It is declared before matrixThread, so it is destroyed
      // after that thread is joined. The token comes from matrixStop, which both the signal task
      // and finish() trigger.
      matrixThread = std::jthread([&syncer, token = matrixStop.get_token()] {
        if (auto st = syncer->run(token); !st) errLog().print("matrix sync exited: " + st.error().message);
      });
      errLog().print("matrix sync started as " + it->second.matrixMXID);
    }
  }

  // 15. Signals: the first SIGINT or SIGTERM stops the server; later ones do nothing.
  sig::SignalWatcher signals;
  // Captures everything by reference. A zero result from wait ends the task without touching the
  // server. Otherwise it stops Matrix sync and gives the server 5 seconds to shut down.
  std::jthread signalTask([&](std::stop_token stop) {
    if (signals.wait(stop) == 0) return;
    errLog().print("shutting down...");
    matrixStop.request_stop();
    server.shutdown(std::chrono::seconds(5));
  });

  // 16-17. Serve.
  Status served = server.listen("0.0.0.0", static_cast<int>(port));
  if (served) {
    errLog().print("wakeup listener ready on :" + std::to_string(port));
    served = server.serve();
  }
  // Stops both helper threads and closes the server, then joins the threads. It is used on both
  // exit paths, so no thread outlives the locals it references.
  auto finish = [&] {
    signalTask.request_stop();
    matrixStop.request_stop();
    server.close();
    if (signalTask.joinable()) signalTask.join();
    if (matrixThread.joinable()) matrixThread.join();
  };
  // ServerClosed is the expected result after the signal task's shutdown and leads to
  // deregistration. Any other listen or serve error returns at once.
  if (!served && !served.error().is(ErrorKind::ServerClosed)) {
    finish();
    return served.error();  // the registration stays with the relay
  }

  // 18. Deregister; requests still in progress end with the process.
  if (auto st = relayCall("DELETE", registerURL, reg); !st) {
    errLog().print("warning: deregister failed: " + st.error().message);
  } else {
    errLog().print("deregistered");
  }
  finish();
  return {};
}

}  // namespace

void addWakeupCommand(cli::Command& agent) {
  // The options live in a shared_ptr that the run lambda keeps, so the flag variables bound to its
  // fields stay valid as long as the command does. The flag defaults, such as "claude" for
  // --backend, are the values runWakeup sees.
  auto o = std::make_shared<WakeupOptions>();
  auto& cmd = agent.addCommand("wakeup",
                               "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd.longDesc =
      "Start an HTTP server that writes a WAKEUP line for each incoming notification.\n"
      "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
      "\n"
      "Inside a zerav-slot-N worktree, --slot, --port and --log-file are auto-detected,\n"
      "so the canonical one-liner is:\n"
      "\n"
      "  zerav agent wakeup --all\n"
      "\n"
      "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point a session's Monitor\n"
      "tool at \"tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\" to receive them.\n"
      "\n"
      "--events restricts which event types produce WAKEUP output; --workflows further\n"
      "restricts action_run events to the given workflow file names. All events are still\n"
      "queued in /pending regardless of the filter.\n"
      "\n"
      "Examples:\n"
      "  zerav agent wakeup --all\n"
      "  zerav agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
      "  zerav agent wakeup --issue 144\n"
      "  zerav agent wakeup --branch feat/my-feature\n"
      "  zerav agent wakeup --all --events dispatch,action_run\n"
      "  zerav agent wakeup --all --workflows ci.yml";
  addRelayFlags(cmd, o->relay);
  auto& f = cmd.flags();
  f.intVar(&o->port, "port", 19999, "local port for the wakeup listener (default: auto-detected from worktree path)");
  f.stringVar(&o->slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  f.stringVar(&o->logFile, "log-file", "",
              "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  f.stringVar(&o->dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081",
              "dispatcher base URL for slot-free notification on exit");
  f.stringVar(&o->events, "events", "",
              "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  f.stringVar(&o->workflows, "workflows", "",
              "comma-separated workflow filenames to emit for action_run events (default: all); e.g. ci.yml");
  f.stringArrayVar(&o->allowSenders, "allow-sender",
                   "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)");
  f.stringVar(&o->onDispatch, "on-dispatch", "",
              "shell command to run when a dispatch event arrives and no Claude session is running; receives "
              "DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID as env vars "
              "and the full event JSON on stdin");
  f.stringVar(&o->eventPipe, "event-pipe", "",
              "path to a named pipe (FIFO); all filtered events are written here as stream-json user messages "
              "when Claude is running (non-blocking: skipped when no reader)");
  f.stringVar(&o->backend, "backend", "claude",
              "dispatch backend: \"claude\" (event pipe plus --on-dispatch) or \"pi-rpc\" (a persistent "
              "'pi --mode rpc' subprocess fed prompt and steer frames over stdin; see the pi RPC protocol notes)");
  f.stringVar(&o->piBinary, "pi-binary", "pi", "path to the pi/omp binary for --backend=pi-rpc");
  f.stringVar(&o->piProvider, "pi-provider", "",
              "LLM provider passed to pi for --backend=pi-rpc (e.g. anthropic); empty lets pi choose");
  f.stringVar(&o->piModel, "pi-model", "",
              "model passed to pi for --backend=pi-rpc (e.g. claude-sonnet-4-6); empty lets pi choose");
  cmd.run = [o](cli::Context& ctx) -> Status { return runWakeup(ctx.cmd, *o); };
}

}  // namespace zerav::agent
