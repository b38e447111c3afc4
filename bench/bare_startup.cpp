// Does nothing but print what `zerav agent slot-info` prints: the cost of
// starting a process linked with zerav's libraries, and nothing more.
#include <cstdio>

int main() {
  std::fputs("slot=zerav-slot-2\nport=20000\n", stdout);
  return 0;
}
