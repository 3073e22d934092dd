#include "proxy_rules.h"

#include <string_view>
#include <vector>

#include "ascii.h"

namespace {

std::vector<std::string> SplitEntries(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : list + ";") {
        if (c == ';' || IsAsciiSpace(c)) {
            if (!entry.empty()) {
                entries.push_back(entry);
            }
            entry.clear();
        } else {
            entry += c;
        }
    }
    return entries;
}

// "https://host:port/path" gives host and port ("" when none); brackets of an IPv6 host kept.
void SplitAuthority(const std::string& url, std::string& host, std::string& port) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        host = authority;
        port.clear();
    }
}

// Greedy, going back only to the last "*": a later star can take up whatever an earlier one
// would, so no earlier choice needs another try. The time stays within pattern times text
// length, whatever the host a redirect names.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;  // the last "*" seen in the pattern
    std::size_t starText = 0;                   // where the text after that star starts
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The star takes one more character and the rest of the pattern starts again.
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool IsBypassed(const std::string& bypassList, const std::string& url) {
    std::string host;
    std::string port;
    SplitAuthority(url, host, port);
    const std::string hostAndPort = host + ":" + (port.empty() ? "443" : port);
    for (std::string entry : SplitEntries(bypassList)) {
        if (EqualsIgnoringAsciiCase(entry, "<local>")) {
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) {
                return true;
            }
            continue;
        }
        const std::size_t scheme = entry.find("://");
        if (scheme != std::string::npos) {
            entry.erase(0, scheme + 3);
        }
        if (WildcardMatch(entry, host) || WildcardMatch(entry, hostAndPort)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ProxyFromWinHttpLists(const std::string& proxyList, const std::string& bypassList,
                                  const std::string& url) {
    std::string forHttps;
    std::string forAll;
    std::string socks;
    for (const std::string& entry : SplitEntries(proxyList)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (forAll.empty()) {
                forAll = entry;
            }
            continue;
        }
        const std::string scheme = entry.substr(0, equals);
        const std::string address = entry.substr(equals + 1);
        if (EqualsIgnoringAsciiCase(scheme, "https") && forHttps.empty()) {
            forHttps = address;
        } else if (EqualsIgnoringAsciiCase(scheme, "socks") && socks.empty()) {
            socks = address;
        }
    }
    std::string proxy;
    if (!forHttps.empty()) {
        proxy = forHttps;
    } else if (!forAll.empty()) {
        proxy = forAll;
    } else if (!socks.empty()) {
        proxy = "socks4://" + socks;
    }
    if (proxy.empty() || IsBypassed(bypassList, url)) {
        return "";
    }
    // A plain "host:port" is an HTTP proxy that tunnels the TLS connection.
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}
