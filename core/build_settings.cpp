#include "build_settings.h"

// core/CMakeLists.txt defines the three on this file alone, so a change of them builds only it.

TUpdateSettings BuildSettings() {
    TUpdateSettings settings;
    settings.serverHost = UPDATE_SERVER_HOST;
    settings.caFile = UPDATE_SERVER_CA_FILE;
    settings.signingKeys = ParseSigningKeys(UPDATE_SIGNING_KEYS);
    return settings;
}
