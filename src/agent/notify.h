// `agent done` and `agent opened-pr`: a slot telling the dispatcher about itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/error.h"

namespace zerav::agent {

// POST base + "/slot/free" {"slot":..}; "HTTP %d: %s" on a failed status.
Status notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot);

// Reads a number the way a scanner of the integer verb does: leading white
// space, a sign, a base prefix (0x, 0o, 0b, or a leading 0), and it stops at
// the first character that cannot continue the number.
std::optional<int64_t> scanInteger(std::string_view text);

void addNotifyCommands(cli::Command& agent);

}  // namespace zerav::agent
