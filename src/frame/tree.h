// The whole command tree and the few values built once per process.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <re2/re2.h>

#include "platform/cli.h"

namespace zerav {

struct ProcessValues {
  std::set<std::string> terminalCIStatuses{"success", "failure", "cancelled", "skipped"};  // ci status stops polling
  std::set<std::string> ignoredCommentAuthors{"forgejo-actions"};  // comments by these users are not routed
  RE2 slotNumberSuffix{"-(\\d+)$"};             // digits at the end of a slot name
  RE2 matrixCompatToken{"mct_[A-Za-z0-9_]+"};   // the homeserver's compatibility-token form
  RE2 webAppName{"^[a-z][a-z0-9-]*$"};
};
const ProcessValues& processValues();

// The root with every group node and every command attached.
std::unique_ptr<cli::Command> buildCommandTree();

}  // namespace zerav
