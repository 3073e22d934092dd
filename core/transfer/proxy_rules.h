#pragma once

// The proxy for one request from the system's settings in WinHTTP's form: a proxy list such as
// "proxy:8080" or "http=a:80;https=b:443;socks=c:1080" and a bypass list such as
// "<local>;*.example.com;10.*". No Qt here.

#include <functional>
#include <string>

// curl's proxy address for an https `url`: the "https=" entry, else an entry without a scheme,
// else a "socks=" entry (SOCKS 4, as Windows uses it); empty (connect directly) when there is
// none or when the host matches the bypass list. Bypass entries match the host, or host:port,
// ASCII case ignored, "*" standing for any run of characters; "<local>" matches a host
// without a dot.
std::string ProxyFromWinHttpLists(const std::string& proxyList, const std::string& bypassList,
                                  const std::string& url);

// The value of an environment variable, or null when it is not set.
using TEnvironmentLookup = std::function<const char*(const char* name)>;

// curl's proxy address for an https `url` from the proxy environment variables, read as libcurl
// reads them: `https_proxy`, else `HTTPS_PROXY`, else `all_proxy`, else `ALL_PROXY` (an empty
// value stops the search and means a direct connection), unless `no_proxy` (else `NO_PROXY`)
// names the host: "*", a host name or domain (matching it and every name below it), an IPv4
// address or range ("10.0.0.0/8") or an IPv6 address, separated by commas or blanks. Empty: a
// direct connection.
std::string ProxyFromEnvironment(const std::string& url, const TEnvironmentLookup& lookup);
