// The text rules that bytes from the server reach: the windows-1250 decoder, the encoding of our
// addresses and of redirect targets, the rules for listed file names, version texts and
// delimited lists, and the proxy bypass rules. The first byte chooses the rule; each checks
// properties that must hold for any input, not only that nothing crashes. A dictionary:
// text_rules_fuzz.dict beside this file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "UProfiles.h"
#include "Utf8Check.h"
#include "ascii.h"
#include "document/windows_1250.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "transfer/http_request.h"
#include "transfer/proxy_rules.h"

namespace {

void Require(bool holds, const char* rule, std::string_view input, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "%s: %s fails for \"%.*s\"\n", rule, property,
                     static_cast<int>(input.size()), input.data());
        std::abort();
    }
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// --- windows-1250 ---------------------------------------------------------------------------

// The bytes windows-1250 leaves undefined.
bool IsUndefinedIn1250(unsigned char byte) {
    return byte == 0x81 || byte == 0x83 || byte == 0x88 || byte == 0x90 || byte == 0x98;
}

// Everything the decoder gives for `in` with room for `room` bytes of output per call, as
// libxml2 calls it: until the input is used up, or an undefined byte, or no progress.
struct TDecoded {
    std::string text;
    std::size_t used = 0;
    bool undefinedByte = false;
};

TDecoded DecodeInPieces(std::string_view in, int room) {
    TDecoded decoded;
    std::vector<unsigned char> out(static_cast<std::size_t>(room));
    while (decoded.used < in.size()) {
        int inlen = static_cast<int>(in.size() - decoded.used);
        int outlen = room;
        const int result = DecodeWindows1250(
            out.data(), &outlen, reinterpret_cast<const unsigned char*>(in.data()) + decoded.used,
            &inlen);
        Require(inlen >= 0 && static_cast<std::size_t>(inlen) <= in.size() - decoded.used &&
                    outlen >= 0 && outlen <= room,
                "windows-1250", in, "used and written counts within their bounds");
        Require(result == -2 || result == outlen, "windows-1250", in,
                "the result is the written length");
        decoded.text.append(reinterpret_cast<const char*>(out.data()),
                            static_cast<std::size_t>(outlen));
        decoded.used += static_cast<std::size_t>(inlen);
        if (result == -2) {
            decoded.undefinedByte = true;
            break;
        }
        if (inlen == 0) {
            break;
        }
    }
    return decoded;
}

