/*
 * Checks parseRemoteURL on HTTPS, SSH and scp-style remotes and plain owner/name text. It then
 * checks repoFromGitRemote inside a new temporary git repository, first before and then after an
 * origin remote is added. ChangeDir moves the process into that directory for the test and back
 * again in its destructor.
 */
#include "frame/repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "support/tempdir.h"

namespace zerav {
namespace {

TEST(RepoTest, ParseRemoteURL) {
  // The repo is the last two path segments with one trailing .git removed, so group/sub/app gives
  // sub/app and team/app/ gives app/; with fewer than two segments it fails, quoting the URL with
  // .git already removed.
  struct Case {
    const char* url;
    const char* repo;  // nullptr: failure
    const char* shown; // the URL as the error quotes it
  } cases[] = {
      {"https://HOST/team/app.git", "team/app", nullptr},
      {"https://HOST/team/app", "team/app", nullptr},
      {"ssh://git@HOST:2222/team/app.git", "team/app", nullptr},
      {"git@HOST:team/app.git", "team/app", nullptr},
      {"https://HOST/group/sub/app.git", "sub/app", nullptr},
      {"git@HOST:group/sub/app.git", "sub/app", nullptr},
      {"https://HOST/team/app/", "app/", nullptr},
      {"https://HOST/team/app.git.git", "team/app.git", nullptr},  // only one .git goes
      {"team/app", "team/app", nullptr},
      {"git@HOST:app.git", nullptr, "git@HOST:app"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = parseRemoteURL(c.url);
    if (c.repo == nullptr) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message, std::string("cannot parse repo from remote URL \"") + c.shown + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
      EXPECT_EQ(*r, c.repo) << c.url;
    }
  }
}

// Runs the test body inside dir and comes back, so later tests keep a working directory.
struct ChangeDir {
  // The old directory is taken before moving, and the destructor returns there even when an
  // assertion ends the test early.
  explicit ChangeDir(const std::string& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChangeDir() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

TEST(RepoTest, FromARealGitCheckout) {
  testing::TempDir dir("zerav-repo");
  ChangeDir in(dir.path());
  auto none = repoFromGitRemote();
  ASSERT_FALSE(none.ok());
  // No repository exists yet, so git exits non-zero and its status leads the message.
  EXPECT_EQ(none.error().message.rfind("git remote get-url origin: exit status ", 0), 0u) << none.error().message;

  auto git = [&](std::vector<std::string> args) {
    proc::Spec s;
    s.argv = {"git"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    // Captured stderr is what the exit-code assertion prints if git fails.
    s.stderrMode = proc::Spec::Out::Capture;
    auto r = proc::run(s);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exitCode, 0) << r->err;
  };
  git({"init", "-q"});
  git({"remote", "add", "origin", "git@forge.example.com:team/app.git"});
  auto r = repoFromGitRemote();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "team/app");
}

}  // namespace
}  // namespace zerav
