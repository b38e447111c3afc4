/*
 * A small command-line framework. Commands form a tree in which each node owns its children and
 * holds a set of local flags and a set of persistent flags, which its descendants inherit. execute
 * walks the leading words to a command, parses flags anywhere in the remaining arguments, then
 * prints help or checks the arguments and required flags before calling run. Values are parsed by
 * strict integer, boolean and duration rules. Usage text is generated from the tree.
 * addDefaultCommands adds help, per-shell completion scripts and a hidden __complete command that
 * those scripts call back.
 */
#include "platform/cli.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include "platform/quote.h"
#include "platform/timefmt.h"

namespace zerav::cli {

// ---------------------------------------------------------------- parsing of values

Result<int64_t> parseInt(std::string_view s) {
  // strconv.ParseInt(s, 0, 64): sign, base prefix, underscores between digits.
  const std::string orig(s);
  // The lambdas use orig, not s, because s loses its sign and base prefix as parsing goes on; the
  // error therefore quotes the whole input.
  auto syntax = [&] { return Error("strconv.ParseInt: parsing " + goQuote(orig) + ": invalid syntax"); };
  auto range = [&] { return Error("strconv.ParseInt: parsing " + goQuote(orig) + ": value out of range"); };
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  // A prefix selects the base: "0x1f" is 31, "0o17" and "0b101" use bases 8 and 2. A leading 0
  // followed by anything else means octal with that 0 dropped, so "017" is 15 and "09" is a syntax
  // error. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'x') base = 16, prefixed = true, s.remove_prefix(2);
    else if (c == 'o') base = 8, prefixed = true, s.remove_prefix(2);
    else if (c == 'b') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare prefix such as "0x" with no digits after it is invalid.
  if (s.empty() && prefixed) return syntax();
  uint64_t v = 0;
  bool sawDigit = base == 8 && !prefixed;  // the leading 0 of an octal literal counts
  // prev records the class of the last character seen. A space means nothing came before, so "_1"
  // fails. An underscore means a prefix came just before, so "0x_1f" is allowed through the i == 0
  // exemption below.
  char prev = prefixed ? '_' : (base == 8 ? '0' : ' ');
  bool overflow = false;
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    if (ch == '_') {
      // Doubled underscores such as "1__2" are refused, and so is "0x__1", since the exemption
      // covers only the first position after the prefix.
      if (prev == '_' && !(prefixed && i == 0)) return syntax();
      if (prev == ' ') return syntax();
      prev = '_';
      continue;
    }
    int d;
    // Letters are read as digits 10 to 35 in either case, and the check below refuses any digit at
    // or above the base, such as 'g' in hexadecimal.
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return syntax();
    if (d >= base) return syntax();
    // This tests whether v * base + d would pass UINT64_MAX. Scanning goes on after an overflow,
    // so a later bad character is still reported as invalid syntax rather than out of range.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    sawDigit = true;
    prev = '0';
  }
  if (!sawDigit || prev == '_') return syntax();
  if (overflow) return range();
  // A negative number may reach 2^63, so "-9223372036854775808" parses; a positive one stops at
  // 2^63 - 1.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (v > limit) return range();
  // The magnitude 2^63 cannot be negated as an int64_t, so the minimum value is returned directly.
  if (neg) return v == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "yes" and "TrUe" are invalid.
  static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return Error("strconv.ParseBool: parsing " + goQuote(s) + ": invalid syntax");
}

