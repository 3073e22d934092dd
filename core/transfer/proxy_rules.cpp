/*
 * Decides which proxy, if any, an https address goes through, from two kinds of settings.
 * ProxyFromWinHttpLists picks one entry of the proxy list, then drops it if IsBypassed finds the
 * host in the bypass list. ProxyFromEnvironment asks IsExemptFromProxy first and reads the proxy
 * variables only when the host is not exempt. Both take the host from SplitAuthority but match it
 * differently: wildcards over text for the bypass list, address ranges and whole domain labels for
 * no_proxy. An empty result means a direct connection.
 */
#include "transfer/proxy_rules.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ascii.h"

namespace {

std::vector<std::string> SplitEntries(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    // The added ";" ends the last entry, so the loop needs no extra step after it. Empty entries
    // are dropped: "a:80;; b:81" gives two.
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
    // The last "@" ends the user part, so an "@" inside a password does not end up in the host.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    // A colon counts as the port's only after the closing bracket: "[::1]:8443" splits into
    // "[::1]" and "8443", while "[::1]" alone keeps its colons and gets no port.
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
        // The star is tested before the plain comparison, so a "*" in the text cannot use it up as
        // an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The star takes one more character and the rest of the pattern starts again.
            p = star + 1;
            // For "*.b.c" against "a.b.b.c", the first try from the dot at 1 fails at position 4,
            // where "c" meets "b". The text then goes back to 2, fails there, and the try from 3
            // matches to the end.
            t = ++starText;
        } else {
            return false;
        }
    }
    // Stars left over stand for nothing, so "10.*" also matches "10.".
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
            // An IPv6 host has no dot either; the test for a colon keeps it from counting as
            // local.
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

// "10.1.2.3" as its 32 bits; nothing for any other text.
std::optional<std::uint32_t> Ipv4Address(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        std::uint32_t part = 0;
        // Reading stops at a fourth digit, which is enough to refuse the part and keeps it at 9999
        // or less, so it cannot overflow. Leading zeros stay decimal: "010" is 10.
        while (digits < text.size() && digits < 4 && IsAsciiDigit(text[digits])) {
            part = part * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || part > 255) {
            return std::nullopt;
        }
        address = (address << 8) | part;
        text.remove_prefix(digits);
        ++parts;
        if (parts < 4) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    // No dot is taken after the fourth part, so "10.1.2.3." is refused here; IsExemptFromProxy
    // removes a host's final dot beforehand.
    return text.empty() ? std::optional<std::uint32_t>(address) : std::nullopt;
}

// An entry of no_proxy against an IPv4 host: the address, or a range "address/bits".
bool MatchesIpv4Entry(std::uint32_t host, std::string_view entry) {
    int bits = 32;
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view count = entry.substr(slash + 1);
        if (count.empty() || count.size() > 2 || !IsAsciiDigit(count[0]) ||
            (count.size() == 2 && !IsAsciiDigit(count[1]))) {
            return false;
        }
        bits = count.size() == 1 ? count[0] - '0' : (count[0] - '0') * 10 + (count[1] - '0');
        if (bits > 32) {
            return false;
        }
        entry = entry.substr(0, slash);
    }
    const std::optional<std::uint32_t> network = Ipv4Address(entry);
    if (!network) {
        return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (host & mask) == (*network & mask);
}

// A name entry matches the name itself and every name below it; a leading dot changes nothing.
bool MatchesNameEntry(std::string_view host, std::string_view entry) {
    if (!entry.empty() && entry.front() == '.') {
        entry.remove_prefix(1);
    }
    if (!entry.empty() && entry.back() == '.') {
        entry.remove_suffix(1);
    }
    // An entry of "." is empty by now and matches nothing. The size test keeps the subtraction
    // below from wrapping.
    if (entry.empty() || entry.size() > host.size()) {
        return false;
    }
    const std::string_view tail = host.substr(host.size() - entry.size());
    // The character before the tail must be a dot: "example.com" matches "a.example.com" but not
    // "badexample.com". Equal sizes are settled first, since there is no character before the tail
    // then.
    return EqualsIgnoringAsciiCase(tail, entry) &&
           (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.');
}

bool IsExemptFromProxy(const std::string& noProxy, const std::string& url) {
    // Only a value that is exactly "*" exempts every host; inside a list the star is an ordinary
    // character.
    if (noProxy == "*") {
        return true;
    }
    std::string host;
    std::string port;
    SplitAuthority(url, host, port);
    std::string_view name = host;
    const bool ipv6 = name.size() > 2 && name.front() == '[' && name.back() == ']';
    if (ipv6) {
        name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    // The host's kind picks the one comparison used below. An IPv4 host is never matched as a
    // name, so the entry "2.3" does not cover 10.1.2.3.
    const std::optional<std::uint32_t> ipv4 = Ipv4Address(name);
    std::string entry;
    for (const char c : noProxy + ",") {
        if (c != ',' && !IsAsciiSpace(c)) {
            entry += c;
            continue;
        }
        if (!entry.empty()) {
            // An IPv6 address is matched by its text as written.
            const bool matches = ipv4   ? MatchesIpv4Entry(*ipv4, entry)
                                 : ipv6 ? EqualsIgnoringAsciiCase(entry, name) ||
                                              EqualsIgnoringAsciiCase(entry, host)
                                        : MatchesNameEntry(name, entry);
            if (matches) {
                return true;
            }
        }
        entry.clear();
    }
    return false;
}

}  // namespace

std::string ProxyFromEnvironment(const std::string& url, const TEnvironmentLookup& lookup) {
    const char* noProxy = lookup("no_proxy");
    // Only an unset variable falls through to the upper-case name; an empty no_proxy hides
    // NO_PROXY and exempts nothing.
    if (noProxy == nullptr) {
        noProxy = lookup("NO_PROXY");
    }
    if (noProxy != nullptr && IsExemptFromProxy(noProxy, url)) {
        return "";
    }
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const char* value = lookup(name)) {
            return value;
        }
    }
    return "";
}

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
        // The first entry of each kind wins and other schemes are ignored. An "https=" without an
        // address leaves forHttps empty, so a later one can still fill it.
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
