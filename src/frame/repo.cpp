/*
 * Turns the origin remote's URL into "owner/name": repoFromGitRemote runs git with stdout captured
 * and stderr passed through, fails on a non-zero exit, and hands the trimmed URL to
 * parseRemoteURL.
 */
#include "frame/repo.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/quote.h"

namespace zerav {

Result<std::string> parseRemoteURL(std::string_view url) {
  std::string u(url);
  // A trailing ".git" is removed before splitting.
  if (u.size() >= 4 && u.compare(u.size() - 4, 4, ".git") == 0) u.resize(u.size() - 4);
  auto fail = [&] { return Error("cannot parse repo from remote URL " + goQuote(u)); };

  auto lastSlash = u.rfind('/');
  if (lastSlash == std::string::npos) return fail();
  const std::string name = u.substr(lastSlash + 1);
  const std::string head = u.substr(0, lastSlash);

  std::string result;
  if (head.find(':') != std::string::npos && head.find('/') == std::string::npos) {
    // scp-like: user@host:owner/name
    result = head.substr(head.rfind(':') + 1) + "/" + name;
  } else {
    auto prev = head.rfind('/');
    result = (prev == std::string::npos ? head : head.substr(prev + 1)) + "/" + name;
  }
  if (std::count(result.begin(), result.end(), '/') != 1) return fail();
  return result;
}

Result<std::string> repoFromGitRemote() {
  proc::Spec spec;
  spec.argv = {"git", "remote", "get-url", "origin"};
  spec.stdoutMode = proc::Spec::Out::Capture;
  spec.stderrMode = proc::Spec::Out::Inherit;
  auto out = proc::run(spec);
  if (!out) return wrap("git remote get-url origin", out.error());
  if (out->exitCode != 0) return wrap("git remote get-url origin", proc::exitError(*out));
  return parseRemoteURL(trimSpace(out->out));
}

}  // namespace zerav