void CheckWindows1250(std::string_view input) {
    if (input.empty()) {
        return;
    }
    // The first byte chooses the room for the pieces; three bytes always hold one character.
    const int room = 3 + static_cast<unsigned char>(input[0]) % 16;
    const std::string_view in = input.substr(1);
    const TDecoded whole = DecodeInPieces(in, static_cast<int>(3 * in.size() + 3));
    const TDecoded pieces = DecodeInPieces(in, room);
    Require(IsUtf8(whole.text), "windows-1250", in, "the output is UTF-8");
    Require(whole.text == pieces.text && whole.used == pieces.used &&
                whole.undefinedByte == pieces.undefinedByte,
            "windows-1250", in, "pieces decode as the whole");
    Require(whole.undefinedByte ? IsUndefinedIn1250(static_cast<unsigned char>(in[whole.used]))
                                : whole.used == in.size(),
            "windows-1250", in, "decoding stops only at an undefined byte");
    // One character for each byte used: ASCII as it is, every other byte beyond ASCII.
    std::size_t at = 0;
    for (std::size_t i = 0; i < whole.used; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        Require(at < whole.text.size(), "windows-1250", in, "one character for each byte");
        const auto lead = static_cast<unsigned char>(whole.text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        Require(byte < 0x80 ? lead == byte : length > 1, "windows-1250", in,
                "ASCII as it is, other bytes beyond ASCII");
        at += length;
    }
    Require(at == whole.text.size(), "windows-1250", in, "one character for each byte");
}

// --- Addresses --------------------------------------------------------------------------------

bool IsKeptInPath(char c) {
    return IsAsciiAlnum(c) ||
           std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool IsKeptInQuery(char c) {
    return IsKeptInPath(c) || c == '?';
}

bool IsEscapeAt(std::string_view text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() && IsAsciiHexDigit(text[i + 1]) &&
           IsAsciiHexDigit(text[i + 2]);
}

// Only kept characters and whole %XX escapes.
bool IsEncoded(std::string_view text, bool (*isKept)(char)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsEscapeAt(text, i)) {
            i += 2;
        } else if (text[i] == '\0' || !isKept(text[i])) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
    return IsAsciiDigit(c) ? c - '0' : AsciiLower(c) - 'a' + 10;
}

// Every whole %XX escape as its byte, all else as it stands.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsEscapeAt(text, i)) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the path starts, as an address is read: after "scheme://authority", at the first of
// `authorityEnds`; the whole text for a bare path.
std::size_t PathStartOf(std::string_view url, std::string_view authorityEnds) {
    const std::size_t scheme = url.find("://");
    return scheme == std::string_view::npos ? 0 : url.find_first_of(authorityEnds, scheme + 3);
}

// The first byte chooses whether an address with a host goes before the rest.
std::string AddressOf(std::string_view input) {
    if (input.empty()) {
        return "";
    }
    const bool withHost = (static_cast<unsigned char>(input[0]) & 1) != 0;
    return (withHost ? "https://h.example" : "") + std::string(input.substr(1));
}

void CheckEncodeUrlPath(std::string_view input) {
    const std::string url = AddressOf(input);
    const std::string out = EncodeUrlPath(url);
    Require(EncodeUrlPath(out) == out, "EncodeUrlPath", url, "encoding twice changes nothing");
    const std::size_t pathStart = PathStartOf(url, "/");
    if (pathStart == std::string::npos) {
        Require(out == url, "EncodeUrlPath", url, "an address without a path stays");
        return;
    }
    Require(out.compare(0, pathStart, url, 0, pathStart) == 0, "EncodeUrlPath", url,
            "scheme and host stay");
    const std::string_view path = std::string_view(out).substr(pathStart);
    Require(IsEncoded(path, IsKeptInPath), "EncodeUrlPath", url, "the path holds allowed bytes");
    Require(PercentDecoded(path) == PercentDecoded(std::string_view(url).substr(pathStart)),
            "EncodeUrlPath", url, "the path decodes back");
}

void CheckEncodeRedirectTarget(std::string_view input) {
    const std::string url = AddressOf(input);
    const std::string out = EncodeRedirectTarget(url);
    const std::string_view target = std::string_view(url).substr(0, url.find('#'));
    Require(out.find('#') == std::string::npos, "EncodeRedirectTarget", url,
            "the fragment is dropped");
    Require(EncodeRedirectTarget(out) == out, "EncodeRedirectTarget", url,
            "encoding twice changes nothing");
    const std::size_t pathStart = PathStartOf(target, "/?");
    if (pathStart == std::string::npos) {
        Require(out == target, "EncodeRedirectTarget", url, "an address without a path stays");
        return;
    }
    Require(out.compare(0, pathStart, target, 0, pathStart) == 0, "EncodeRedirectTarget", url,
            "scheme and host stay");
    const std::size_t queryStart = std::min(out.find('?', pathStart), out.size());
    const std::string_view encoded(out);
    Require(IsEncoded(encoded.substr(pathStart, queryStart - pathStart), IsKeptInPath),
            "EncodeRedirectTarget", url, "the path holds allowed bytes");
    Require(IsEncoded(encoded.substr(queryStart), IsKeptInQuery), "EncodeRedirectTarget", url,
            "the query holds allowed bytes");
    Require(PercentDecoded(encoded.substr(pathStart)) == PercentDecoded(target.substr(pathStart)),
            "EncodeRedirectTarget", url, "path and query decode back");
}

// --- Listed file names ------------------------------------------------------------------------

std::vector<std::string> ComponentsOf(std::string_view name) {
    std::vector<std::string> components(1);
    for (const char c : name) {
        if (IsSeparator(c)) {
            components.emplace_back();
        } else {
            components.back() += c;
        }
    }
    return components;
}

// The key the update procedure gives a listed name to find names of one local file, made of
// the same public pieces: the split name, rejoined with "/", ASCII letters in lower case.
std::string WithSeparatorsSwapped(std::string name) {
    for (char& c : name) {
        c = c == '/' ? '\\' : c == '\\' ? '/' : c;
    }
    return name;
}

std::string InUpperCase(std::string name) {
    for (char& c : name) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return name;
}

void CheckRelativeName(std::string_view input) {
    const std::string name(input);
    const bool safe = IsSafeRelativeName(name);
    Require(IsSafeRelativeName(WithSeparatorsSwapped(name)) == safe, "IsSafeRelativeName", name,
            "both separators count alike");
    Require(IsSafeRelativeName(InUpperCase(name)) == safe, "IsSafeRelativeName", name,
            "ASCII case does not count");

    const TRelativeName split = SplitRelativeName(name);
    bool splitClean = split.file.find_first_of("/\\") == std::string::npos;
    for (const std::string& folder : split.folders) {
        splitClean = splitClean && !folder.empty() && folder != "." &&
                     folder.find_first_of("/\\") == std::string::npos;
    }
    Require(splitClean, "SplitRelativeName", name, "no separator, empty or \".\" folder");

    const std::string key = LocalNameKey(name);
    Require(LocalNameKey(WithSeparatorsSwapped(name)) == key &&
                LocalNameKey(InUpperCase(name)) == key && LocalNameKey("./" + name) == key &&
                LocalNameKey(key) == key,
            "LocalNameKey", name, "one key for one local file");
    if (!safe) {
        return;
    }
    Require(name.find(':') == std::string::npos && !IsSeparator(name.front()), "IsSafeRelativeName",
            name, "no drive, no root");
    const std::vector<std::string> components = ComponentsOf(name);
    for (const std::string& component : components) {
        Require(!component.empty() && component != "..", "IsSafeRelativeName", name,
                "no empty or \"..\" component");
        for (const char c : component) {
            Require(static_cast<unsigned char>(c) >= 32, "IsSafeRelativeName", name,
                    "no control character");
        }
    }
    Require(components.back() != "." && split.file == components.back(), "SplitRelativeName", name,
            "the file is the last component");
    Require(IsSafeRelativeName("./" + name) && IsSafeRelativeName(key), "IsSafeRelativeName", name,
            "names of the same file are safe alike");
}

// --- Versions and lists -------------------------------------------------------------------------

void CheckNormalizeVersion(std::string_view input) {
    const std::string text(input);
    const std::string normal = NormalizeVersion(text);
    Require(NormalizeVersion(normal) == normal, "NormalizeVersion", text,
            "normalising twice changes nothing");
    Require(normal.find_first_not_of("0123456789-. ") == std::string::npos, "NormalizeVersion",
            text, "only numbers, dots and padding");
}

bool IsBlankOrControlByte(char c) {
    return c != '\0' && static_cast<unsigned char>(c) <= 32;
}

void CheckSplitDelimitedList(std::string_view input) {
    if (input.empty()) {
        return;
    }
    char delimiter = input[0];
    if (delimiter == '"' || delimiter == '\0' || IsBlankOrControlByte(delimiter)) {
        delimiter = ';';
    }
    const std::string text(input.substr(1));
    const std::vector<std::string> items = SplitDelimitedList(text, delimiter);
    Require(SplitDelimitedList(text + '\0' + text, delimiter) == items, "SplitDelimitedList", text,
            "a NUL ends the text");
    if (text.find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
        return;
    }
    // Without quotes, the items are the text less its delimiters and blanks.
    std::string joined;
    std::string rest;
    for (const std::string& item : items) {
        for (const char c : item) {
            Require(c != delimiter && !IsBlankOrControlByte(c), "SplitDelimitedList", text,
                    "no delimiter or blank within an unquoted item");
        }
        joined += item;
    }
    for (const char c : text) {
        if (c != delimiter && !IsBlankOrControlByte(c)) {
            rest += c;
        }
    }
    Require(joined == rest, "SplitDelimitedList", text, "every other byte is in an item");
}

// --- Proxy bypass -------------------------------------------------------------------------------

// The plain definition, in exponential time: only for short inputs.
bool ReferenceMatch(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (ReferenceMatch(pattern.substr(1), text.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && AsciiLower(pattern.front()) == AsciiLower(text.front()) &&
           ReferenceMatch(pattern.substr(1), text.substr(1));
}

// A short bypass entry and host from a few letters, so that stars meet repeats often. The
// second byte splits the rest into the two.
void CheckBypassAgainstReference(std::string_view input) {
    if (input.size() < 2) {
        return;
    }
    constexpr std::string_view kPatternLetters = "ab*.A:";
    constexpr std::string_view kHostLetters = "abB.";
    const std::string_view rest = input.substr(1, 20);
    const std::size_t split = static_cast<unsigned char>(input[0]) % (rest.size() + 1);
    std::string pattern;
    std::string host;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto byte = static_cast<unsigned char>(rest[i]);
        if (i < split) {
            pattern += kPatternLetters[byte % kPatternLetters.size()];
        } else {
            host += kHostLetters[byte % kHostLetters.size()];
        }
    }
    const bool bypassed = !pattern.empty() &&
                          (ReferenceMatch(pattern, host) || ReferenceMatch(pattern, host + ":443"));
    const std::string proxy = ProxyFromWinHttpLists("p:1", pattern, "https://" + host + "/x");
    Require(proxy == (bypassed ? "" : "http://p:1"), "ProxyFromWinHttpLists",
            pattern + " against " + host, "bypassed exactly as the plain definition says");
}

// Any bytes as a bypass list (up to the first line break) and an address: the answer is one of
// the two, in time the run's time-out allows.
void CheckBypassOfAnyText(std::string_view input) {
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string bypass(input.substr(0, lineEnd));
    const std::string url =
        "https://" + std::string(input.substr(std::min(lineEnd + 1, input.size())));
    const std::string proxy = ProxyFromWinHttpLists("p:1", bypass, url);
    Require(proxy.empty() || proxy == "http://p:1", "ProxyFromWinHttpLists", input,
            "the proxy or none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            CheckWindows1250(input);
            break;
        case 1:
            CheckEncodeUrlPath(input);
            break;
        case 2:
            CheckEncodeRedirectTarget(input);
            break;
        case 3:
            CheckRelativeName(input);
            break;
        case 4:
            CheckNormalizeVersion(input);
            break;
        case 5:
            CheckSplitDelimitedList(input);
            break;
        case 6:
            CheckBypassAgainstReference(input);
            break;
        default:
            CheckBypassOfAnyText(input);
            break;
    }
    return 0;
}
