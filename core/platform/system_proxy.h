#pragma once

// The system's proxy settings for one request. No Qt here.

#include <optional>
#include <string>

// What the lookups of one request layer remember between requests.
struct TProxyLookups {
    // Automatic detection found nothing: it is not asked again, as without a WPAD server on
    // the network Windows may take seconds to say so.
    bool detectionFailed = false;
};

// The proxy the system names for the https `url`, in curl's form ("" for a direct connection);
// nothing where curl's own rule applies (the proxy environment variables).
std::optional<std::string> SystemProxyFor(const std::string& url, TProxyLookups& lookups);
