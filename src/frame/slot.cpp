/*
 * Determines which agent slot the process runs in and that slot's wakeup listener port.
 * currentSlotInfo tries ZERAV_SLOT first, then a kube-slot-N label among the dot-separated parts
 * of the host name. After that it checks the working directory and each of its parents for a
 * zerav-slot-N or kube-slot-N base name. The local path helpers supply base-name, parent and
 * cleaned-path behaviour for that walk. Worktree slots get port 19998+N; pod slots and ZERAV_SLOT
 * names get kPodSlotPort.
 */
#include "frame/slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "platform/fsutil.h"
#include "platform/quote.h"

namespace zerav {
namespace {

// If text starts with prefix followed by a decimal number >= 1, that number.
// Whatever follows the digits is ignored.
bool numberAfterPrefix(std::string_view text, std::string_view prefix, int64_t& n) {
  // Examples: "kube-slot-3b" gives 3, "kube-slot-0" and "kube-slot-" give false, and a digit run
  // that would overflow int64 gives false.
  if (text.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = text.substr(prefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits == 0) return false;
  int64_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    int d = rest[i] - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;  // too large to be a slot
    v = v * 10 + d;
  }
  if (v < 1) return false;
  n = v;
  return true;
}

// Path helpers with the semantics of a cleaned path: Base and Dir.
std::string cleanPath(std::string_view p) {
  // Examples: "/a/../../b" gives "/b" because ".." stops at the root, "../x/.." gives ".." because
  // a leading ".." is kept in relative paths, and "" gives ".".
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.emplace_back("..");
    } else {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  // The slash is kept so "/b" cleans to "/"; a path without a slash gives "", which cleans to ".";
  // "a/b" gives "a".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return cleanPath(dir);
}

}  // namespace

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname) {
  size_t start = 0;
  // The <= lets the component after the last dot be examined; start passes the size only after
  // that final component.
  while (start <= hostname.size()) {
    size_t dot = hostname.find('.', start);
    if (dot == std::string_view::npos) dot = hostname.size();
    int64_t n = 0;
    if (numberAfterPrefix(hostname.substr(start, dot - start), "kube-slot-", n)) {
      // The name is rebuilt from the number, so "kube-slot-007" is reported as "kube-slot-7".
      return SlotInfo{"kube-slot-" + std::to_string(n), kPodSlotPort};
    }
    start = dot + 1;
  }
  return Error("hostname " + goQuote(hostname) + " contains no kube-slot-N component");
}

Result<SlotInfo> slotInfoFromHostname() {
  auto h = fs::hostName();
  if (!h) return wrap("reading hostname", h.error());
  return slotInfoFromHostnameStr(*h);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string cur(path);
  while (true) {
    // The base name is kept whole, so "zerav-slot-2-old" is the reported name and 19998+2 = 20000
    // the port.
    std::string base = baseName(cur);
    int64_t n = 0;
    if (numberAfterPrefix(base, "zerav-slot-", n)) {
      // No upper bound: the port is computed even past the valid range.
      return SlotInfo{base, static_cast<int64_t>(static_cast<uint64_t>(19998) + static_cast<uint64_t>(n))};
    }
    if (numberAfterPrefix(base, "kube-slot-", n)) return SlotInfo{base, kPodSlotPort};
    std::string parent = dirName(cur);
    // The walk ends when the parent equals the current path: "/" for absolute paths, "." for
    // relative ones.
    if (parent == cur) {
      return Error("not inside a zerav-slot-N or kube-slot-N worktree (current path: " + std::string(path) + ")");
    }
    cur = parent;
  }
}

Result<std::string> shellWorkingDir() {
  const char* pwd = std::getenv("PWD");
  // $PWD keeps the path as the shell sees it, symlinks included. It is used only if it is absolute
  // and names the same device and inode as "."; otherwise the physical directory from
  // fs::workingDir is returned.
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a {}, b {};
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      return std::string(pwd);
    }
  }
  return fs::workingDir();
}

Result<SlotInfo> currentSlotInfo() {
  const char* env = std::getenv("ZERAV_SLOT");
  // An empty ZERAV_SLOT counts as unset.
  if (env != nullptr && *env != '\0') return SlotInfo{env, kPodSlotPort};
  // Host name errors are not reported; the search falls through to the working directory.
  if (auto h = slotInfoFromHostname()) return h;
  auto wd = shellWorkingDir();
  if (!wd) return wrap("getting working directory", wd.error());
  return slotInfoFromPath(*wd);
}

void addSlotInfoCommand(cli::Command& agent) {
  auto& cmd = agent.addCommand("slot-info",
                               "Print the slot name and wakeup listener port for the current worktree");
  cmd.longDesc =
      "Print the slot name and wakeup listener port for the current worktree.\n"
      "\n"
      "Slots are worktrees named zerav-slot-N (or pods whose host name carries\n"
      "kube-slot-N). Each worktree slot has a fixed listener port:\n"
      "slot-1=19999, slot-2=20000, slot-3=20001, etc. Pod slots, and slots named\n"
      "through ZERAV_SLOT, always use port 19999.\n"
      "\n"
      "Output (two lines, meant to be evaluated by a shell):\n"
      "  slot=zerav-slot-2\n"
      "  port=20000\n"
      "\n"
      "Examples:\n"
      "  eval \"$(zerav agent slot-info)\"\n"
      "  curl -s http://127.0.0.1:$port/pending\n"
      "  zerav agent wakeup --all &";
  cmd.run = [](cli::Context& ctx) -> Status {
    auto info = currentSlotInfo();
    if (!info) return info.error();
    // Exactly two key=value lines, the form the help text shows being evaluated by a shell.
    ctx.out << "slot=" << info->name << "\nport=" << info->port << "\n";
    return {};
  };
}

}  // namespace zerav
