/*
 * Tests the credentials store and the token resolvers against a temporary HOME. Saving merges
 * per-slot entries into one JSON file with a fixed layout and 0600/0700 permissions, and loading
 * reports a corrupt file instead of overwriting it. Concurrent saves from forked processes must
 * keep every entry. Each resolver picks between environment variables, the slot's saved entry,
 * token files and a YAML login config in an order the tests pin down.
 */
#include "frame/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tempdir.h"

namespace zerav {
namespace {

// Each test runs in its own process, so the environment is ours to set.
class CredentialsTest : public ::testing::Test {
 protected:
  // Clearing every variable the resolvers read means a value from the calling shell cannot decide
  // which source wins.
  void SetUp() override {
    for (const char* v : {"ZERAV_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN",
                          "SOURCEBOT_TOKEN", "TYPESENSE_API_KEY", "ZERAV_SLOT"}) {
      ::unsetenv(v);
    }
    ::setenv("HOME", home.path().c_str(), 1);
  }
  // Names the slot whose entry the resolvers read from the credentials file.
  void inSlot(const char* slot) { ::setenv("ZERAV_SLOT", slot, 1); }
  void teaConfig(const std::string& yaml) { home.write(".config/tea/config.yml", yaml); }

  // Becomes HOME in SetUp, so the default credentials path lands inside it.
  testing::TempDir home{"zerav-home"};
};

TEST_F(CredentialsTest, SaveMergesAndWritesTheExactFormat) {
  // Two saves hit zerav-slot-1: the later one adds its Matrix fields and keeps the forge fields,
  // and an empty argument leaves its key out.
  ASSERT_TRUE(saveSlotCredentials("zerav-slot-1", "ftok", "claude-op-1", "", "").ok());
  ASSERT_TRUE(saveSlotCredentials("zerav-dispatcher", "", "", "mtok-d", "@d:x").ok());
  ASSERT_TRUE(saveSlotCredentials("zerav-slot-1", "", "", "mtok-1", "@c1:x").ok());

  const std::string path = home.path() + "/.config/zerav/credentials.json";
  EXPECT_EQ(credentialsPath(), path);
  // Slots come out sorted by name, but keys within a slot keep a fixed order with matrix_token
  // before matrix_mxid, at a two-space indent with a final newline.
  EXPECT_EQ(home.read(".config/zerav/credentials.json"),
            "{\n"
            "  \"zerav-dispatcher\": {\n"
            "    \"matrix_token\": \"mtok-d\",\n"
            "    \"matrix_mxid\": \"@d:x\"\n"
            "  },\n"
            "  \"zerav-slot-1\": {\n"
            "    \"forgejo_token\": \"ftok\",\n"
            "    \"forgejo_username\": \"claude-op-1\",\n"
            "    \"matrix_token\": \"mtok-1\",\n"
            "    \"matrix_mxid\": \"@c1:x\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/.config/zerav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at("zerav-slot-1").forgejoToken, "ftok");
  EXPECT_EQ(all->at("zerav-slot-1").matrixMXID, "@c1:x");
}

TEST_F(CredentialsTest, PathFromEnvironmentInMissingDirectory) {
  const std::string path = home.path() + "/a/b/creds.json";
  ::setenv("ZERAV_CREDENTIALS_PATH", path.c_str(), 1);
  // A missing file, even in a missing directory, loads as an empty map rather than an error.
  auto empty = loadAllCredentials();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Saving creates the missing directories; the innermost one must have mode 0700.
  ASSERT_TRUE(saveSlotCredentials("s", "t", "", "", "").ok());
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(home.read("a/b/creds.json"), "{\n  \"s\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

TEST_F(CredentialsTest, CorruptFileIsReportedAndLeftUntouched) {
  home.write(".config/zerav/credentials.json", "{not json");
  auto r = loadAllCredentials();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("parsing " + home.path() + "/.config/zerav/credentials.json: ", 0), 0u)
      << r.error().message;
  // A save that cannot read the existing file fails rather than replace it, as the unchanged
  // content below shows.
  EXPECT_FALSE(saveSlotCredentials("s", "t", "", "", "").ok());
  EXPECT_EQ(home.read(".config/zerav/credentials.json"), "{not json");

  // Wrongly typed members are errors too; content after the first value is not examined.
  home.write(".config/zerav/credentials.json", R"({"s":{"forgejo_token":5}})");
  EXPECT_FALSE(loadAllCredentials().ok());
  home.write(".config/zerav/credentials.json", R"({"s":{"forgejo_token":"x"}} trailing)");
  auto ok = loadAllCredentials();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("s").forgejoToken, "x");

  // The resolvers skip a broken file and go on.
  home.write(".config/zerav/credentials.json", "[");
  inSlot("s");
  ::setenv("MATRIX_BOT_TOKEN", "bot", 1);
  // The slot lookup in the unreadable file is skipped, so the bot token is the answer.
  EXPECT_EQ(*resolveMatrixToken(), "bot");
}

// Six forked children save fifteen distinct slots each; any save whose read-modify-write raced
// another would lose entries and leave fewer than 90.
TEST_F(CredentialsTest, ConcurrentSavesFromSeveralProcessesLoseNothing) {
  constexpr int kProcs = 6, kSaves = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kSaves; i++) {
        std::string slot = "slot-" + std::to_string(p) + "-" + std::to_string(i);
        // _exit leaves the child without running the parent's test teardown or exit handlers.
        if (!saveSlotCredentials(slot, "tok" + std::to_string(i), "", "", "").ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->size(), size_t(kProcs * kSaves));
  // No temporary file is left behind.
  int entries = 0;
  // Only the data file and its lock file may remain; a leftover temporary file fails this check.
  for (const auto& e : std::filesystem::directory_iterator(home.path() + "/.config/zerav")) {
    entries++;
    EXPECT_TRUE(e.path().filename() == "credentials.json" || e.path().filename() == "credentials.json.lock")
        << e.path();
  }
  EXPECT_LE(entries, 2);
}

TEST_F(CredentialsTest, ForgejoTokenPrecedence) {
  ASSERT_TRUE(saveSlotCredentials("zerav-slot-1", "slot-tok", "", "", "").ok());
  teaConfig("logins:\n  - name: a\n    url: https://forge.example.com:3000\n    token: tea-tok\n");

  // Outside any slot: straight from the environment to tea.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  EXPECT_EQ(*resolveForgejoToken("forge.example.com"), "tea-tok");
  std::filesystem::current_path(old);
  inSlot("zerav-slot-1");
  // The order shown here: FORGEJO_TOKEN first, then the slot's saved token, then the login from
  // the YAML config.
  EXPECT_EQ(*resolveForgejoToken("forge.example.com"), "slot-tok");
  ::setenv("FORGEJO_TOKEN", "env-tok", 1);
  EXPECT_EQ(*resolveForgejoToken("forge.example.com"), "env-tok");
  EXPECT_EQ(*resolveToken("forge.example.com"), "env-tok");
  ::unsetenv("FORGEJO_TOKEN");
  // resolveToken never reads the credentials file.
  EXPECT_EQ(*resolveToken("forge.example.com"), "tea-tok");
  // No login lists other.example.com, so with no environment token resolveToken fails.
  auto none = resolveToken("other.example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CredentialsTest, TeaConfigLookup) {
  teaConfig(
      "logins:\n"
      "  - {name: bad, url: 'not a url', token: bad}\n"
      "  - {name: one, url: 'https://forge.example.com', token: ''}\n"
      "  - {name: two, url: 'https://forge.example.com', token: second}\n"
      "  - {name: port, url: 'http://git.local:3000/', token: ported}\n");
  // The host match ignores scheme, port and trailing slash but is case-sensitive; the 'not a url'
  // login has no host and never matches.
  EXPECT_EQ(tokenFromTeaConfig("git.local"), "ported");
  EXPECT_EQ(tokenFromTeaConfig("Git.local"), "");
  // The first login for a host wins even with an empty token.
  EXPECT_EQ(tokenFromTeaConfig("forge.example.com"), "");
  // Since the first matching login carries an empty token, the resolver finds nothing and reports
  // every source it tried.
  auto r = resolveForgejoToken("forge.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "no Forgejo token found; set FORGEJO_TOKEN, run 'zerav forgejo provision --save', or configure tea");

  // An unparsable first candidate falls through to the second.
  teaConfig("logins: [unclosed\n");
  // The first config fails to parse, so the second candidate path under Library/Application
  // Support is read.
  home.write("Library/Application Support/tea/config.yml", "logins:\n  - url: https://h.example\n    token: mac\n");
  EXPECT_EQ(tokenFromTeaConfig("h.example"), "mac");
}

TEST_F(CredentialsTest, TokenFilesAndOtherResolvers) {
  auto none = resolveSourcebotToken();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/zerav/sourcebot-token");
  // Token files are trimmed, so the trailing newline is dropped; a whitespace-only file counts as
  // no token.
  home.write(".config/zerav/sourcebot-token", "sb-token\n");
  EXPECT_EQ(*resolveSourcebotToken(), "sb-token");
  home.write(".config/zerav/typesense-token", " \n\t ");
  auto ts = resolveTypesenseToken();
  ASSERT_FALSE(ts.ok());
  EXPECT_EQ(ts.error().message,
            "no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/zerav/typesense-token");
  ::setenv("TYPESENSE_API_KEY", " raw ", 1);
  EXPECT_EQ(*resolveTypesenseToken(), " raw ");  // environment values are used as set

  auto m = resolveMatrixToken();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message,
            "no Matrix token found; set MATRIX_TOKEN, run 'zerav matrix provision --save', or set MATRIX_BOT_TOKEN");
  // A saved slot Matrix token beats MATRIX_BOT_TOKEN, and MATRIX_TOKEN beats both.
  ASSERT_TRUE(saveSlotCredentials("kube-slot-2", "", "", "slot-m", "").ok());
  inSlot("kube-slot-2");
  ::setenv("MATRIX_BOT_TOKEN", "bot", 1);
  EXPECT_EQ(*resolveMatrixToken(), "slot-m");
  ::setenv("MATRIX_TOKEN", "env-m", 1);
  EXPECT_EQ(*resolveMatrixToken(), "env-m");
}

TEST_F(CredentialsTest, FirstEnvTrims) {
  ::setenv("ZV_A", "   ", 1);
  ::setenv("ZV_B", "  val \n", 1);
  // Unset and whitespace-only variables are skipped; the first one with content is returned
  // trimmed, or empty if none has any.
  EXPECT_EQ(firstEnv({"ZV_UNSET", "ZV_A", "ZV_B"}), "val");
  EXPECT_EQ(firstEnv({"ZV_UNSET", "ZV_A"}), "");
}

TEST(UrlHostnameTest, Forms) {
  // Only scheme-prefixed URLs yield a host: user info, port, path and IPv6 brackets are stripped,
  // and text without a scheme gives empty.
  EXPECT_EQ(urlHostname("https://forge.example.com:3000/x"), "forge.example.com");
  EXPECT_EQ(urlHostname("https://user:pw@h.example/"), "h.example");
  EXPECT_EQ(urlHostname("http://[::1]:80"), "::1");
  EXPECT_EQ(urlHostname("forge.example.com"), "");
  EXPECT_EQ(urlHostname("not a url"), "");
}

}  // namespace
}  // namespace zerav
