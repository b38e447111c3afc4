/*
 * Drives a command tree through execute() and checks the returned Status, the stdout and stderr
 * text, the bound flag variables and the positional arguments a leaf receives. Tree builds the
 * commands and binds every flag to one of its own members. Every leaf that records its call does
 * so through record(), so a test can tell whether a leaf ran and with what arguments. exec()
 * captures both output streams into strings for each call. Flag values stay in Tree members and
 * runs only grows, so tests that compare them use a new Tree for each execution.
 */
#include "platform/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zerav::cli {
namespace {

// A small tree shaped like the real one: a group with a persistent flag, leaves
// with argument rules, a required flag, an alias and every flag type.
struct Tree {
  // The root is named "tool", and that name begins every usage line and every "for \"tool ...\""
  // part of an error message.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A test tool");
  // host and repo are bound by pr's persistent flags, title by create's --title, and name by run's
  // --namespace.
  std::string host, repo, title, name;
  // Bound to list's --limit, whose default of 30 shows up in help as "(default 30)".
  int count = 0;
  // Bound to the int64 flag --run, which is registered on the command that is itself named run.
  int64_t big = 0;
  bool all = false;
  // Bound to --interval, which defaults to 15 seconds when the flag is not given.
  std::chrono::nanoseconds interval{};
  // slots takes each --slot value whole, commas included, while keys splits every --key value on
  // commas and appends the pieces across repeats.
  std::vector<std::string> slots, keys;
  // The positional arguments from the last leaf that ran, with all flags removed.
  std::vector<std::string> seenArgs;
  // Counts leaf runs, so tests can check it stays 0 when a parse, argument or required-flag check
  // fails.
  int runs = 0;

  Tree() {
    auto& pr = root->addCommand("pr", "Pull requests");
    // Persistent flags on pr reach its children, so --host and --repo work before or after the
    // leaf name and are listed under "Global Flags" in a leaf's usage.
    pr.persistentFlags().stringVar(&host, "host", "forge.example.com", "Forgejo hostname");
    pr.persistentFlags().stringVar(&repo, "repo", "", "repo in owner/name form");
    // The first word of the use string is the command name, and the rest is shown in usage, as in
    // "tool pr view <number> [flags]".
    auto& view = pr.addCommand("view <number>", "View a pull request");
    // With exact(1), both zero and two arguments fail with "accepts 1 arg(s), received N" before
    // run is called.
    view.args = ArgRule::exact(1);
    view.run = [this](Context& c) { return record(c); };
    auto& list = pr.addCommand("list", "List pull requests");
    // "ls" resolves to list, and help for list prints "Aliases:" followed by "list, ls".
    list.aliases = {"ls"};
    list.flags().intVar(&count, "limit", 30, "max results");
    list.run = [this](Context& c) { return record(c); };
    auto& create = pr.addCommand("create", "Create a pull request");
    create.flags().stringVar(&title, "title", "", "PR title");
    // Without --title, create fails with "required flag(s) \"title\" not set" and its run is never
    // called.
    create.markRequired("title");
    create.run = [this](Context& c) { return record(c); };

    auto& comment = root->addCommand("comment [repo] <issue>", "Post a comment");
    // range(1, 2): 0 or 3 arguments fail with "accepts between 1 and 2 arg(s), received N".
    comment.args = ArgRule::range(1, 2);
    comment.run = [this](Context& c) { return record(c); };
    auto& repos = root->addCommand("repos", "List repositories");
    // With none(), an extra word is reported as an unknown subcommand ("unknown command \"extra\"
    // for \"tool repos\""), not as an argument count.
    repos.args = ArgRule::none();
    repos.run = [this](Context& c) { return record(c); };

    auto& run = root->addCommand("run", "Run things");
    run.flags().boolVar(&all, "all", false, "everything");
    // Integer parsing accepts base prefixes, so "--run=0x10" stores 16, and an empty or oversized
    // value fails with a "strconv.ParseInt" message.
    run.flags().int64Var(&big, "run", 0, "run index");
    // A value needs a unit: "5" is rejected, while "2h30m" gives 150 minutes.
    run.flags().durationVar(&interval, "interval", std::chrono::seconds(15), "polling interval");
    run.flags().stringArrayVar(&slots, "slot", "Slot in name=URL form (repeatable)");
    run.flags().stringSliceVar(&keys, "key", "key names");
    // Setting shorthand "n" makes -n usable as "-n value", "-nvalue" and "-n=value".
    run.flags().stringVar(&name, "namespace", "", "Kubernetes namespace").shorthand = "n";
    run.run = [this](Context& c) { return record(c); };

    auto& failing = root->addCommand("status <run-index>", "Wait for a run");
    // With silenceUsage, a failing run prints only the "Error: ..." line and no usage block.
    failing.silenceUsage = true;
    failing.run = [](Context&) -> Status { return Error("run failed"); };
    // The tests below show this adds help and completion to the listing and a __complete command
    // that help leaves out.
    addDefaultCommands(*root);
  }

