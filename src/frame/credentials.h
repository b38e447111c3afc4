// Per-slot credentials and the resolution of access tokens from the
// environment, the credentials file, token files and tea's configuration.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zerav {

struct SlotCredentials {
  std::string forgejoToken;
  std::string forgejoUsername;
  std::string matrixToken;
  std::string matrixMXID;

  bool operator==(const SlotCredentials&) const = default;
};

using CredentialsMap = std::map<std::string, SlotCredentials>;

// $ZERAV_CREDENTIALS_PATH, else ~/.config/zerav/credentials.json.
std::string credentialsPath();
// A missing file is an empty map.
Result<CredentialsMap> loadAllCredentials();
// The file's text for a map: slots in ascending order, two-space indent, final line feed.
std::string encodeCredentials(const CredentialsMap& m);
// Merges the non-empty arguments into the slot's entry. Safe against a crash
// mid-write (temporary file renamed into place) and against other processes
// saving at the same time (advisory lock on "<path>.lock"); written with mode 0600.
Status saveSlotCredentials(std::string_view slot, std::string_view forgejoToken,
                           std::string_view forgejoUsername, std::string_view matrixToken,
                           std::string_view matrixMXID);

// The first of the variables whose value is non-empty after trimming; that trimmed value.
std::string firstEnv(const std::vector<std::string>& names);

// The token of tea's first login whose URL names this host (no scheme, no port).
std::string tokenFromTeaConfig(std::string_view host);
// The host name of a URL without its port, or empty when it has none.
std::string urlHostname(std::string_view url);

Result<std::string> resolveToken(std::string_view host);
Result<std::string> resolveForgejoToken(std::string_view host);
Result<std::string> resolveMatrixToken();
Result<std::string> resolveSourcebotToken();
Result<std::string> resolveTypesenseToken();

// Reads ~/.config/zerav/<name>, trimmed; empty when missing, unreadable or without a home.
std::string readTokenFile(std::string_view name);

}  // namespace zerav
