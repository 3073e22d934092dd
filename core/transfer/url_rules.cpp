/*
 * Escapes the addresses the request loop asks for and derives two facts from them. A request's
 * first address goes through EncodeUrlPath and each redirect target through EncodeRedirectTarget;
 * both leave the part before the path untouched and share one escaping loop. IsHttps then decides
 * whether a redirect is followed, and HostPortOf gives the key under which hosts that answered
 * over HTTP/2 are remembered.
 */
#include "transfer/url_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "ascii.h"
#include "transfer/http_request.h"

namespace {

constexpr std::string_view kKeptInPath = "-._~!$&'()*+,;=:@/";
// A query may also hold "?" as it stands.
constexpr std::string_view kKeptInQuery = "-._~!$&'()*+,;=:@/?";

bool IsKept(char c, std::string_view keptMarks) {
    return IsAsciiAlnum(c) || (c != '\0' && keptMarks.find(c) != std::string_view::npos);
}

// Escapes every byte of `text` that may not stand as it is, keeping valid %XX escapes.
void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view keptMarks) {
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only the "%" is decided here; its two digits pass as alphanumerics on their own turns.
        // So "a b%20c%zz" becomes "a%20b%20c%25zz", and escaping that result again changes
        // nothing.
        const bool validEscape = c == '%' && i + 2 < text.size() && IsAsciiHexDigit(text[i + 1]) &&
                                 IsAsciiHexDigit(text[i + 2]);
        if (validEscape || IsKept(c, keptMarks)) {
            out += c;
        } else {
            // Without the cast, a byte above 0x7F could be a negative char and index before kHex.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
}

// Where the path starts: after "scheme://authority", or at the start of a bare path.
std::size_t PathStart(std::string_view url, std::string_view authorityEnds) {
    const std::size_t scheme = url.find("://");
    return scheme == std::string_view::npos ? 0 : url.find_first_of(authorityEnds, scheme + 3);
}

}  // namespace

std::string HostPortOf(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    const bool read =
        parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    std::string hostPort = read ? std::string(host) + ":" + port : std::string();
    // The host may have been read although the port was not, so both are freed on every path;
    // curl_free accepts null.
    curl_free(host);
    curl_free(port);
    for (char& c : hostPort) {
        c = AsciiLower(c);
    }
    return hostPort;
}

bool IsHttps(const std::string& url) {
    return StartsWithIgnoringAsciiCase(url, "https://");
}

std::string EncodeUrlPath(const std::string& url) {
    const std::size_t pathStart = PathStart(url, "/");
    if (pathStart == std::string::npos) {
        return url;
    }
    std::string out = url.substr(0, pathStart);
    AppendPercentEncoded(out, std::string_view(url).substr(pathStart), kKeptInPath);
    return out;
}

std::string EncodeRedirectTarget(const std::string& url) {
    // The fragment belongs to the client and is never sent.
    const std::string_view target = std::string_view(url).substr(0, url.find('#'));
    const std::size_t pathStart = PathStart(target, "/?");
    if (pathStart == std::string::npos) {
        return std::string(target);
    }
    // Without a "?" the query starts at the end and is empty; substr at npos would throw.
    const std::size_t queryStart = std::min(target.find('?', pathStart), target.size());
    std::string out(target.substr(0, pathStart));
    AppendPercentEncoded(out, target.substr(pathStart, queryStart - pathStart), kKeptInPath);
    AppendPercentEncoded(out, target.substr(queryStart), kKeptInQuery);
    return out;
}
