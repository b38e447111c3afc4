// Cost of one routing decision with its state-file save, without any slot
// network time: 8 slots all busy and a full queue of 20, so every request is an
// in-place update of a queued issue (the full search, the queue scan and a save).
//
//   dispatch-bench [N]     (default N = 2000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "platform/fsutil.h"
#include "platform/http_server.h"
#include "platform/json.h"

using namespace zerav;
using namespace zerav::dispatcher;

namespace {

class NoComments : public ForgejoCommenter {
 public:
  Status PostComment(const std::string&, int64_t, const std::string&) override { return okStatus(); }
};

// 8 busy slots (issues 101..108) and 20 queued issues (1..20).
std::string initialState() {
  json::Ordered slots = json::Ordered::object();
  for (int i = 1; i <= 8; ++i) {
    json::Ordered s = json::Ordered::object();
    s["status"] = "busy";
    s["assigned_issue"] = 100 + i;
    s["assigned_repo"] = "bench/repo";
    s["assigned_at"] = "2026-01-01T00:00:00Z";
    slots["slot-" + std::to_string(i)] = s;
  }
  json::Ordered queue = json::Ordered::array();
  for (int i = 1; i <= 20; ++i) {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "bench/repo";
    e.issue = i;
    e.user = "alice";
    e.comment = "/claude initial";
    queue.push_back(queuedWorkToJSON({e, "initial"}));
  }
  json::Ordered root = json::Ordered::object();
  root["slots"] = slots;
  root["queue"] = queue;
  return json::encodeIndent(root, "  ");
}

double meanMicros(std::chrono::steady_clock::duration total, int n) {
  return std::chrono::duration<double, std::micro>(total).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

  // A listener that passes every identity check, needed only to restore the busy slots.
  http::Server listener;
  listener.handleOther([](const http::ServerRequest&, http::ServerResponse& res) { res.status = 200; });
  if (auto st = listener.listen("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "dispatch-bench: listen: %s\n", st.error().message.c_str());
    return 1;
  }
  std::thread serving([&] { (void)listener.serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());

  char dirTemplate[] = "/tmp/dispatch-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    std::perror("dispatch-bench: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string stateFile = dir + "/state.json";
  if (auto st = fs::writeFileAtomic(stateFile, initialState(), 0644); !st) {
    std::fprintf(stderr, "dispatch-bench: %s\n", st.error().message.c_str());
    return 1;
  }

  std::vector<SlotConfig> slots;
  for (int i = 1; i <= 8; ++i) slots.push_back({"slot-" + std::to_string(i), url, "", ""});
  auto d = Dispatcher::NewDispatcher("bench/repo", "http://127.0.0.1:18081", "", "", slots,
                                     std::make_shared<NoComments>(), stateFile);
  int lines = 0;
  d->setLogger([&lines](const std::string&) { ++lines; });
  d->load();
  listener.close();
  serving.join();
  if (d->queueSnapshot().size() != 20) {
    std::fprintf(stderr, "dispatch-bench: setup failed: %zu queued\n", d->queueSnapshot().size());
    return 1;
  }
  for (const auto& s : d->slotsSnapshot()) {
    if (s.status != "busy") {
      std::fprintf(stderr, "dispatch-bench: setup failed: %s is %s\n", s.config.name.c_str(), s.status.c_str());
      return 1;
    }
  }

  // Routing decisions called directly.
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "bench/repo";
  e.user = "alice";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    e.issue = 1 + i % 20;
    e.comment = "/claude update " + std::to_string(i);
    d->dispatchIssue("update " + std::to_string(i), e);
  }
  const double direct = meanMicros(std::chrono::steady_clock::now() - start, n);

  // The same through the /wakeup handler (decoding and command parsing included).
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    http::ServerRequest req;
    req.method = "POST";
    req.path = "/wakeup";
    req.body = R"({"event":"issue_comment","repo":"bench/repo","issue":)" + std::to_string(1 + i % 20) +
               R"(,"user":"alice","comment":"/claude handler )" + std::to_string(i) + "\"}";
    http::ServerResponse res;
    d->HandleWakeup(req, res);
  }
  const double handler = meanMicros(std::chrono::steady_clock::now() - start, n);

  std::printf("dispatch-bench: 8 busy slots, 20 queued, state file on %s\n", dir.c_str());
  std::printf("dispatchIssue (update in place + save): %d decisions, mean %.1f us per decision (target < 1000 us)\n",
              n, direct);
  std::printf("HandleWakeup  (decode + route + save):  %d decisions, mean %.1f us per decision (target < 1000 us)\n",
              n, handler);

  d.reset();
  ::unlink(stateFile.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
