// A stand-in for `pi --mode rpc`: reads line-delimited JSON commands on stdin
// and answers on stdout, one flushed line at a time. Set up by environment:
//   FAKE_PI_MODE    ready (default): {"type":"ready"} at start, then answers
//                   npm: no ready frame, answers every command (as the pi
//                        published on npm does)
//                   silent: reads commands, never answers, stays after stdin EOF
//                   die: exits at once with status 3
//                   ignore-close: like ready, but stays after stdin EOF until killed
//   FAKE_PI_BANNER  a line written before anything else
//   FAKE_PI_LOG     a file getting "argv: ..." and then every command line as received
//   FAKE_PI_RUN_MS  after a "prompt" the run ends by itself after this many ms
//                   (0, the default: only an "end_run" command ends it)
// A prompt starts a run: {"type":"agent_start"}, later {"type":"agent_end"}.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex outMu;

void emit(const std::string& line) {
  std::lock_guard lk(outMu);
  std::cout << line << "\n" << std::flush;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void appendLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

[[noreturn]] void stayUntilKilled() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = envOr("FAKE_PI_MODE", "ready");
  const std::string logPath = envOr("FAKE_PI_LOG", "");
  const std::string banner = envOr("FAKE_PI_BANNER", "");
  const int runMs = std::atoi(envOr("FAKE_PI_RUN_MS", "0").c_str());

  std::string args = "argv:";
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  appendLog(logPath, args);

  if (mode == "die") return 3;
  if (!banner.empty()) emit(banner);
  const bool answers = mode != "silent";
  if (mode == "ready" || mode == "ignore-close") emit(R"({"type":"ready"})");

  std::vector<std::thread> timers;
  std::string line;
  while (std::getline(std::cin, line)) {
    appendLog(logPath, line);
    if (!answers) continue;
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) {
      emit(R"({"type":"response","command":"parse","success":false,"error":"invalid JSON"})");
      continue;
    }
    const std::string type = cmd.value("type", "");
    nlohmann::json resp = {{"type", "response"}, {"command", type}, {"success", true}};
    if (cmd.contains("id")) resp["id"] = cmd["id"];
    emit(resp.dump());
    if (type == "prompt") {
      emit(R"({"type":"agent_start"})");
      if (runMs > 0) {
        timers.emplace_back([runMs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
          emit(R"({"type":"agent_end"})");
        });
      }
    } else if (type == "end_run") {
      emit(R"({"type":"agent_end"})");
    }
  }
  for (auto& t : timers) t.join();
  if (mode == "silent" || mode == "ignore-close") stayUntilKilled();
  return 0;
}
