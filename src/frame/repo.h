// The repository (owner/name) of the git checkout in the working directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zerav {

// Runs `git remote get-url origin` and reduces the URL to owner/name.
Result<std::string> repoFromGitRemote();
Result<std::string> parseRemoteURL(std::string_view url);

}  // namespace zerav