  // Keeps a copy of the positional arguments and counts the call, then returns an ok Status so
  // execute succeeds.
  Status record(Context& c) {
    seenArgs = c.args;
    runs++;
    return {};
  }

  struct Out {
    Status st;
    std::string out, err;
  };
  // Each call gets fresh streams, so output never carries over, while the tree and its bound
  // members persist between calls.
  Out exec(std::vector<std::string> args) {
    std::ostringstream o, e;
    Status st = execute(*root, args, o, e);
    return {st, o.str(), e.str()};
  }
};

// An argument-count failure reaches no run; stderr starts with "Error: <message>" followed by
// "Usage:", includes the flags block with -h/--help, and stdout stays empty.
TEST(CliTest, ArgumentRulesReportCountsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pr", "view"}, "accepts 1 arg(s), received 0"},
      {{"pr", "view", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"comment", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"comment"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"repos", "extra"}, "unknown command \"extra\" for \"tool repos\""},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.exec(c.args);
    ASSERT_FALSE(r.st.ok()) << c.message;
    EXPECT_EQ(r.st.error().message, c.message);
    EXPECT_EQ(t.runs, 0);
    // rfind(prefix, 0) == 0 checks that stderr starts with the prefix.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Flags:\n  -h, --help"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Own flags go under "Flags", inherited ones under "Global Flags", and a default is printed only
// when it is non-empty: --host shows its default, --repo with "" shows none.
TEST(CliTest, ErrorOutputLayoutOfALeaf) {
  Tree t;
  auto r = t.exec({"pr", "view"});
  EXPECT_EQ(r.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  tool pr view <number> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for view\n"
            "\n"
            "Global Flags:\n"
            "      --host string   Forgejo hostname (default \"forge.example.com\")\n"
            "      --repo string   repo in owner/name form\n"
            "\n");
}

// status's run returns an error, and silenceUsage reduces stderr to the single error line.
TEST(CliTest, SilencedUsageAndRunErrors) {
  Tree t;
  auto r = t.exec({"status", "3"});
  ASSERT_FALSE(r.st.ok());
  EXPECT_EQ(r.err, "Error: run failed\n");
}

// "comemnt" is close enough to "comment" to get a "Did you mean this?" block, while "zzzzzz" gets
// the bare message. Either way stderr points to "tool --help" instead of printing usage.
TEST(CliTest, UnknownCommandSuggestsCloseNames) {
  Tree t;
  auto r = t.exec({"comemnt"});
  ASSERT_FALSE(r.st.ok());
  EXPECT_EQ(r.st.error().message, "unknown command \"comemnt\" for \"tool\"\n\nDid you mean this?\n\tcomment\n");
  EXPECT_EQ(r.err, "Error: " + r.st.error().message + "\nRun 'tool --help' for usage.\n");

  auto none = t.exec({"zzzzzz"});
  EXPECT_EQ(none.st.error().message, "unknown command \"zzzzzz\" for \"tool\"");
}

// Each malformed flag is rejected before any run. Long flags are named with "--", and shorthand
// errors quote both the letter and the token, as in "'x' in -x".
TEST(CliTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "--run"}, "flag needs an argument: --run"},
      {{"run", "--run", "abc"}, "invalid argument \"abc\" for \"--run\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"run", "--run=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--run\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"run", "--all=maybe"}, "invalid argument \"maybe\" for \"--all\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"run", "--interval", "5"}, "invalid argument \"5\" for \"--interval\" flag: time: missing unit in duration \"5\""},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"pr", "create"}, "required flag(s) \"title\" not set"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.exec(c.args);
    ASSERT_FALSE(r.st.ok()) << c.message;
    EXPECT_EQ(r.st.error().message, c.message);
    EXPECT_EQ(t.runs, 0);
  }
}