// ---------------------------------------------------------------- flags

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  // Flags are held through unique_ptr, so the reference returned here stays valid when later flags
  // grow the vector.
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookupShort(std::string_view shorthand) {
  for (auto& f : flags_) {
    // A flag without a shorthand never matches, even if an empty string is looked up.
    if (!f->shorthand.empty() && f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

Flag& FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "string";
  // The destination receives the default at registration, so an option that is never given still
  // holds its default.
  f->defValue = def;
  *p = std::move(def);
  f->set = [p](const std::string& v) -> Status {
    *p = v;
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "int64";
  f->defValue = std::to_string(def);
  *p = def;
  f->set = [p](const std::string& v) -> Status {
    auto r = parseInt(v);
    if (!r) return r.error();
    *p = *r;
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::intVar(int* p, std::string name, int def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "int";
  // The value is parsed as 64 bits and then range-checked for int, so on a 32-bit int "3000000000"
  // is out of range.
  f->defValue = std::to_string(def);
  *p = def;
  f->set = [p](const std::string& v) -> Status {
    auto r = parseInt(v);
    if (!r) return r.error();
    // Go's int is 64 bits wide here; ours is not, so refuse what does not fit.
    if (*r > std::numeric_limits<int>::max() || *r < std::numeric_limits<int>::min()) {
      return Error("strconv.ParseInt: parsing " + goQuote(v) + ": value out of range");
    }
    *p = static_cast<int>(*r);
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "bool";
  f->defValue = def ? "true" : "false";
  // With noOptDefVal set to "true", --name alone sets true. A value can be given only with "=", as
  // in --name=false.
  f->noOptDefVal = "true";
  *p = def;
  f->set = [p](const std::string& v) -> Status {
    auto r = parseBool(v);
    if (!r) return r.error();
    *p = *r;
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::durationVar(std::chrono::nanoseconds* p, std::string name,
                           std::chrono::nanoseconds def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "duration";
  f->defValue = formatDuration(def);
  *p = def;
  f->set = [p](const std::string& v) -> Status {
    auto r = parseDuration(v);
    if (!r) return r.error();
    *p = *r;
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::stringArrayVar(std::vector<std::string>* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "stringArray";
  f->defValue = "[]";
  // Each occurrence appends its value whole and commas are not split, so "--x a,b --x c" gives two
  // elements. The vector is emptied at registration.
  p->clear();
  f->set = [p](const std::string& v) -> Status {
    p->push_back(v);
    return {};
  };
  return add(std::move(f));
}

Flag& FlagSet::stringSliceVar(std::vector<std::string>* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->type = "stringSlice";
  f->defValue = "[]";
  p->clear();
  f->set = [p](const std::string& v) -> Status {
    // An empty value adds nothing. Otherwise the value is split on every comma: "a,b" gives two
    // elements and "a,,b" three, the middle one empty. Each occurrence appends.
    if (v.empty()) return {};
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      p->push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return {};
  };
  return add(std::move(f));
}

// ---------------------------------------------------------------- commands

Command::Command(std::string u, std::string s) : use(std::move(u)), shortDesc(std::move(s)) {}

Command& Command::addCommand(std::string u, std::string s) {
  return addCommand(std::make_unique<Command>(std::move(u), std::move(s)));
}

Command& Command::addCommand(std::unique_ptr<Command> c) {
  // The parent link is what commandPath, findFlag and inheritedFlags walk upward. The returned
  // reference stays valid because the child is held by unique_ptr.
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

std::string Command::name() const {
  // The name is the first word of use; for example "help [command]" gives "help".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

std::string Command::useLine() const {
  // For the completion bash command this yields "zerav completion bash [flags]".
  std::string line = parent_ == nullptr ? use : parent_->commandPath() + " " + use;
  // Every command has at least the help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::child(std::string_view n) const {
  for (auto& c : children_) {
    if (c->name() == n) return c.get();
    // Aliases match as well. When several children match, the first one in insertion order wins.
    for (auto& a : c->aliases) {
      if (a == n) return c.get();
    }
  }
  return nullptr;
}

std::vector<Command*> Command::children() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  // A sorted copy is returned for display and suggestions; the stored order is left unchanged.
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::markRequired(std::string_view n) {
  // The name is marked in both sets; a name found in neither is ignored.
  if (Flag* f = flags_.lookup(n)) f->required = true;
  if (Flag* f = persistent_.lookup(n)) f->required = true;
}

void Command::ensureHelpFlag() {
  // The help flag is added once, on first need. It has the shorthand -h and writes to help_.
  if (flags_.lookup("help") == nullptr) {
    Flag& f = flags_.boolVar(&help_, "help", false, "help for " + name());
    f.shorthand = "h";
  }
}

Flag* Command::findFlag(std::string_view n) {
  if (Flag* f = flags_.lookup(n)) return f;
  // Lookup order is this command's local flags, then the persistent flags of this command and each
  // ancestor up to the root. The nearest match wins.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.lookup(n)) return f;
  }
  return nullptr;
}

Flag* Command::findShort(std::string_view s) {
  if (Flag* f = flags_.lookupShort(s)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.lookupShort(s)) return f;
  }
  return nullptr;
}

bool Command::changed(std::string_view n) {
  Flag* f = findFlag(n);
  return f != nullptr && f->changed;
}

std::vector<Flag*> Command::localFlags() {
  ensureHelpFlag();
  std::vector<Flag*> out;
  for (auto& f : flags_.all()) out.push_back(f.get());
  // A command's own persistent flags are listed among its local ones; inheritedFlags lists only
  // the ancestors' flags.
  for (auto& f : persistent_.all()) out.push_back(f.get());
  return out;
}

std::vector<Flag*> Command::inheritedFlags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& f : c->persistent_.all()) out.push_back(f.get());
  }
  return out;
}

// ---------------------------------------------------------------- help and usage

namespace {

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A flag whose default counts as zero gets no "(default ...)" suffix in the usage text.
bool defaultIsZero(const Flag& f) {
  if (f.type == "bool") return f.defValue == "false";
  if (f.type == "duration") return f.defValue == "0" || f.defValue == "0s";
  if (f.type == "int" || f.type == "int64") return f.defValue == "0";
  if (f.type == "string") return f.defValue.empty();
  if (f.type == "stringArray" || f.type == "stringSlice") return f.defValue == "[]";
  return f.defValue.empty();
}

// The value name shown after a flag: a `backquoted` word in the usage, else the type.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  auto a = u.find('`');
  if (a != std::string::npos) {
    auto b = u.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      // For example, the usage "read `file` first" gives the value name "file" and the usage "read
      // file first".
      return {name, u.substr(0, a) + name + u.substr(b + 1)};
    }
  }
  // Without a backquoted word, a bool shows no value name, int64 is shown as int and stringSlice
  // as strings.
  std::string t = f.type;
  if (t == "bool") t = "";
  else if (t == "int64") t = "int";
  else if (t == "stringSlice") t = "strings";
  return {t, u};
}

std::string flagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    std::string line = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    // Shows [=value] for a flag that may be given without a value, except for the usual bool whose
    // implied value is true.
    if (!f->noOptDefVal.empty() && !(f->type == "bool" && f->noOptDefVal == "true")) {
      if (f->type == "string") line += "[=\"" + f->noOptDefVal + "\"]";
      else line += "[=" + f->noOptDefVal + "]";
    }
    // The NUL marks where the flag column ends. maxlen is one more than the longest flag column,
    // so spacing is always at least one space. With a longest column of 20, every usage starts at
    // column 23, and continuation lines are indented by maxlen + 2 = 23.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!defaultIsZero(*f)) {
      if (f->type == "string") line += " (default " + goQuote(f->defValue) + ")";
      else line += " (default " + f->defValue + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (auto& line : lines) {
    size_t sidx = line.find('\0');
    std::string spacing(maxlen - sidx, ' ');
    std::string usage = line.substr(sidx + 1);
    // Continuation lines of a multi-line usage line up under the first.
    std::string indented;
    for (char c : usage) {
      indented += c;
      if (c == '\n') indented += std::string(maxlen + 2, ' ');
    }
    out += line.substr(0, sidx) + " " + spacing + " " + indented + "\n";
  }
  return out;
}

bool isAvailable(const Command& c) {
  // Groups are listed even before their commands are attached, so the tree
  // always shows its whole shape.
  return !c.hidden;
}

}  // namespace

std::string Command::usageString() {
  ensureHelpFlag();
  std::ostringstream o;
  o << "Usage:";
  // A group that cannot run shows only its "[command]" line.
  if (runnable()) o << "\n  " << useLine();
  std::vector<Command*> subs;
  for (Command* c : children()) {
    if (isAvailable(*c) || c->name() == "help") subs.push_back(c);
  }
  if (!subs.empty()) o << "\n  " << commandPath() << " [command]";
  if (!aliases.empty()) {
    o << "\n\nAliases:\n  " << name();
    for (auto& a : aliases) o << ", " << a;
  }
  if (!example.empty()) o << "\n\nExamples:\n" << example;
  if (!subs.empty()) {
    // Command names are padded to at least 11 columns, or to the longest name when that is longer.
    size_t pad = 11;
    for (Command* c : subs) pad = std::max(pad, c->name().size());
    o << "\n\nAvailable Commands:";
    for (Command* c : subs) {
      std::string n = c->name();
      n.resize(pad, ' ');
      o << "\n  " << n << " " << c->shortDesc;
    }
  }
  auto local = localFlags();
  if (!local.empty()) o << "\n\nFlags:\n" << trimTrailingSpace(flagUsages(local));
  auto inherited = inheritedFlags();
  if (!inherited.empty()) o << "\n\nGlobal Flags:\n" << trimTrailingSpace(flagUsages(inherited));
  if (!subs.empty()) {
    o << "\n\nUse \"" << commandPath() << " [command] --help\" for more information about a command.";
  }
  o << "\n";
  return o.str();
}

std::string Command::helpString() {
  // longDesc wins over shortDesc. Usage is appended only to commands that run or have children.
  std::string text = longDesc.empty() ? shortDesc : longDesc;
  std::string out;
  if (!text.empty()) out = trimTrailingSpace(text) + "\n\n";
  if (runnable() || hasSubCommands()) out += usageString();
  return out;
}

// ---------------------------------------------------------------- argument rules

Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  // Exact compares against min alone. None turns any positional word into an unknown-command error
  // that names the first such word.
  switch (cmd.args.kind) {
    case ArgRule::Kind::Unchecked:
      return {};
    case ArgRule::Kind::Exact:
      if (n != cmd.args.min) return errorf("accepts {} arg(s), received {}", cmd.args.min, n);
      return {};
    case ArgRule::Kind::Range:
      if (n < cmd.args.min || n > cmd.args.max) {
        return errorf("accepts between {} and {} arg(s), received {}", cmd.args.min, cmd.args.max, n);
      }
      return {};
    case ArgRule::Kind::None:
      if (n > 0) {
        return Error("unknown command " + goQuote(args[0]) + " for " + goQuote(cmd.commandPath()));
      }
      return {};
  }
  return {};
}

// ---------------------------------------------------------------- execution

namespace {

// This is a case-insensitive edit distance computed with two rolling rows; "sekret" and "secret"
// are at distance 1.
size_t levenshtein(std::string a, std::string b) {
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string suggestions(Command& cmd, const std::string& typed) {
  std::vector<std::string> found;
  std::string lowerTyped = typed;
  for (auto& c : lowerTyped) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Command* c : cmd.children()) {
    if (c->hidden) continue;
    std::string lowerName = c->name();
    for (auto& ch : lowerName) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A name qualifies when it is within distance 2 or starts with what was typed, so "dis"
    // suggests "dispatcher" by prefix.
    if (levenshtein(typed, c->name()) <= 2 || lowerName.rfind(lowerTyped, 0) == 0) {
      found.push_back(c->name());
    }
  }
  if (found.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (auto& f : found) s += "\t" + f + "\n";
  return s;
}

bool takesValue(Command& cmd, const std::string& arg) {
  // "--name value" or "-n value" where the flag is not a bool and has no "=".
  if (arg.find('=') != std::string::npos) return false;
  // The answer decides whether the next word is the flag's value, so that word is not taken for a
  // subcommand. An attached value ("--a=b") or a flag with an implied value consumes nothing. Only
  // two-character short forms are checked, so bundles such as "-nv" consume nothing.
  Flag* f = nullptr;
  if (arg.rfind("--", 0) == 0) f = cmd.findFlag(arg.substr(2));
  else if (arg.size() == 2) f = cmd.findShort(arg.substr(1));
  return f != nullptr && f->noOptDefVal.empty();
}

// Walks the leading words to the command they name, removing those words.
Command* findCommand(Command& root, std::vector<std::string>& args) {
  // Each pass skips flags, and the values they take, up to the first plain word. If that word
  // names a child, it is removed and the walk descends. For example, ["ci", "workflow", "-h"] ends
  // at workflow with ["-h"] left. A "--", the end of the arguments or an unknown word stops the
  // walk.
  Command* cur = &root;
  while (true) {
    size_t i = 0;
    for (; i < args.size(); i++) {
      const std::string& a = args[i];
      if (a == "--") {
        i = args.size();
        break;
      }
      if (a.size() > 1 && a[0] == '-') {
        if (takesValue(*cur, a)) i++;
        continue;
      }
      break;
    }
    if (i >= args.size()) return cur;
    Command* next = cur->child(args[i]);
    if (next == nullptr) return cur;
    // The command words are removed so that parseFlags does not see them as positional arguments.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    cur = next;
  }
}

Status setFlag(Flag& f, const std::string& value, const std::string& shown) {
  Status st = f.set(value);
  if (!st) {
    return Error("invalid argument " + goQuote(value) + " for " + goQuote(shown) + " flag: " +
                 st.error().message);
  }
  // changed is set only after a successful set; checkRequired and changed() depend on it.
  f.changed = true;
  return {};
}

std::string flagDisplay(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

// Parses flags anywhere among the arguments; returns the positional ones.
Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& in) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < in.size(); i++) {
    const std::string& a = in[i];
    if (a == "--") {
      positional.insert(positional.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
      break;
    }
    // A lone "-" is positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      auto eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = cmd.findFlag(name);
      if (f == nullptr) return Error("unknown flag: --" + name);
      // An attached value always wins. A flag with an implied value (a bool) uses it, so "--v
      // false" leaves "false" positional. Any other flag consumes the next word, even one starting
      // with "-".
      if (eq != std::string::npos) {
        if (auto st = setFlag(*f, body.substr(eq + 1), flagDisplay(*f)); !st) return st.error();
      } else if (!f->noOptDefVal.empty()) {
        if (auto st = setFlag(*f, f->noOptDefVal, flagDisplay(*f)); !st) return st.error();
      } else if (i + 1 < in.size()) {
        if (auto st = setFlag(*f, in[++i], flagDisplay(*f)); !st) return st.error();
      } else {
        return Error("flag needs an argument: --" + name);
      }
      continue;
    }
    // One or more shorthand letters: -f, -fv, -n value, -nvalue, -n=value.
    std::string shorts = a.substr(1);
    while (!shorts.empty()) {
      std::string c = shorts.substr(0, 1);
      Flag* f = cmd.findShort(c);
      if (f == nullptr) return Error("unknown shorthand flag: '" + c + "' in -" + shorts);
      std::string rest = shorts.substr(1);
      // "-n=5" sets n to 5 and ends this argument.
      if (!rest.empty() && rest[0] == '=') {
        if (auto st = setFlag(*f, rest.substr(1), flagDisplay(*f)); !st) return st.error();
        break;
      }
      // A flag with an implied value uses one letter and moves on, so "-fv" sets both f and v.
      if (!f->noOptDefVal.empty()) {
        if (auto st = setFlag(*f, f->noOptDefVal, flagDisplay(*f)); !st) return st.error();
        shorts = rest;
        continue;
      }
      // "-n5" takes the rest of the argument as the value; "-n 5" takes the next argument.
      if (!rest.empty()) {
        if (auto st = setFlag(*f, rest, flagDisplay(*f)); !st) return st.error();
      } else if (i + 1 < in.size()) {
        if (auto st = setFlag(*f, in[++i], flagDisplay(*f)); !st) return st.error();
      } else {
        return Error("flag needs an argument: '" + c + "' in -" + shorts);
      }
      break;
    }
  }
  return positional;
}

Status checkRequired(Command& cmd) {
  std::vector<Flag*> all = cmd.localFlags();
  auto inh = [&] {
    std::vector<Flag*> v;
    for (Command* c = cmd.parent(); c != nullptr; c = c->parent()) {
      for (auto& f : c->persistentFlags().all()) v.push_back(f.get());
    }
    return v;
  }();
  all.insert(all.end(), inh.begin(), inh.end());
  // Sorting makes the message stable: missing repo and issue flags give required flag(s) "issue",
  // "repo" not set.
  std::sort(all.begin(), all.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::string> missing;
  for (Flag* f : all) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < missing.size(); i++) {
    if (i > 0) joined += "\", \"";
    joined += missing[i];
  }
  return Error("required flag(s) \"" + joined + "\" not set");
}

void fail(Command& cmd, const Error& e, std::ostream& err, bool withUsage) {
  err << "Error: " << e.message << "\n";
  if (withUsage) err << cmd.usageString() << "\n";
}

}  // namespace

Status execute(Command& root, const std::vector<std::string>& argsIn, std::ostream& out,
               std::ostream& err) {
  std::vector<std::string> args = argsIn;
  Command* cmd = findCommand(root, args);

  // The root only takes subcommands: a stray word is an unknown command.
  if (cmd->parent() == nullptr && cmd->hasSubCommands() && !cmd->runnable()) {
    // The scan skips flags and the values they take, so only a real stray word is reported. It
    // stops at "--".
    for (size_t i = 0; i < args.size(); i++) {
      const std::string& a = args[i];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        if (takesValue(*cmd, a)) i++;
        continue;
      }
      Error e("unknown command " + goQuote(a) + " for " + goQuote(cmd->commandPath()) +
              suggestions(*cmd, a));
      err << "Error: " << e.message << "\n";
      err << "Run '" << cmd->commandPath() << " --help' for usage.\n";
      return e;
    }
  }

  cmd->ensureHelpFlag();
  // With parsing disabled, every argument reaches run as written; __complete relies on this so
  // that partly typed flags arrive as words.
  auto parsed = cmd->disableFlagParsing ? Result<std::vector<std::string>>(args) : parseFlags(*cmd, args);
  if (!parsed) {
    fail(*cmd, parsed.error(), err, true);
    return parsed.error();
  }
  // The help flag, or a command that cannot run, prints help and succeeds before any argument or
  // required-flag check.
  if (cmd->helpRequested() || !cmd->runnable()) {
    out << cmd->helpString();
    return {};
  }
  Status st = checkArgs(*cmd, *parsed);
  // Required flags are checked only once the argument count is valid, so only the first problem is
  // reported.
  if (st) st = checkRequired(*cmd);
  if (!st) {
    fail(*cmd, st.error(), err, !cmd->silenceUsage);
    return st;
  }
  Context ctx{*cmd, *parsed, out, err};
  st = cmd->run(ctx);
  if (!st) fail(*cmd, st.error(), err, !cmd->silenceUsage);
  return st;
}

// ---------------------------------------------------------------- help and completion commands

namespace {

// Candidates for the word being completed, one per line.
void complete(Command& root, std::vector<std::string> words, std::ostream& out) {
  // The last word is the one being completed and the earlier words locate the command. For
  // example, "ci wo" finds ci with current "wo" and prints "workflow".
  std::string current = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  Command* cmd = findCommand(root, words);
  // Flag candidates are offered only in their long form and only where they start with what was
  // typed.
  if (current.rfind("-", 0) == 0) {
    std::vector<Flag*> flags = cmd->localFlags();
    for (Command* c = cmd->parent(); c != nullptr; c = c->parent()) {
      for (auto& f : c->persistentFlags().all()) flags.push_back(f.get());
    }
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    for (Flag* f : flags) {
      std::string n = "--" + f->name;
      if (!f->hidden && n.rfind(current, 0) == 0) out << n << "\n";
    }
    return;
  }
  for (Command* c : cmd->children()) {
    if (!c->hidden && c->name().rfind(current, 0) == 0) out << c->name() << "\n";
  }
}

std::string bashScript(const std::string& prog) {
  // Passes the words up to the cursor to the program's __complete command and drops its standard
  // error. Setting IFS to a line feed makes each output line one candidate.
  return "# bash completion for " + prog + "\n"
         "_" + prog + "_complete() {\n"
         "    local IFS=$'\\n'\n"
         "    COMPREPLY=( $(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null) )\n"
         "}\n"
         "complete -o default -F _" + prog + "_complete " + prog + "\n";
}

std::string zshScript(const std::string& prog) {
  return "#compdef " + prog + "\n"
         "# zsh completion for " + prog + "\n"
         "_" + prog + "() {\n"
         "    local -a candidates\n"
         "    candidates=(\"${(@f)$(${words[1]} __complete \"${(@)words[2,$CURRENT]}\" 2>/dev/null)}\")\n"
         "    compadd -a candidates\n"
         "}\n"
         "compdef _" + prog + " " + prog + "\n";
}

std::string fishScript(const std::string& prog) {
  return "# fish completion for " + prog + "\n"
         "function __" + prog + "_complete\n"
         "    set -l words (commandline -opc) (commandline -ct)\n"
         "    $words[1] __complete $words[2..-1] 2>/dev/null\n"
         "end\n"
         "complete -c " + prog + " -f -a '(__" + prog + "_complete)'\n";
}

}  // namespace

void addDefaultCommands(Command& root) {
  const std::string prog = root.name();

  Command& help = root.addCommand("help [command]", "Help about any command");
  help.longDesc = "Help provides help for any command in the application.\nSimply type " + prog +
                  " help [path to command] for full details.";
  // Leftover words mean no command matched them. That case is reported on standard output with the
  // root usage and still succeeds.
  help.run = [&root](Context& ctx) -> Status {
    std::vector<std::string> words = ctx.args;
    Command* target = findCommand(root, words);
    if (!words.empty()) {
      ctx.out << "Unknown help topic [`";
      for (size_t i = 0; i < ctx.args.size(); i++) ctx.out << (i ? " " : "") << ctx.args[i];
      ctx.out << "`]\n" << root.usageString();
      return {};
    }
    ctx.out << target->helpString();
    return {};
  };

  Command& comp = root.addCommand("completion", "Generate the autocompletion script for the specified shell");
  comp.longDesc = "Generate the autocompletion script for " + prog +
                  " for the specified shell.\nSee each sub-command's help for details on how to use the "
                  "generated script.";
  struct Shell {
    const char* name;
    const char* howto;
    std::string (*script)(const std::string&);
  };
  static const Shell shells[] = {
      {"bash", "source <(%s completion bash)", bashScript},
      {"zsh", "source <(%s completion zsh)", zshScript},
      {"fish", "%s completion fish | source", fishScript},
  };
  for (const Shell& sh : shells) {
    Command& c = comp.addCommand(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    std::string howto = sh.howto;
    // The "%s" in each instruction is replaced once with the program name.
    howto.replace(howto.find("%s"), 2, prog);
    c.longDesc = std::string("Generate the autocompletion script for the ") + sh.name +
                 " shell.\n\nTo load completions in your current shell session:\n\n\t" + howto + "\n";
    // A shell command accepts no arguments, so any extra word is reported as an unknown command.
    c.args = ArgRule::none();
    auto script = sh.script;
    c.run = [script, prog](Context& ctx) -> Status {
      ctx.out << script(prog);
      return {};
    };
  }

  // Hidden so that it is left out of listings and completions. Flag parsing is disabled so that it
  // receives the words exactly as the shell passes them.
  Command& hidden = root.addCommand("__complete", "Request completion choices for the given words");
  hidden.hidden = true;
  hidden.disableFlagParsing = true;
  hidden.run = [&root](Context& ctx) -> Status {
    complete(root, ctx.args, ctx.out);
    return {};
  };
}

}  // namespace zerav::cli
