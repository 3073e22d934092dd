#include "transfer/answer_head.h"

#include <algorithm>
#include <map>

#include "ascii.h"

namespace {

// "Content-Length: 12" -> "12": the field's value without the blanks around it.
std::string_view FieldValue(std::string_view line) {
    return TrimBlanksAndTabs(line.substr(line.find(':') + 1));
}

// The comma-separated elements of a field's value, each without its blanks.
std::vector<std::string_view> FieldElements(std::string_view value) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        elements.push_back(TrimBlanksAndTabs(value.substr(start, comma - start)));
        if (comma == value.size()) {
            return elements;
        }
        start = comma + 1;
    }
}

// A count of bytes written as digits only, below 2^63; -1 for anything else (a sign, a blank,
// a digit too many), which libcurl would read differently or not at all.
std::int64_t ExactByteCount(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return -1;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!IsAsciiDigit(c)) {
            return -1;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(value);
}

// "bytes 100-199/1000" into the head's range fields; a total of "*" stays -1.
void ReadContentRange(std::string_view value, THttpAnswerHead& head) {
    if (!StartsWithIgnoringAsciiCase(value, "bytes ")) {
        return;
    }
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return;
    }
    const std::int64_t first = ExactByteCount(value.substr(0, dash));
    const std::int64_t last = ExactByteCount(value.substr(dash + 1, slash - dash - 1));
    if (first < 0 || last < first) {
        return;
    }
    head.rangeFirst = first;
    head.rangeLast = last;
    head.rangeTotal = ExactByteCount(value.substr(slash + 1));
}

void ReadContentLength(std::string_view line, TAnswer& answer) {
    for (const std::string_view element : FieldElements(FieldValue(line))) {
        const std::int64_t value = ExactByteCount(element);
        const bool agrees = !answer.hasLengthField || value == answer.head.contentLength;
        if (value < 0 || !agrees) {
            answer.lengthUnreadable = true;
        }
        answer.hasLengthField = true;
        answer.head.contentLength = value;
    }
    if (answer.lengthUnreadable) {
        answer.head.contentLength = -1;
    }
}

void ReadContentCodings(std::string_view line, THttpAnswerHead& head) {
    for (const std::string_view element : FieldElements(FieldValue(line))) {
        if (element.empty() || EqualsIgnoringAsciiCase(element, "identity")) {
            continue;
        }
        std::string coding(element);
        for (char& c : coding) {
            c = AsciiLower(c);
        }
        head.contentCoding += (head.contentCoding.empty() ? "" : ", ") + coding;
    }
}

void ReadTransferCodings(std::string_view line, TAnswer& answer) {
    for (const std::string_view element : FieldElements(FieldValue(line))) {
        std::string coding(element);
        for (char& c : coding) {
            c = AsciiLower(c);
        }
        answer.codings.push_back(coding);
    }
}

}  // namespace

bool IsFollowedRedirect(long status) {
    return (status >= 300 && status <= 303) || status == 307 || status == 308;
}

std::string StandardReason(long status) {
    static const std::map<long, const char*> kReasons = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    const auto found = kReasons.find(status);
    return found != kReasons.end() ? found->second : "";
}

std::string ReasonOf(const std::string& statusLine) {
    const std::size_t first = statusLine.find(' ');
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t second = statusLine.find(' ', first + 1);
    return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

void ReadAnswerField(std::string_view line, TAnswer& answer) {
    if (StartsWithIgnoringAsciiCase(line, "Location:")) {
        answer.hasLocation = !FieldValue(line).empty();
    } else if (StartsWithIgnoringAsciiCase(line, "Content-Length:")) {
        ReadContentLength(line, answer);
    } else if (StartsWithIgnoringAsciiCase(line, "Transfer-Encoding:")) {
        ReadTransferCodings(line, answer);
    } else if (StartsWithIgnoringAsciiCase(line, "Content-Encoding:")) {
        ReadContentCodings(line, answer.head);
    } else if (StartsWithIgnoringAsciiCase(line, "ETag:")) {
        const std::string_view tag = FieldValue(line);
        // A weak tag may stand for another byte sequence: no ground for a range.
        const bool strong = tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
        answer.head.etag = strong ? std::string(tag) : std::string();
    } else if (StartsWithIgnoringAsciiCase(line, "Last-Modified:")) {
        answer.head.lastModified = std::string(FieldValue(line));
    } else if (StartsWithIgnoringAsciiCase(line, "Content-Range:")) {
        ReadContentRange(FieldValue(line), answer.head);
    }
}

bool IsFramed(const TAnswer& answer) {
    return answer.codings.empty()
               ? (answer.http2 || answer.hasLengthField) && !answer.lengthUnreadable
               : answer.codings == std::vector<std::string>{"chunked"} && !answer.hasLengthField;
}

std::string WhyNotWholeText(const TAnswer& answer) {
    if (answer.http2 && answer.codings.empty() && !answer.hasLengthField) {
        return {};
    }
    if (!answer.codings.empty()) {
        if (answer.hasLengthField) {
            return "the answer has both a Content-Length and a Transfer-Encoding";
        }
        if (answer.codings != std::vector<std::string>{"chunked"}) {
            std::string named;
            for (const std::string& coding : answer.codings) {
                named += (named.empty() ? "" : ", ") + coding;
            }
            return "the answer's transfer codings \"" + named + "\" are not chunked alone";
        }
        return {};
    }
    if (answer.lengthUnreadable) {
        return "the answer's Content-Length cannot be read exactly";
    }
    if (!answer.hasLengthField) {
        return "the body has neither a length nor chunked framing";
    }
    if (answer.received != answer.head.contentLength) {
        return "the body ended after " + std::to_string(answer.received) + " of " +
               std::to_string(answer.head.contentLength) + " announced bytes";
    }
    return {};
}
