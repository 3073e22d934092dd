#pragma once

// The settings a build is made with: which server it asks, what it trusts and whose signature
// an update must carry. The program's main reads them once and hands them to its THttpLibrary;
// a test or tool may hand over settings of its own. Nothing at run time changes them.

#include <string>

#include "step_result.h"
#include "trust/signature.h"

struct TUpdateSettings {
    // The update server's host name, with an optional ":port".
    std::string serverHost;
    // The only CA certificate trusted; empty means the system's trust store.
    std::string caFile;
    // The publisher's keys every update document must be signed by (none: no signature is
    // asked for), or why the setting could not be read: then every fetch fails with it.
    TResultOf<TSigningKeys> signingKeys = TSigningKeys{};
};

// The settings compiled in: UPDATE_SERVER_HOST, UPDATE_SERVER_CA_FILE, UPDATE_SIGNING_KEYS.
TUpdateSettings BuildSettings();
