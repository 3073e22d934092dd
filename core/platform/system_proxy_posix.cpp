// Outside Windows the proxy environment variables are the system's settings, and curl reads
// them itself.

#include "platform/system_proxy.h"

std::optional<std::string> SystemProxyFor(const std::string&, TProxyLookups&) {
    return std::nullopt;
}
