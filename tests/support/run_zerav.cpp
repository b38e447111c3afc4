/*
 * Runs the built zerav executable from tests. makeSpec turns RunOptions into a proc::Spec with
 * ZERAV_BINARY as argv[0] and a new process group. Unless inheritEnv is set, its environment holds
 * only the pass-through variables plus a temporary HOME, and opts.env is added on top. runZerav
 * captures output and enforces the time limit. startZerav hands the running process to the caller
 * and keeps its temporary HOME in a process-wide list. waitForText polls a file for expected
 * output.
 */
#include "support/run_zerav.h"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/fsutil.h"
#include "support/tempdir.h"

#ifndef ZERAV_BINARY
#error "ZERAV_BINARY must name the built zerav executable"
#endif

namespace zerav::testing {

namespace {

// The variables taken over from outside into the clean environment: the
// search path and what the sanitizers and temporary files need.
constexpr const char* kPassThrough[] = {
    "PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
};

bool setsHome(const RunOptions& opts) {
  for (const auto& [k, v] : opts.env) {
    // Only opts.env is searched; a HOME given there means no temporary one is made.
    if (k == "HOME") return true;
  }
  return false;
}

// Builds the process spec; `home` receives the temporary HOME if one is made.
proc::Spec makeSpec(const RunOptions& opts, std::unique_ptr<TempDir>& home) {
  proc::Spec spec;
  spec.argv.push_back(ZERAV_BINARY);
  spec.argv.insert(spec.argv.end(), opts.args.begin(), opts.args.end());
  spec.dir = opts.dir;
  spec.stdinData = opts.stdinData;
  // Its own group: a time-out or teardown also ends whatever it started, and
  // its stdin is /dev/null unless data is given.
  spec.newProcessGroup = true;
  if (!opts.inheritEnv) {
    std::vector<std::string> env;
    for (const char* name : kPassThrough) {
      // Variables that are unset outside are left out, not set to an empty value.
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    if (!setsHome(opts)) {
      home = std::make_unique<TempDir>("zerav-home");
      env.push_back("HOME=" + home->path());
    }
    spec.env = std::move(env);
  }
  // Set with both the clean base and the inherited one.
  spec.extraEnv = opts.env;
  return spec;
}

std::string commandLine(const RunOptions& opts) {
  // Used only in failure messages; the arguments are joined with spaces and not quoted.
  std::string s = "zerav";
  for (const auto& a : opts.args) s += " " + a;
  return s;
}

// Temporary HOMEs of started services, kept until the test program ends
// (the Process we hand out cannot take them along).
std::mutex g_homesMu;
std::vector<std::unique_ptr<TempDir>> g_serviceHomes;

}  // namespace

RunResult runZerav(const RunOptions& opts) {
  // Lives until this call returns, after the process has ended, and then removes the temporary
  // HOME.
  std::unique_ptr<TempDir> home;
  proc::Spec spec = makeSpec(opts, home);
  spec.stdoutMode = proc::Spec::Out::Capture;
  spec.stderrMode = proc::Spec::Out::Capture;

  RunResult result;
  auto p = proc::Process::start(spec);
  if (!p) {
    ADD_FAILURE() << commandLine(opts) << ": " << p.error().what();
    return result;
  }
  auto done = (*p)->waitFor(opts.timeout);
  if (!done) {
    (*p)->kill(SIGKILL);
    // After the kill, wait() reaps the process and yields the output captured so far, which the
    // failure message shows. exitCode stays -1.
    auto killed = (*p)->wait();
    if (killed) {
      result.out = killed->out;
      result.err = killed->err;
    }
    ADD_FAILURE() << commandLine(opts) << ": killed after the time limit of " << opts.timeout.count()
                  << "ms\n--- stdout ---\n"
                  << result.out << "\n--- stderr ---\n"
                  << result.err;
    return result;
  }
  result.out = std::move(done->out);
  result.err = std::move(done->err);
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  result.exitCode = done->termSignal != 0 ? 128 + done->termSignal : done->exitCode;
  return result;
}

std::unique_ptr<proc::Process> startZerav(const RunOptions& opts) {
  std::unique_ptr<TempDir> home;
  proc::Spec spec = makeSpec(opts, home);
  // An empty file name leaves that stream shared with the test process.
  spec.stdoutMode = opts.stdoutFile.empty() ? proc::Spec::Out::Inherit : proc::Spec::Out::File;
  spec.stderrMode = opts.stderrFile.empty() ? proc::Spec::Out::Inherit : proc::Spec::Out::File;
  spec.stdoutFile = opts.stdoutFile;
  spec.stderrFile = opts.stderrFile;

  auto p = proc::Process::start(spec);
  if (!p) {
    ADD_FAILURE() << commandLine(opts) << ": " << p.error().what();
    return nullptr;
  }
  // Kept only after a successful start. On failure it is removed when this function returns.
  if (home) {
    std::lock_guard lk(g_homesMu);
    g_serviceHomes.push_back(std::move(home));
  }
  return std::move(*p);
}

::testing::AssertionResult waitForText(const std::string& file, std::string_view text,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    if (auto data = fs::readFile(file)) {
      // last keeps the most recent successful read for the failure message.
      last = std::move(*data);
      if (last.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    }
    // The deadline is checked after a read, so even a zero timeout reads the file once. A missing
    // file just means another poll 20 ms later.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" did not appear in " << file << " within "
                                       << timeout.count() << "ms; it holds:\n"
                                       << last;
}

}  // namespace zerav::testing