// Flags and positionals may mix in any order, and "--" ends flag parsing, so "--not-a-flag"
// arrives as a positional argument.
TEST(CliTest, FlagValuesOfEveryKind) {
  Tree t;
  auto r = t.exec({"run", "pos1", "--all", "--run=0x10", "--interval", "2h30m", "--slot", "a=http://x,y",
                   "--slot=b=c", "--key", "k1,k2", "--key=k3", "-nagents", "pos2", "--", "--not-a-flag"});
  ASSERT_TRUE(r.st.ok()) << r.err;
  EXPECT_TRUE(t.all);
  EXPECT_EQ(t.big, 16);
  EXPECT_EQ(t.interval, std::chrono::minutes(150));
  EXPECT_EQ(t.slots, (std::vector<std::string>{"a=http://x,y", "b=c"}));
  EXPECT_EQ(t.keys, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(t.name, "agents");
  EXPECT_EQ(t.seenArgs, (std::vector<std::string>{"pos1", "pos2", "--not-a-flag"}));
  // changed() reports whether a flag was given on the command line, not whether its value differs
  // from the default.
  EXPECT_TRUE(t.root->child("run")->changed("all"));
  EXPECT_TRUE(t.root->child("run")->changed("interval"));

  Tree f;
  // "--all=false" sets the bool explicitly and "-n=x" drops the '=' to give "x". --run and
  // --interval are not given, so changed("run") is false and interval keeps its 15 s default.
  ASSERT_TRUE(f.exec({"run", "--all=false", "-n=x"}).st.ok());
  EXPECT_FALSE(f.all);
  EXPECT_EQ(f.name, "x");
  EXPECT_FALSE(f.root->child("run")->changed("run"));
  EXPECT_EQ(f.interval, std::chrono::seconds(15));
}

// --repo before the alias and --host after it both land in pr's persistent flags, and "ls" runs
// list exactly once.
TEST(CliTest, InheritedFlagsAndAliases) {
  Tree t;
  auto r = t.exec({"pr", "--repo", "team/app", "ls", "--host=h", "--limit", "5"});
  ASSERT_TRUE(r.st.ok()) << r.err;
  EXPECT_EQ(t.runs, 1);
  EXPECT_EQ(t.repo, "team/app");
  EXPECT_EQ(t.host, "h");
  EXPECT_EQ(t.count, 5);
}

TEST(CliTest, HelpForms) {
  Tree t;
  // With no arguments the root prints its help to stdout and returns ok. Names are padded to the
  // longest, "completion", and __complete is hidden.
  auto root = t.exec({});
  ASSERT_TRUE(root.st.ok());
  EXPECT_EQ(root.err, "");
  EXPECT_EQ(root.out.rfind("A test tool\n\nUsage:\n  tool [command]\n\nAvailable Commands:\n", 0), 0u) << root.out;
  EXPECT_NE(root.out.find("\n  comment     Post a comment\n"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("\n  completion  Generate the autocompletion script for the specified shell\n"),
            std::string::npos);
  EXPECT_NE(root.out.find("\n  help        Help about any command\n"), std::string::npos);
  EXPECT_EQ(root.out.find("__complete"), std::string::npos);
  EXPECT_NE(root.out.find("Use \"tool [command] --help\" for more information about a command.\n"),
            std::string::npos);

  Tree t2;
  auto viaFlag = t2.exec({"pr", "list", "-h"});
  Tree t3;
  auto viaHelp = t3.exec({"help", "pr", "list"});
  // "-h" on a leaf and "help pr list" print identical help, and neither runs the leaf.
  EXPECT_EQ(viaFlag.out, viaHelp.out);
  EXPECT_EQ(t2.runs + t3.runs, 0);
  EXPECT_NE(viaFlag.out.find("Aliases:\n  list, ls\n"), std::string::npos) << viaFlag.out;
  EXPECT_NE(viaFlag.out.find("      --limit int   max results (default 30)\n"), std::string::npos) << viaFlag.out;

  Tree t4;
  auto group = t4.exec({"pr"});
  ASSERT_TRUE(group.st.ok());
  EXPECT_NE(group.out.find("Usage:\n  tool pr [command]\n"), std::string::npos) << group.out;
  // For the group pr, its own persistent flags appear under "Flags" next to -h, padded to the
  // longer "--host string".
  EXPECT_NE(group.out.find("Flags:\n  -h, --help          help for pr\n      --host string   Forgejo hostname"),
            std::string::npos)
      << group.out;
}

// Each shell's script calls back into __complete and uses a function name that starts with
// "_tool". __complete itself prints one candidate per line that matches the last word, for both
// commands and flags.
TEST(CliTest, CompletionScriptsAndCandidates) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Tree t;
    auto r = t.exec({"completion", shell});
    ASSERT_TRUE(r.st.ok());
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell << r.out;
    EXPECT_NE(r.out.find("_tool"), std::string::npos) << shell << r.out;
  }
  Tree t;
  EXPECT_EQ(t.exec({"__complete", "p"}).out, "pr\n");
  Tree t2;
  EXPECT_EQ(t2.exec({"__complete", "pr", "list", "--l"}).out, "--limit\n");
}

// Accepted inputs include signs, base prefixes (0x, 0b, and a leading 0 for octal) and single
// underscores between digits. "08", doubled underscores, a leading space, an empty string and
// INT64_MAX + 1 are rejected.
TEST(CliTest, ParseIntLikeGo) {
  struct Case {
    const char* in;
    bool ok;
    int64_t v;
  } cases[] = {{"0", true, 0},       {"-12", true, -12},    {"+7", true, 7},
               {"0x1f", true, 31},   {"010", true, 8},      {"0b101", true, 5},
               {"1_000", true, 1000}, {"9223372036854775807", true, INT64_MAX},
               {"-9223372036854775808", true, INT64_MIN},  {"9223372036854775808", false, 0},
               {"", false, 0},       {"12a", false, 0},     {"08", false, 0},
               {"1__0", false, 0},   {"-", false, 0},       {" 1", false, 0}};
  for (const auto& c : cases) {
    auto r = parseInt(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // The value is compared only when both the expectation and the result are ok, so a failed
    // result is never dereferenced.
    if (c.ok && r.ok()) EXPECT_EQ(*r, c.v) << c.in;
  }
}

}  // namespace
}  // namespace zerav::cli
