/*
 * Resolves each deployment setting at call time from its environment variable, falling back to a
 * value compiled in through settings_defaults.h. All public functions but forgejoURL go through
 * the one helper below; forgejoURL builds on forgejoHost, so overriding the host also changes the
 * URL.
 */
#include "platform/settings.h"

#include <cstdlib>

#include "settings_defaults.h"

namespace zerav::settings {
namespace {

// Reads the environment again on every call and caches nothing, so a changed variable shows up on
// the next call.
std::string setting(const char* envName, const char* builtIn) {
  const char* v = std::getenv(envName);
  // An empty variable counts as unset: with ZERAV_WEB_DOMAIN set to "", the built-in default is
  // still returned.
  if (v != nullptr && *v != '\0') return v;
  return builtIn;
}

}  // namespace

std::string relayURL() { return setting("ZERAV_RELAY_URL", ZERAV_DEFAULT_RELAY_URL); }
std::string forgejoHost() { return setting("ZERAV_FORGEJO_HOST", ZERAV_DEFAULT_FORGEJO_HOST); }
// The scheme is fixed, so the host override must not carry one of its own.
std::string forgejoURL() { return "https://" + forgejoHost(); }
std::string matrixHomeserver() {
  return setting("ZERAV_MATRIX_HOMESERVER", ZERAV_DEFAULT_MATRIX_HOMESERVER);
}
std::string matrixServerName() {
  return setting("ZERAV_MATRIX_SERVER_NAME", ZERAV_DEFAULT_MATRIX_SERVER_NAME);
}
std::string sourcebotHost() { return setting("ZERAV_SOURCEBOT_HOST", ZERAV_DEFAULT_SOURCEBOT_HOST); }
std::string typesenseHost() { return setting("ZERAV_TYPESENSE_HOST", ZERAV_DEFAULT_TYPESENSE_HOST); }
std::string lokiURL() { return setting("ZERAV_LOKI_URL", ZERAV_DEFAULT_LOKI_URL); }
std::string mailDomain() { return setting("ZERAV_MAIL_DOMAIN", ZERAV_DEFAULT_MAIL_DOMAIN); }
std::string webDomain() { return setting("ZERAV_WEB_DOMAIN", ZERAV_DEFAULT_WEB_DOMAIN); }
std::string modulePath() { return setting("ZERAV_MODULE_PATH", ZERAV_DEFAULT_MODULE_PATH); }
std::string imageRegistry() { return setting("ZERAV_IMAGE_REGISTRY", ZERAV_DEFAULT_IMAGE_REGISTRY); }
std::string clusterAPIServer() {
  return setting("ZERAV_CLUSTER_API_SERVER", ZERAV_DEFAULT_CLUSTER_API_SERVER);
}
std::string artifactBrowserHost() {
  return setting("ZERAV_ARTIFACT_BROWSER_HOST", ZERAV_DEFAULT_ARTIFACT_BROWSER_HOST);
}

}  // namespace zerav::settings
