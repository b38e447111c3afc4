// Start-up of `zerav agent slot-info` against the bare program, in one run:
// the two are started alternately many times and the median wall times compared.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

extern char** environ;

static double runOnce(std::vector<char*>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZERAV BARE [RUNS]  (run inside a zerav-slot-N directory)\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 400;
  std::string slotInfo[] = {"agent", "slot-info"};
  std::vector<char*> zerav = {argv[1], slotInfo[0].data(), slotInfo[1].data(), nullptr};
  std::vector<char*> bare = {argv[2], nullptr};
  for (int i = 0; i < 20; i++) runOnce(zerav), runOnce(bare);  // warm the caches
  std::vector<double> tz, tb;
  for (int i = 0; i < runs; i++) {
    tz.push_back(runOnce(zerav));
    tb.push_back(runOnce(bare));
  }
  const double mz = median(tz), mb = median(tb);
  std::printf("start-up, median of %d runs each:\n", runs);
  std::printf("  zerav agent slot-info  %8.0f us\n", mz);
  std::printf("  bare program           %8.0f us\n", mb);
  std::printf("  ratio zerav/bare       %8.3f   (target <= 1.2)\n", mz / mb);
  return 0;
}
