/*
 * Stores per-slot forge and Matrix credentials in one JSON file and resolves access tokens by
 * trying sources in a fixed order. loadAllCredentials reads and decodes the file and treats a
 * missing file as an empty map. saveSlotCredentials holds an in-process mutex and a lock file
 * while it reloads the file, merges one slot's non-empty fields and writes the result atomically.
 * The resolve functions check environment variables first. Depending on the function, they then
 * try the current slot's entry (found through currentSlotInfo), a token file under ~/.config/zerav
 * or tea's YAML configuration, and return an error naming those sources when all are empty.
 */
#include "frame/credentials.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "frame/slot.h"
#include "platform/fsutil.h"
#include "platform/json.h"
#include "platform/quote.h"

namespace zerav {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Saves within one process are serialised here; the lock file covers other processes.
std::mutex& credentialsMutex() {
  static std::mutex mu;
  return mu;
}

// Accepts null as an empty map and a null entry as empty credentials, and ignores unknown keys
// inside an entry. A present, non-null field that is not a string fails the whole decode, so one
// bad entry rejects the file.
Result<CredentialsMap> decodeCredentials(const json::Value& v) {
  CredentialsMap m;
  if (v.is_null()) return m;
  if (!v.is_object()) {
    return Error("json: cannot unmarshal " + json::typeName(v) + " into Go value of type map[string]main.slotCredentials");
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    SlotCredentials c;
    const json::Value& entry = it.value();
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return Error("json: cannot unmarshal " + json::typeName(entry) + " into Go value of type main.slotCredentials");
      }
      // Table of JSON keys and the members they fill, so all four fields go through the same
      // checks.
      struct {
        const char* key;
        std::string* dst;
      } fields[] = {{"forgejo_token", &c.forgejoToken},
                    {"forgejo_username", &c.forgejoUsername},
                    {"matrix_token", &c.matrixToken},
                    {"matrix_mxid", &c.matrixMXID}};
      for (auto& f : fields) {
        auto m2 = entry.find(f.key);
        if (m2 == entry.end() || m2->is_null()) continue;
        if (!m2->is_string()) {
          return Error("json: cannot unmarshal " + json::typeName(*m2) +
                       " into Go struct field slotCredentials." + f.key + " of type string");
        }
        *f.dst = m2->get<std::string>();
      }
    }
    m[it.key()] = std::move(c);
  }
  return m;
}

// The entry of the slot this command runs in; empty when anything is missing.
SlotCredentials currentSlotCredentials() {
  auto slot = currentSlotInfo();
  if (!slot || slot->name.empty()) return {};
  // Load and parse errors are swallowed as well, so a malformed file looks like a missing entry to
  // the resolve functions, which then move to their next source.
  auto all = loadAllCredentials();
  if (!all) return {};
  auto it = all->find(slot->name);
  return it == all->end() ? SlotCredentials{} : it->second;
}

}  // namespace

std::string credentialsPath() {
  std::string p = envValue("ZERAV_CREDENTIALS_PATH");
  if (!p.empty()) return p;
  std::string home = fs::homeDir();
  // Without a home directory the path is relative and resolves against the current working
  // directory.
  if (home.empty()) return ".config/zerav/credentials.json";
  return home + "/.config/zerav/credentials.json";
}

Result<CredentialsMap> loadAllCredentials() {
  const std::string path = credentialsPath();
  auto data = fs::readFile(path);
  if (!data) {
    // Only NotFound becomes an empty map; permission and other read errors are returned.
    if (data.error().is(ErrorKind::NotFound)) return CredentialsMap{};
    return data.error();
  }
  auto v = json::parseFirst(*data);
  if (!v) return wrap("parsing " + path, v.error());
  auto m = decodeCredentials(*v);
  if (!m) return wrap("parsing " + path, m.error());
  return m;
}

std::string encodeCredentials(const CredentialsMap& m) {
  json::Ordered root = json::Ordered::object();
  for (const auto& [slot, c] : m) {  // std::map: ascending byte order
    json::Ordered e = json::Ordered::object();
    // Empty fields are left out, so a slot whose fields are all empty is written as {}.
    if (!c.forgejoToken.empty()) e["forgejo_token"] = c.forgejoToken;
    if (!c.forgejoUsername.empty()) e["forgejo_username"] = c.forgejoUsername;
    if (!c.matrixToken.empty()) e["matrix_token"] = c.matrixToken;
    if (!c.matrixMXID.empty()) e["matrix_mxid"] = c.matrixMXID;
    root[slot] = std::move(e);
  }
  return json::encodeIndent(root, "  ") + "\n";
}

