#pragma once

// The system's proxy settings for one request. No Qt here.

#include <optional>
#include <string>

// The proxy the system names for the https `url`, in curl's form ("" for a direct connection);
// nothing where curl's own rule applies (the proxy environment variables).
std::optional<std::string> SystemProxyFor(const std::string& url);
