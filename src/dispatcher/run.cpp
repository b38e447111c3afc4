// `zerav dispatcher run` and `zerav dispatcher broadcast`.
#include "dispatcher/run.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stop_token>
#include <thread>

#include "agent/relay.h"
#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "frame/credentials.h"
#include "matrix/sync.h"
#include "platform/fsutil.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/settings.h"
#include "platform/signals.h"

namespace zerav::dispatcher {
namespace {

// Flag values for `run`, bound by addDispatcherCommands and read once by runDispatcher; for the
// forge token, self URL, bot token and sync token an empty string means "not given" and triggers a
// fallback lookup.
struct RunOptions {
  std::string repo;
  std::string relay;
  bool noRelay = false;
  std::string matrixRoomRouting;
  std::string selfURL;
  int port = 18081;
  // Raw name=value strings; parseSlotFlags pairs tokens and rooms with slots by name.
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
};

void logLine(const std::string& line) { log::standard().print(line); }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "name=value" split at the first "="; both sides must be non-empty.
bool splitPair(const std::string& v, std::string& name, std::string& value) {
  auto eq = v.find('=');
  if (eq == std::string::npos) return false;
  name = v.substr(0, eq);
  value = v.substr(eq + 1);
  return !name.empty() && !value.empty();
}

std::string stripScheme(std::string url) {
  for (const char* scheme : {"https://", "http://"}) {
    if (url.rfind(scheme, 0) == 0) {
      url.erase(0, std::strlen(scheme));
    }
  }
  return url;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Works in two passes: every --slot is parsed first, so --slot-token and --slot-matrix-room may
// name any slot regardless of flag order. A token or room naming no slot is an error rather than
// being ignored. Output order follows the --slot flags, duplicates included.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& slots,
                                               const std::vector<std::string>& tokens,
                                               const std::vector<std::string>& rooms) {
  std::vector<SlotConfig> out;
  for (const auto& v : slots) {
    SlotConfig c;
    if (!splitPair(v, c.name, c.url)) return Error("invalid --slot " + goQuote(v) + ": expected name=URL");
    out.push_back(std::move(c));
  }
  // Linear scan that keeps the last match, so with "--slot a=X --slot a=Y --slot-token a=T" only
  // the Y entry gets T and the X entry keeps an empty token.
  auto find = [&out](const std::string& name) -> SlotConfig* {
    SlotConfig* found = nullptr;
    for (auto& c : out) {
      if (c.name == name) found = &c;  // the later slot of a repeated name is the one that counts
    }
    return found;
  };
  for (const auto& v : tokens) {
    std::string name, token;
    if (!splitPair(v, name, token)) return Error("invalid --slot-token " + goQuote(v) + ": expected name=token");
    SlotConfig* c = find(name);
    if (c == nullptr) return Error("--slot-token " + goQuote(v) + ": no --slot named " + goQuote(name));
    // A repeated --slot-token or --slot-matrix-room for the same name overwrites, so the last one
    // given wins.
    c->token = token;
  }
  for (const auto& v : rooms) {
    std::string name, room;
    if (!splitPair(v, name, room)) {
      return Error("invalid --slot-matrix-room " + goQuote(v) + ": expected name=roomID");
    }
    SlotConfig* c = find(name);
    if (c == nullptr) return Error("--slot-matrix-room " + goQuote(v) + ": no --slot named " + goQuote(name));
    c->matrixRoomID = room;
  }
  return out;
}

namespace {

// Resolves and validates its inputs, creates the dispatcher, then starts relay registration, a
// signal-driven shutdown task and optional Matrix sync, and blocks serving HTTP until the server
// closes. Every early error return happens before the server starts listening.
Status runDispatcher(const RunOptions& o) {
  // 1. Slots.
  if (o.slots.empty()) return Error("at least one --slot is required");
  auto slots = parseSlotFlags(o.slots, o.slotTokens, o.slotMatrixRooms);
  if (!slots) return slots.error();

  // 2. Forge token.
  std::string forgejoToken = o.forgejoToken;
  // Only without a flag value: resolveToken checks FORGEJO_TOKEN, then tea's configuration for the
  // scheme-stripped forge URL.
  if (forgejoToken.empty()) {
    auto t = resolveToken(stripScheme(o.forgejoURL));
    if (!t) {
      return Error("no Forgejo token: " + t.error().message + " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    }
    forgejoToken = *t;
  }

  // 3. Self URL.
  std::string selfURL = o.selfURL;
  if (selfURL.empty()) {
    auto ip = lanIP();
    if (!ip) return wrap("detecting LAN IP", ip.error());
    selfURL = "http://" + *ip + ":" + std::to_string(o.port);
  }
  const std::string wakeupURL = selfURL + "/wakeup";

  // 4. The shared commenter.
  auto forgeClient = std::make_shared<const http::Client>(std::chrono::seconds(10));
  auto commenter = std::make_shared<HTTPCommenter>(o.forgejoURL, forgejoToken, forgeClient);

  // 5. The bot token forwarded to agents.
  std::string botToken = o.matrixBotToken;
  // Lookup order is flag, MATRIX_BOT_TOKEN, then ~/.config/zerav/matrix-bot-token trimmed; a
  // missing file or home leaves the token empty, which is not an error here.
  if (botToken.empty()) botToken = envValue("MATRIX_BOT_TOKEN");
  if (botToken.empty()) {
    if (std::string home = fs::homeDir(); !home.empty()) {
      if (auto data = fs::readFile(home + "/.config/zerav/matrix-bot-token")) botToken = trimSpace(*data);
    }
  }

  // 6. Routing mode.
  if (o.matrixRoomRouting != "any" && o.matrixRoomRouting != "bound") {
    return Error("invalid --matrix-room-routing " + goQuote(o.matrixRoomRouting) + ": expected any or bound");
  }

  // 7. The dispatcher, its restored state and a first drain.
  auto d = Dispatcher::NewDispatcher(o.repo, selfURL, o.relay, botToken, *slots, commenter, o.stateFile);
  d->setRoomBoundMatrix(o.matrixRoomRouting == "bound");
  // State is restored before the first drain is started, so the drain works from the loaded slots
  // and queue.
  d->load();
  d->startDrain();

  // 8. Wildcard registration with the relay, kept fresh.
  const std::string registerURL = o.relay + "/register";
  // The same registration value is used for the first POST, every refresh and the DELETE on
  // shutdown.
  const AgentRegistration reg{o.repo, 0, "", wakeupURL};
  std::unique_ptr<RegistrationRefresher> refresher;
  // With --no-relay there is no refresher and no deregistration on shutdown.
  if (o.noRelay) {
    logLine("dispatcher: --no-relay set \u2014 skipping relay registration; Forgejo events disabled");
  } else {
    // A failed first registration aborts startup; later refresh failures are only logged by the
    // callback below.
    if (auto st = relayCall("POST", registerURL, reg); !st) return wrap("registering with relay", st.error());
    logLine("dispatcher: registered wildcard with relay relay=" + o.relay + " repo=" + o.repo + " url=" + wakeupURL);
    // The callback captures copies of the relay and wakeup URLs, not references into this
    // function's frame.
    refresher = std::make_unique<RegistrationRefresher>(registerURL, reg, [relay = o.relay, wakeupURL](const Status& st) {
      if (st) logLine("dispatcher: relay registration refreshed relay=" + relay + " url=" + wakeupURL);
      else logLine("dispatcher: relay re-register failed: " + st.error().message);
    });
  }

  // 9. The server and the shutdown task.
  http::Server server;
  d->Router(server);
  sig::SignalWatcher signals;
  // Captures by reference: a jthread requests stop and joins when destroyed, and shutdownTask is
  // destroyed before the server, signals, registerURL and reg declared above it, so those
  // references stay valid while the task runs.
  std::jthread shutdownTask([&](std::stop_token stop) {
    // A zero result is treated as "no signal": the task ends without deregistering or closing the
    // server, which is the path taken once serve() has returned and request_stop() is called.
    if (signals.wait(stop) == 0) return;
    logLine("dispatcher: shutting down...");
    if (!o.noRelay) {
      if (auto st = relayCall("DELETE", registerURL, reg); !st) {
        logLine("dispatcher: deregister failed: " + st.error().message);
      }
    }
    // Closing the server makes serve() return; its ServerClosed error is treated as a normal exit
    // at the end of runDispatcher.
    server.close();
  });

  // 10-11. Matrix sync with the dispatcher's own identity, when it has one.
  std::string syncToken = o.matrixSyncToken;
  // Lookup order is flag, MATRIX_SYNC_TOKEN, then the "zerav-dispatcher" entry of the credentials
  // file; a credentials file that fails to load is ignored and leaves sync off.
  if (syncToken.empty()) syncToken = envValue("MATRIX_SYNC_TOKEN");
  if (syncToken.empty()) {
    if (auto creds = loadAllCredentials()) {
      auto it = creds->find("zerav-dispatcher");
      if (it != creds->end() && !it->second.matrixToken.empty()) {
        syncToken = it->second.matrixToken;
        logLine("dispatcher: matrix sync token auto-discovered from credentials.json (zerav-dispatcher)");
      }
    }
  }
  std::unique_ptr<matrix::MatrixSyncer> syncer;
  std::jthread matrixTask;
  // Without any sync token Matrix sync never starts and matrixTask stays non-joinable.
  if (!syncToken.empty()) {
    // A raw pointer suffices because d is declared before matrixTask and outlives it; the thread
    // is joined before runDispatcher returns.
    Dispatcher* dp = d.get();
    syncer = std::make_unique<matrix::MatrixSyncer>(
        trimTrailingSlashes(o.matrixHomeserver), syncToken, "", true,
        [dp](const std::string& room, const std::string& sender, const std::string& body) {
          dp->onMatrixMessage(room, sender, body);
        });
    syncer->setLog([](const std::string& line) { logLine(line); });
    // The syncer is declared before matrixTask, so it is destroyed only after the thread using
    // this pointer has been joined.
    matrixTask = std::jthread([s = syncer.get()](std::stop_token stop) {
      // A sync error ends only the sync thread, with a log line; the HTTP server keeps serving.
      if (auto st = s->run(stop); !st) logLine("dispatcher: matrix sync exited: " + st.error().message);
    });
    logLine("dispatcher: matrix sync started homeserver=" + o.matrixHomeserver);
  }

  // 12. Serve until the shutdown task closes the server.
  Status served = server.listen("0.0.0.0", o.port);
  if (served) {
    logLine("dispatcher: listening on :" + std::to_string(o.port));
    served = server.serve();
  }
  // Needed when serve() ended without a signal, for example after a listen error; the task is
  // joined when it goes out of scope.
  shutdownTask.request_stop();
  if (matrixTask.joinable()) {
    matrixTask.request_stop();
    matrixTask.join();
  }
  // ServerClosed is the expected result of the signal-driven close and counts as success; any
  // other listen or serve error is returned.
  if (!served && !served.error().is(ErrorKind::ServerClosed)) return served.error();
  return {};
}

}  // namespace

Status runBroadcast(int dispatcherPort, const std::string& event, const std::string& message, std::ostream& out) {
  json::Value body = json::Value::object();
  body["event"] = event;
  body["message"] = message;
  // Static, so every call in the process shares one client; with no time-out the call waits as
  // long as the dispatcher takes to fan the message out.
  static const http::Client client;  // no time-out
  auto resp = client.post("http://127.0.0.1:" + std::to_string(dispatcherPort) + "/broadcast", json::encode(body),
                          "application/json");
  if (!resp) return wrap("posting to dispatcher", resp.error());
  const std::string text = trimSpace(resp->body);
  if (resp->status >= 300) {
    return Error("dispatcher returned HTTP " + std::to_string(resp->status) + ": " + text, ErrorKind::HttpStatus,
                 resp->status);
  }
  out << text << "\n";
  return {};
}

void addDispatcherCommands(cli::Command& group) {
  // Shared ownership keeps the option storage alive after this function returns: the flag bindings
  // point into it and the run lambda holds a copy of the pointer.
  auto o = std::make_shared<RunOptions>();
  auto& run = group.addCommand("run", "Start the dispatcher: register with the relay and route events to slots");
  run.longDesc =
      "Registers a wildcard listener with the webhook relay for the given repo,\n"
      "then routes incoming events to configured Claude agent slots.\n"
      "\n"
      "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
      "  1. Finds a free slot whose wakeup listener is reachable.\n"
      "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
      "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
      "\n"
      "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
      "\n"
      "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
      "\n"
      "Examples:\n"
      "  zerav dispatcher run \\\n"
      "    --repo ovrandt/zerav \\\n"
      "    --slot slot-1=http://127.0.0.1:19999 \\\n"
      "    --slot slot-2=http://127.0.0.1:20000 \\\n"
      "    --forgejo-token $TOKEN";
  auto& f = run.flags();
  f.stringVar(&o->repo, "repo", "ovrandt/zerav", "Forgejo repo in owner/name form");
  f.stringVar(&o->relay, "relay", settings::relayURL(), "Relay base URL");
  f.boolVar(&o->noRelay, "no-relay", false,
            "Skip relay registration entirely \u2014 no Forgejo events are received (Matrix-only dispatcher; use when "
            "another dispatcher instance owns Forgejo /claude routing)");
  f.stringVar(&o->matrixRoomRouting, "matrix-room-routing", "any",
              "How Matrix messages map to slots: 'any' dispatches to any free slot (legacy); 'bound' delivers only to "
              "the slot whose --slot-matrix-room matches the message's room (busy slot: passed through to the running "
              "session; unbound room: dropped)");
  f.stringVar(&o->selfURL, "self-url", "",
              "Override self URL sent to the relay (default: auto-detected LAN IP); use for in-cluster deployments "
              "where the pod IP is not the routable address");
  f.intVar(&o->port, "port", 18081, "Local port for the dispatcher HTTP server");
  f.stringArrayVar(&o->slots, "slot", "Slot in name=URL form (repeatable)");
  f.stringArrayVar(&o->slotTokens, "slot-token",
                   "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that slot's "
                   "ack comments");
  f.stringArrayVar(&o->slotMatrixRooms, "slot-matrix-room",
                   "Per-slot default Matrix reply room in name=roomID form (repeatable); included in "
                   "Forgejo-originated dispatch payloads so the agent knows where to send Matrix replies");
  f.stringVar(&o->forgejoURL, "forgejo-url", settings::forgejoURL(), "Forgejo base URL");
  f.stringVar(&o->forgejoToken, "forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)");
  f.stringVar(&o->matrixBotToken, "matrix-bot-token", "",
              "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)");
  f.stringVar(&o->matrixSyncToken, "matrix-sync-token", "",
              "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
              "retiring the external matrix-bot");
  f.stringVar(&o->matrixHomeserver, "matrix-homeserver", settings::matrixHomeserver(),
              "Matrix homeserver URL for the embedded sync loop");
  f.stringVar(&o->stateFile, "state-file", "/tmp/zerav-dispatcher-state.json",
              "Path to persist slot/queue state across restarts (empty string disables)");
  run.run = [o](cli::Context&) -> Status { return runDispatcher(*o); };

  struct BroadcastOptions {
    int port = 18081;
    std::string message;
    std::string event;
  };
  // Same shared-storage arrangement as the run options, for the broadcast flags.
  auto b = std::make_shared<BroadcastOptions>();
  auto& bc = group.addCommand("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  bc.longDesc =
      "POST a JSON message to the local dispatcher's /broadcast endpoint, which fans it out\n"
      "to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP line to its\n"
      "standard output, so a monitor armed in that agent's workspace sees it at once.\n"
      "\n"
      "Examples:\n"
      "  zerav dispatcher broadcast --message \"zerav was upgraded: please restart your wakeup listener\"";
  // Must match the --port the running dispatcher was given for the POST to reach it.
  bc.flags().intVar(&b->port, "dispatcher-port", 18081, "Local dispatcher port");
  bc.flags().stringVar(&b->message, "message", "", "Human-readable message to include in the broadcast");
  bc.flags().stringVar(&b->event, "event", "broadcast", "Event type to set in the broadcast payload");
  bc.run = [b](cli::Context& ctx) -> Status { return runBroadcast(b->port, b->event, b->message, ctx.out); };
}

}  // namespace zerav::dispatcher
