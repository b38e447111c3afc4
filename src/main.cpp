// zerav: the monorepo toolkit. Builds the command tree, runs it on the
// arguments, and turns a failure into its message on standard error and exit 1.
#include <iostream>
#include <string>
#include <vector>

#include "frame/tree.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  zerav::proc::ignoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = zerav::buildCommandTree();
  zerav::Status st = zerav::cli::execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  if (!st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  return 0;
}
