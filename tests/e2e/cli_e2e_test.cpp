// The built binary, run as users run it.
#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "support/run_zerav.h"
#include "support/tempdir.h"

namespace zerav::testing {
namespace {

RunResult zerav(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                std::string dir = "") {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.dir = std::move(dir);
  return runZerav(o);
}

// Running with no arguments must print the root help to stdout with an empty stderr. It must start
// with the fixed banner and usage header, and list each top-level command on its own indented
// line. Running `--help` and `help` must give byte-identical output.
TEST(CliE2E, RootHelpListsTheWholeTree) {
  auto r = zerav({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Calling rfind with position 0 searches only at the start, so comparing the result to 0 is a
  // "starts with" check.
  EXPECT_EQ(r.out.rfind("VESSK zerav monorepo toolkit\n\nUsage:\n  zerav [command]\n\nAvailable Commands:\n", 0), 0u)
      << r.out;
  for (const char* name : {"agent", "artifact", "ci", "codesearch", "completion", "dispatcher", "forgejo", "help",
                           "issue", "keycloak", "matrix", "pr", "secret", "webapp"}) {
    // Each name is wrapped as a newline, two spaces and the name, then padded with spaces to 14
    // characters, so the column alignment is checked too. For example, "\n  ci" is 5 characters
    // and gains 9 spaces, while "\n  codesearch" is 13 and gains 1. The max leaves any longer
    // string unpadded.
    std::string padded = std::string("\n  ") + name;
    padded.resize(std::max<size_t>(padded.size(), 14), ' ');
    EXPECT_NE(r.out.find(padded), std::string::npos) << name;
  }
  EXPECT_EQ(zerav({"--help"}).out, r.out);
  EXPECT_EQ(zerav({"help"}).out, r.out);

  // The agent group alone prints its own help with exit 0, and slot-info's description must line
  // up in the same column.
  auto agent = zerav({"agent"});
  EXPECT_EQ(agent.exitCode, 0);
  EXPECT_NE(agent.out.find("  slot-info   Print the slot name and wakeup listener port for the current worktree\n"),
            std::string::npos)
      << agent.out;
}

// A failing command writes nothing to stdout, exits 1, and puts "Error: " plus the message and the
// usage block on stderr. It then repeats the bare message as the final line after a blank line.
TEST(CliE2E, ErrorPathRepeatsTheMessageAndExitsOne) {
  auto r = zerav({"agent", "register"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg = "one of --issue or --branch is required";
  EXPECT_EQ(r.err.rfind("Error: " + msg + "\nUsage:\n  zerav agent register [flags]\n\nFlags:\n", 0), 0u) << r.err;
  // The slice keeps msg.size() + 3 characters: the two newlines before the message, the message,
  // and the closing newline.
  EXPECT_EQ(r.err.substr(r.err.size() - msg.size() - 3), "\n\n" + msg + "\n") << r.err;

  // A mistyped command gets a suggestion, and the whole stderr is pinned. The suggestion block
  // appears twice, once after "Error: " with the help hint and once bare at the end.
  auto unknown = zerav({"agnet"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"agnet\" for \"zerav\"\n\nDid you mean this?\n\tagent\n\n"
            "Run 'zerav --help' for usage.\n"
            "unknown command \"agnet\" for \"zerav\"\n\nDid you mean this?\n\tagent\n\n");

  auto flag = zerav({"agent", "slot-info", "--bogus"});
  EXPECT_EQ(flag.exitCode, 1);
  EXPECT_EQ(flag.err.rfind("Error: unknown flag: --bogus\nUsage:\n", 0), 0u);
  // 22 is the length of "unknown flag: --bogus\n": 14 characters of prefix, 7 for the flag and 1
  // newline.
  EXPECT_EQ(flag.err.substr(flag.err.size() - 22), "unknown flag: --bogus\n");
}

// The fake relay answers POST and DELETE on /register and records each request, so the JSON bodies
// can be checked after both commands have run.
TEST(CliE2E, RegisterAndDeregisterAgainstTheRelay) {
  FakeHttpPeer relay;
  relay.on("POST", "/register", 200, "ok");
  relay.on("DELETE", "/register", 200, "");

  // No --repo is passed, yet the output and the body both name a repo, so register supplies one
  // itself.
  auto reg = zerav({"agent", "register", "--relay", relay.url(), "--issue", "144", "--url", "http://10.0.0.5:19999/wakeup"});
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_EQ(reg.out, "registered: relay=" + relay.url() + " repo=ovrandt/zerav url=http://10.0.0.5:19999/wakeup\n");

  // The relay's address can come from the environment instead of the flag.
  auto dereg = zerav({"agent", "deregister", "--repo", "team/app", "--branch", "feat/x", "--issue", "3", "--url", "u"},
                     {{"ZERAV_RELAY_URL", relay.url()}});
  EXPECT_EQ(dereg.exitCode, 0) << dereg.err;
  EXPECT_EQ(dereg.out, "deregistered: relay=" + relay.url() + " repo=team/app url=u\n");

  // Exactly two requests must have reached the relay. Bodies are compared as exact strings, so key
  // order matters: issue comes before branch, and branch is left out when it was not given.
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/register");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"repo":"ovrandt/zerav","issue":144,"url":"http://10.0.0.5:19999/wakeup"})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, R"({"repo":"team/app","issue":3,"branch":"feat/x","url":"u"})");
}

// Every case gets the relay appended in `--relay=URL` form and must exit 1 with the message right
// after "Error: " and again as the last line. Only the 409 case is well formed, so the relay
// records a single request; the other cases are refused before any call.
TEST(CliE2E, RegisterRefusals) {
  FakeHttpPeer relay;
  relay.on("POST", "/register", 409, "duplicate registration");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"agent", "register", "--all", "--url", "u"}, "one of --issue or --branch is required"},
      {{"agent", "register", "--branch", "main"}, "--url is required for register"},
      {{"agent", "deregister", "--issue", "2"}, "--url is required for deregister"},
      {{"agent", "register", "--issue", "1", "--url", "u"}, "registering: relay returned HTTP 409: duplicate registration"},
      {{"agent", "register", "--issue", "x"},
       "invalid argument \"x\" for \"--issue\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (auto& c : cases) {
    c.args.push_back("--relay=" + relay.url());
    auto r = zerav(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    // The tail slice is the message plus its trailing newline.
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 1), c.message + "\n");
  }
  EXPECT_EQ(relay.requests().size(), 1u);  // only the well-formed call reached the relay

  // A relay that is not there: the transport error, wrapped.
  auto down = zerav({"agent", "register", "--issue", "1", "--url", "u", "--relay", "http://127.0.0.1:1"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("Error: registering: Post \"http://127.0.0.1:1/register\": "), std::string::npos) << down.err;
}

// slot-info finds the slot from a path component named zerav-slot-N or kube-slot-N at any depth
// below the working directory. In the cases, zerav-slot-2 gives 20000 and zerav-slot-3 gives
// 20001, which is 19998 + N. kube-slot-5 and a ZERAV_SLOT override both give 19999.
TEST(CliE2E, SlotInfoInWorktreesAndPods) {
  TempDir dir("zerav-slots");
  struct Case {
    std::string sub;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
  } cases[] = {
      {"zerav-slot-2", {}, "slot=zerav-slot-2\nport=20000\n"},
      {"zerav-slot-3/tools/app", {}, "slot=zerav-slot-3\nport=20001\n"},
      {"kube-slot-5/src", {}, "slot=kube-slot-5\nport=19999\n"},
      {"zerav-slot-2", {{"ZERAV_SLOT", "zerav-slot-3"}}, "slot=zerav-slot-3\nport=19999\n"},
  };
  for (const auto& c : cases) {
    // The extra positional argument is accepted without an error.
    auto r = zerav({"agent", "slot-info", "ignored-arg"}, c.env, dir.mkdir(c.sub));
    EXPECT_EQ(r.exitCode, 0) << c.sub << r.err;
    EXPECT_EQ(r.out, c.out) << c.sub;
  }
  // zerav-slot-0 does not count as a slot, so the command fails and the error quotes the full
  // current path.
  const std::string outside = dir.mkdir("zerav-slot-0/x");
  auto r = zerav({"agent", "slot-info"}, {}, outside);
  EXPECT_EQ(r.exitCode, 1);
  const std::string msg = "not inside a zerav-slot-N or kube-slot-N worktree (current path: " + outside + ")";
  EXPECT_EQ(r.err.rfind("Error: " + msg + "\nUsage:\n  zerav agent slot-info [flags]\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - msg.size() - 2), "\n" + msg + "\n");
}

// Each shell's completion script must call the `__complete` command. That command, given `agent
// slot`, returns only the matching subcommand.
TEST(CliE2E, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = zerav({"completion", shell});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
  }
  EXPECT_EQ(zerav({"__complete", "agent", "slot"}).out, "slot-info\n");
}

}  // namespace
}  // namespace zerav::testing
