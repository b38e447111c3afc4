// Which slot a command runs in, and the port of that slot's wakeup listener.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/error.h"

namespace zerav {

struct SlotInfo {
  std::string name;
  int64_t port = 0;
};

inline constexpr int64_t kPodSlotPort = 19999;

// ZERAV_SLOT, then the host name, then the working directory.
Result<SlotInfo> currentSlotInfo();
Result<SlotInfo> slotInfoFromHostname();
Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname);
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// The working directory the way a shell reports it: $PWD when it names the
// same directory (so symbolic links in the path are kept), else getcwd.
Result<std::string> shellWorkingDir();

void addSlotInfoCommand(cli::Command& agent);

}  // namespace zerav