Status saveSlotCredentials(std::string_view slot, std::string_view forgejoToken,
                           std::string_view forgejoUsername, std::string_view matrixToken,
                           std::string_view matrixMXID) {
  std::lock_guard<std::mutex> guard(credentialsMutex());
  const std::string path = credentialsPath();
  auto slash = path.rfind('/');
  // Parent directory of the file: "/h/.config/zerav/credentials.json" gives "/h/.config/zerav",
  // "/c.json" gives "/", and a bare "c.json" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto st = fs::mkdirAll(dir, 0700); !st) return st;

  // Another process may be saving too: read, merge and replace under the lock.
  auto lock = fs::FileLock::acquire(path + ".lock");
  if (!lock) return lock.error();

  // Reloaded under the lock, so entries saved by another process in the meantime survive the
  // merge.
  auto all = loadAllCredentials();
  if (!all) return all.error();
  // operator[] creates the entry when the slot is new.
  SlotCredentials& c = (*all)[std::string(slot)];
  // Empty arguments leave the stored value untouched, so this function cannot clear a field.
  if (!forgejoToken.empty()) c.forgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) c.forgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) c.matrixToken = matrixToken;
  if (!matrixMXID.empty()) c.matrixMXID = matrixMXID;
  return fs::writeFileAtomic(path, encodeCredentials(*all), 0600);
}

std::string firstEnv(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string v = trimSpace(envValue(n.c_str()));
    if (!v.empty()) return v;
  }
  return "";
}

std::string urlHostname(std::string_view url) {
  // scheme ":" "//" authority ...; without an authority there is no host.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  // A scheme starts with a letter and may then contain letters, digits, '+', '-' and '.'.
  for (size_t i = 0; i < colon; i++) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends any user information, so an '@' inside a password does not end up in the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  // Runs only after the bracket case, so the colons of an IPv6 literal are never taken for a port.
  if (auto c = authority.rfind(':'); c != std::string_view::npos) authority = authority.substr(0, c);
  return std::string(authority);
}

// Tries the two config locations in order. A file is skipped as a whole if it is missing or
// unparsable, is not a mapping, has a non-sequence "logins", or has a login that is neither a
// mapping nor null. The first login whose non-empty URL names this host ends the search, and its
// token is returned even when empty.
std::string tokenFromTeaConfig(std::string_view host) {
  const std::string home = fs::homeDir();
  if (home.empty()) return "";
  const std::string candidates[] = {home + "/.config/tea/config.yml",
                                    home + "/Library/Application Support/tea/config.yml"};
  for (const auto& file : candidates) {
    auto data = fs::readFile(file);
    if (!data) continue;
    struct Login {
      std::string url, token;
    };
    std::vector<Login> logins;
    try {
      YAML::Node doc = YAML::Load(*data);
      if (doc && doc.IsMap()) {
        YAML::Node ls = doc["logins"];
        if (ls && !ls.IsNull()) {
          if (!ls.IsSequence()) continue;
          for (const auto& l : ls) {
            if (!l.IsMap()) {
              if (l.IsNull()) continue;
              // Thrown rather than skipped so the catch below discards the whole file.
              throw YAML::Exception(YAML::Mark::null_mark(), "login is not a mapping");
            }
            Login login;
            // Non-scalar url or token values are left empty instead of failing the file.
            if (l["url"] && l["url"].IsScalar()) login.url = l["url"].as<std::string>();
            if (l["token"] && l["token"].IsScalar()) login.token = l["token"].as<std::string>();
            logins.push_back(std::move(login));
          }
        }
      } else if (doc && !doc.IsNull()) {
        continue;  // not a mapping: not a tea configuration
      }
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& l : logins) {
      if (urlHostname(l.url) == host && !l.url.empty()) return l.token;
    }
  }
  return "";
}

std::string readTokenFile(std::string_view name) {
  const std::string home = fs::homeDir();
  if (home.empty()) return "";
  auto data = fs::readFile(home + "/.config/zerav/" + std::string(name));
  if (!data) return "";
  return trimSpace(*data);
}

// Unlike resolveForgejoToken, this does not consult the current slot's credentials entry.
Result<std::string> resolveToken(std::string_view host) {
  if (auto t = envValue("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return t;
  return Error("no token found; set FORGEJO_TOKEN or configure tea");
}

// Environment first, then the current slot's entry, then tea's configuration.
Result<std::string> resolveForgejoToken(std::string_view host) {
  if (auto t = envValue("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(); !c.forgejoToken.empty()) return c.forgejoToken;
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return t;
  return Error(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'zerav forgejo provision --save', or configure tea");
}

// MATRIX_BOT_TOKEN is only a last resort, after the slot's own entry.
Result<std::string> resolveMatrixToken() {
  if (auto t = envValue("MATRIX_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(); !c.matrixToken.empty()) return c.matrixToken;
  if (auto t = envValue("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  return Error(
      "no Matrix token found; set MATRIX_TOKEN, run 'zerav matrix provision --save', or set MATRIX_BOT_TOKEN");
}

Result<std::string> resolveSourcebotToken() {
  if (auto t = envValue("SOURCEBOT_TOKEN"); !t.empty()) return t;
  if (auto t = readTokenFile("sourcebot-token"); !t.empty()) return t;
  return Error("no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/zerav/sourcebot-token");
}

Result<std::string> resolveTypesenseToken() {
  if (auto t = envValue("TYPESENSE_API_KEY"); !t.empty()) return t;
  if (auto t = readTokenFile("typesense-token"); !t.empty()) return t;
  return Error("no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/zerav/typesense-token");
}

}  // namespace zerav
