// The command tree: nested commands with local and inherited flags, argument
// rules, help, usage and completion. Its messages and help layout follow the
// conventions agents already know from Go command-line tools (cobra/pflag),
// because scripts and agents match on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zerav::cli {

class Command;

// What a run function receives.
struct Context {
  Command& cmd;
  const std::vector<std::string>& args;  // positional arguments, flags removed
  std::ostream& out;
  std::ostream& err;
};

using RunFunc = std::function<Status(Context&)>;

// Argument-count rule of a command. Without one, positional arguments are not checked.
struct ArgRule {
  enum class Kind { Unchecked, Exact, Range, None };
  Kind kind = Kind::Unchecked;
  int min = 0;
  int max = 0;

  static ArgRule exact(int n) { return {Kind::Exact, n, n}; }
  static ArgRule range(int lo, int hi) { return {Kind::Range, lo, hi}; }
  static ArgRule none() { return {Kind::None, 0, 0}; }
};

// One flag. Values are bound to caller-owned storage.
struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string type;        // "string", "int", "int64", "bool", "duration", "stringArray", "stringSlice"
  std::string defValue;    // the default as shown in help
  std::string noOptDefVal; // value taken when the flag is given without one ("true" for bools)
  bool persistent = false;
  bool required = false;
  bool hidden = false;
  bool changed = false;
  std::function<Status(const std::string&)> set;
};

class FlagSet {
 public:
  Flag& stringVar(std::string* p, std::string name, std::string def, std::string usage);
  Flag& intVar(int* p, std::string name, int def, std::string usage);
  Flag& int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  Flag& boolVar(bool* p, std::string name, bool def, std::string usage);
  Flag& durationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                    std::string usage);
  // Repeatable: one value per occurrence, taken whole (commas are not split).
  Flag& stringArrayVar(std::vector<std::string>* p, std::string name, std::string usage);
  // Repeatable: each occurrence is split on commas.
  Flag& stringSliceVar(std::vector<std::string>* p, std::string name, std::string usage);

  Flag* lookup(std::string_view name);
  Flag* lookupShort(std::string_view shorthand);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  Command(std::string use, std::string shortDesc);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        // first word is the name; the rest is a usage hint
  std::string shortDesc;
  std::string longDesc;
  std::string example;
  std::vector<std::string> aliases;
  ArgRule args;
  RunFunc run;
  bool silenceUsage = false;
  bool hidden = false;
  bool disableFlagParsing = false;  // every word reaches the run function as an argument

  // Creates a child command and returns it.
  Command& addCommand(std::string use, std::string shortDesc);
  Command& addCommand(std::unique_ptr<Command> child);

  // Local flags; flags marked persistent here are inherited by every descendant.
  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistent_; }
  void markRequired(std::string_view name);
  // True when the flag was given on the command line (local or inherited).
  bool changed(std::string_view name);

  std::string name() const;
  std::string commandPath() const;
  std::string useLine() const;
  Command* parent() const { return parent_; }
  Command* child(std::string_view nameOrAlias) const;
  std::vector<Command*> children() const;  // sorted by name
  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubCommands() const { return !children_.empty(); }
  Command& root();

  // All flags that apply to this command: local, own persistent, inherited, help.
  Flag* findFlag(std::string_view name);
  Flag* findShort(std::string_view shorthand);

  std::string usageString();
  std::string helpString();

  std::vector<Flag*> localFlags();      // flags declared on this command (incl. own persistent, help)
  std::vector<Flag*> inheritedFlags();  // persistent flags of the ancestors
  bool helpRequested() const { return help_; }
  void ensureHelpFlag();

 private:

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  bool help_ = false;
};

// Adds the library's own `help` and `completion` commands to the root.
void addDefaultCommands(Command& root);

// Runs the tree on the arguments (without the program name). On failure it has
// already written "Error: <msg>" and, unless silenced, the usage text to err;
// the caller repeats the message and chooses the exit status.
Status execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// The argument-count check alone (exposed for tests).
Status checkArgs(const Command& cmd, const std::vector<std::string>& args);

// Go's strconv parsing as the flags use it.
Result<int64_t> parseInt(std::string_view s);
Result<bool> parseBool(std::string_view s);

}  // namespace zerav::cli
