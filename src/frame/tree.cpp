/*
 * Assembles the program's command tree. It creates a root and the group nodes under it, lets each
 * family attach its commands to the agent and dispatcher groups, and adds the default help and
 * completion commands last. It also holds the process-wide constants that are built once and
 * shared by every caller.
 */
#include "frame/tree.h"

#include "agent/notify.h"
#include "agent/relay.h"
#include "agent/wakeup.h"
#include "dispatcher/run.h"
#include "frame/slot.h"

namespace zerav {

const ProcessValues& processValues() {
  // A function-local static is built on the first call, with thread-safe initialization, and every
  // later call returns the same object, so its regular expressions are compiled only once.
  static const ProcessValues values;
  return values;
}

std::unique_ptr<cli::Command> buildCommandTree() {
  auto root = std::make_unique<cli::Command>("zerav", "VESSK zerav monorepo toolkit");

  // The groups; each command family attaches its commands below.
  auto& agent = root->addCommand("agent", "Agent session utilities (relay registration, wakeup listener)");
  root->addCommand("artifact", "Manage agent artifacts stored in tigerfs");
  auto& ci = root->addCommand("ci", "Interact with Forgejo Actions CI");
  ci.addCommand("workflow", "Manage Forgejo Actions workflows");
  root->addCommand("codesearch", "Search code via Sourcebot");
  auto& dispatcher = root->addCommand("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  root->addCommand("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  root->addCommand("issue", "Manage Forgejo issues");
  root->addCommand("keycloak", "Keycloak administration utilities");
  root->addCommand("matrix", "Manage Matrix resources (users, tokens, etc.)");
  root->addCommand("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  root->addCommand("secret", "Manage secrets in experimental namespaces (no SOPS required)");
  root->addCommand("webapp", "Web application scaffold and utilities");

  addSlotInfoCommand(agent);
  addRelayCommands(agent);
  agent::addWakeupCommand(agent);
  agent::addNotifyCommands(agent);
  dispatcher::addDispatcherCommands(dispatcher);

  // The help and __complete commands keep a reference to root. That reference stays valid after
  // the unique_ptr is returned, because the Command itself lives on the heap and does not move.
  cli::addDefaultCommands(*root);
  return root;
}

}  // namespace zerav
