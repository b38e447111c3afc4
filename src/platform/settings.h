// Deployment defaults: the organisation's own endpoints. Each comes from the
// build (CMake cache variables) and can be overridden at run time by the
// environment variable of the same name; command-line flags win over both.
#pragma once

#include <string>

namespace zerav::settings {

std::string relayURL();            // ZERAV_RELAY_URL
std::string forgejoHost();         // ZERAV_FORGEJO_HOST
std::string forgejoURL();          // "https://" + forgejoHost()
std::string matrixHomeserver();    // ZERAV_MATRIX_HOMESERVER
std::string matrixServerName();    // ZERAV_MATRIX_SERVER_NAME
std::string sourcebotHost();       // ZERAV_SOURCEBOT_HOST
std::string typesenseHost();       // ZERAV_TYPESENSE_HOST
std::string lokiURL();             // ZERAV_LOKI_URL
std::string mailDomain();          // ZERAV_MAIL_DOMAIN
std::string webDomain();           // ZERAV_WEB_DOMAIN
std::string modulePath();          // ZERAV_MODULE_PATH
std::string imageRegistry();       // ZERAV_IMAGE_REGISTRY
std::string clusterAPIServer();    // ZERAV_CLUSTER_API_SERVER
std::string artifactBrowserHost(); // ZERAV_ARTIFACT_BROWSER_HOST

}  // namespace zerav::settings
