// The dispatcher's commands: `run` (the service) and `broadcast`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "platform/cli.h"
#include "platform/error.h"

namespace zerav::dispatcher {

// --slot name=URL, --slot-token name=token, --slot-matrix-room name=roomID.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& slots,
                                               const std::vector<std::string>& tokens,
                                               const std::vector<std::string>& rooms);

// POSTs {"event":..,"message":..} to the local dispatcher's /broadcast and prints its answer.
Status runBroadcast(int dispatcherPort, const std::string& event, const std::string& message, std::ostream& out);

void addDispatcherCommands(cli::Command& group);

}  // namespace zerav::dispatcher
