#include "transfer/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.h"
#include "build_settings.h"
#include "messages.h"
#include "platform/private_socket.h"
#include "platform/system_proxy.h"
#include "system/event_log.h"
#include "transfer/proxy_rules.h"

namespace {

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TCurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using TCurlShare = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;

// "host:port" of an https address, the host in lower case; empty when it cannot be read.
std::string HostPortOf(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    const bool read =
        parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    std::string hostPort = read ? std::string(host) + ":" + port : std::string();
    curl_free(host);
    curl_free(port);
    for (char& c : hostPort) {
        c = AsciiLower(c);
    }
    return hostPort;
}

// The connections PrepareConnections asked for: the next run of requests makes them ready.
struct TWarmUp {
    std::string url;
    std::size_t count = 0;
};

using TClock = std::chrono::steady_clock;

// The proxy an https address goes through, in curl's form, "" for a direct connection: the
// system's settings where the system has them (Windows), else the proxy environment variables.
std::string ProxyFor(const std::string& url, TProxyLookups& lookups) {
    if (std::optional<std::string> system = SystemProxyFor(url, lookups)) {
        return std::move(*system);
    }
    return ProxyFromEnvironment(url, [](const char* name) { return std::getenv(name); });
}

// A proxy's address as a user may read it: without the name and password it may carry.
std::string ProxyNameForUser(const std::string& proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = proxy.rfind('@');
    if (at == std::string::npos || at < hostStart) {
        return proxy;
    }
    return proxy.substr(0, hostStart) + proxy.substr(at + 1);
}

constexpr int kMaxRedirects = 5;
// Idle connections the shared pool keeps: the files' six and some to spare.
constexpr long kPoolSize = 16;
// Connect and TLS handshake of a fresh connection, on the first try.
constexpr long kFirstConnectDeadlineMs = 10000;
// After a pause this long, a reused connection may be one the network dropped unseen.
constexpr auto kQuietPause = std::chrono::seconds(1);
// How long a request on such a connection waits for the first byte of its answer.
constexpr auto kReusedAnswerDeadline = std::chrono::seconds(3);
constexpr char kUserAgent[] = "Aktualizace/1.0";

bool IsFollowedRedirect(long status) {
    return (status >= 300 && status <= 303) || status == 307 || status == 308;
}

// The standard reason phrase of a status code (RFC 9110 and the codes in common use); empty
// for one without.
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

// "HTTP/1.1 404 Not Found" -> "Not Found": the text after the second blank.
std::string ReasonOf(const std::string& statusLine) {
    const std::size_t first = statusLine.find(' ');
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t second = statusLine.find(' ', first + 1);
    return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// "Content-Length: 12" -> "12": the field's value without the blanks around it.
std::string_view FieldValue(std::string_view line) {
    return TrimBlanks(line.substr(line.find(':') + 1));
}

// The comma-separated elements of a field's value, each without its blanks.
std::vector<std::string_view> FieldElements(std::string_view value) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        elements.push_back(TrimBlanks(value.substr(start, comma - start)));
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

// What one perform learns about the answer it is reading. A perform may see several answers
// (informational ones before the real one); each "HTTP/" line starts afresh.
struct TAnswer {
    std::string statusText;
    bool hasLocation = false;
    bool headersDone = false;
    bool dropBody = false;  // a redirect we follow: its body is not the result
    bool reportsProgress = false;
    THttpAnswerHead head;
    // How the body's end is marked. libcurl ignores a length it cannot read into 63 bits and
    // one beside any transfer coding, and then reads to the close: only the count tells.
    bool hasLengthField = false;
    bool lengthUnreadable = false;     // a malformed value, or values that differ
    std::vector<std::string> codings;  // of Transfer-Encoding, in order, lower case
    std::int64_t received = 0;
    TStepResult headFailure;  // the caller's onHead refused this answer
    // On HTTP/2 the stream's end marks the body's: libcurl reports success only for a stream
    // the server ended itself, never for one reset or cut with its connection.
    bool http2 = false;
};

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

// Why the body that arrived is not whole by the answer's own count; empty when it is.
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

struct TTransfer {
    CURL* curl = nullptr;
    bool answerBegan = false;  // a byte of an answer's head has come on this hop
    const THttpRequest* request = nullptr;
    const TBodyWriter* writeBody = nullptr;
    TAnswer answer;
};

long ResponseCode(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// False when the caller refused the answer's head: the transfer ends there.
bool OnHeadersDone(TTransfer& transfer) {
    TAnswer& answer = transfer.answer;
    answer.headersDone = true;
    const long status = ResponseCode(transfer.curl);
    answer.head.status = status;
    answer.dropBody = IsFollowedRedirect(status) && answer.hasLocation;
    if (answer.dropBody || status < 200) {
        return true;
    }
    answer.head.framed =
        answer.codings.empty()
            ? (answer.http2 || answer.hasLengthField) && !answer.lengthUnreadable
            : answer.codings == std::vector<std::string>{"chunked"} && !answer.hasLengthField;
    if (transfer.request->onHead) {
        answer.headFailure = transfer.request->onHead(answer.head);
        if (answer.headFailure.Failed()) {
            return false;
        }
    }
    answer.reportsProgress = status >= 200 && status < 300 && transfer.request->onReceive;
    if (answer.reportsProgress) {
        const std::int64_t length = answer.head.contentLength;
        transfer.request->onReceive(length > 0 ? length : -1, 0);
    }
    return true;
}

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    const std::string line(TrimTrailingLineBreaks(std::string_view(data, bytes)));
    TAnswer& answer = transfer.answer;
    transfer.answerBegan = true;
    if (line.rfind("HTTP/", 0) == 0) {
        answer = TAnswer{};
        answer.statusText = ReasonOf(line);
        answer.http2 = line.rfind("HTTP/2", 0) == 0;
    } else if (line.empty()) {
        // Trailers of a chunked body end with an empty line as well; report only once.
        if (!answer.headersDone && !OnHeadersDone(transfer)) {
            return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
        }
    } else if (answer.headersDone) {
        // A trailer of a chunked body: the head is read already.
    } else if (StartsWithIgnoringAsciiCase(line, "Location:")) {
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
    return bytes;
}

std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    TAnswer& answer = transfer.answer;
    if (answer.dropBody) {
        return bytes;
    }
    if (!(*transfer.writeBody)(data, bytes)) {
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    answer.received += static_cast<std::int64_t>(bytes);
    if (answer.reportsProgress) {
        const std::int64_t length = answer.head.contentLength;
        transfer.request->onReceive(length > 0 ? length : -1, answer.received);
    }
    return bytes;
}

void SetOptions(CURL* curl, const THttpRequest& request, curl_slist* headers, char* errorBuffer,
                TTransfer& transfer, CURLSH* share) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // HTTP/2 where the server offers it in the TLS handshake, HTTP/1.1 otherwise.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // We follow redirects ourselves: curl would follow 304-306 too and any scheme.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        // Only this file: libcurl would also trust its built-in CA folder, the system's store.
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Cookies in memory on this handle only: they live across this request's redirections.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.timeouts.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.timeouts.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &KeepSocketFromChildren);
    // curl reuses a cached connection or TLS session only for the same host, port and TLS
    // settings (CA file included), so verification stays as strict as on a new one.
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
}

// A request that cannot be set up: libcurl could not make one of its objects, which happens only
// without memory.
TStepResult SetupFailure(const std::string& what) {
    return TStepResult::Failed("request", what + " failed")
        .ForUser(msg::RequestSetupFailedReason());
}

TResultOf<TCurlShare> MakeShare() {
    TCurlShare share(curl_share_init(), &curl_share_cleanup);
    if (!share) {
        return SetupFailure("curl_share_init");
    }
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return SetupFailure("curl_share_setopt");
        }
    }
    return share;
}

// Null when the list could not be made.
TCurlList RequestHeaders(const THttpRequest& request) {
    // curl sends "Accept: */*" unless told otherwise; a download sends no Accept at all.
    TCurlList list(curl_slist_append(nullptr, request.sendAcceptHeader ? "Accept: */*" : "Accept:"),
                   &curl_slist_free_all);
    bool appended = list != nullptr;
    for (const std::string& header : request.headers) {
        // Appending keeps the list's head; only a failure gives null.
        appended = appended && curl_slist_append(list.get(), header.c_str()) != nullptr;
    }
    if (!appended) {
        list.reset();
    }
    return list;
}

// A failure the network caused, where asking again may well succeed: the connection refused,
// reset or stalled, or the body cut short.
bool IsCutByNetwork(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// A failure of the connection itself before any answer: refused, reset (in the handshake or
// after the request), closed unanswered, or silent past the connect deadline. Another
// connection may well do; a certificate or a protocol that is refused would not.
bool FailedBeforeAnswer(CURLcode code, CURL* curl) {
    // A proxy that refused the tunnel has answered.
    long proxyStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 300) {
        return false;
    }
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            // Only the connect deadline: a server slow to answer a request it has is no
            // broken connection.
            curl_off_t connectedAfterUs = 0;
            curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &connectedAfterUs);
            return connectedAfterUs == 0;
        }
        default:
            return false;
    }
}

std::string ErrorText(CURLcode code, const char* errorBuffer) {
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
}

bool IsHttps(const std::string& url) {
    return StartsWithIgnoringAsciiCase(url, "https://");
}

std::string RedirectTarget(CURL* curl) {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    return location != nullptr ? std::string(location) : std::string();
}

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
        const bool validEscape = c == '%' && i + 2 < text.size() && IsAsciiHexDigit(text[i + 1]) &&
                                 IsAsciiHexDigit(text[i + 2]);
        if (validEscape || IsKept(c, keptMarks)) {
            out += c;
        } else {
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

// The time limit of a whole request across its redirections.
class TWholeRequestDeadline {
  public:
    explicit TWholeRequestDeadline(long seconds)
        : limited_(seconds > 0), end_(Clock::now() + std::chrono::seconds(seconds)) {}

    // For CURLOPT_TIMEOUT_MS of the next hop: 0 is curl's "no limit", so a limit that has run
    // out leaves one millisecond.
    long HopTimeoutMs() const {
        if (!limited_) {
            return 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        return std::max<long>(1, static_cast<long>(left.count()));
    }

    // curl's clock may see the end a little before ours does.
    bool Passed() const {
        return limited_ && Clock::now() >= end_ - std::chrono::milliseconds(100);
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool limited_;
    Clock::time_point end_;
};

std::string WholeRequestTimeoutText(long seconds) {
    return "The server did not send its whole answer within " + std::to_string(seconds) +
           " seconds";
}

}  // namespace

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
    const std::size_t queryStart = std::min(target.find('?', pathStart), target.size());
    std::string out(target.substr(0, pathStart));
    AppendPercentEncoded(out, target.substr(pathStart, queryStart - pathStart), kKeptInPath);
    AppendPercentEncoded(out, target.substr(queryStart), kKeptInQuery);
    return out;
}

THttpRequest RequestOf(const THttpLibrary& http, std::string url) {
    THttpRequest request;
    request.url = std::move(url);
    request.caFile = http.Settings().caFile;
    return request;
}

struct THttpLibrary::TState {
    explicit TState(TUpdateSettings settings);
    ~TState();
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    TUpdateSettings settings;
    bool globalInit = false;
    TCurlShare share{nullptr, &curl_share_cleanup};
    // Why no request can be made at all (libcurl could not start); every request fails with it.
    TStepResult setupFailure;
    // The connections PrepareConnections asked for: the next run of requests makes them ready.
    TWarmUp warmUp;
    // Hosts whose last answer came over HTTP/2: one connection there carries every request.
    std::set<std::string> http2Hosts;
    // When the last run of requests ended: connections idle since longer may be gone unseen.
    std::optional<TClock::time_point> lastRunEnd;
    TProxyLookups proxyLookups;
    // The requests making connections ready beyond the run that began them.
    struct TPreparing;
    std::unique_ptr<TPreparing> preparing;
};

namespace {

// One request of a run: its own handle, headers and redirect loop, so every rule of a single
// request holds for each of several side by side.
class TRequestRun {
  public:
    // `headOnly`: a HEAD request on a fresh connection, made for the connection it leaves in
    // the shared pool.
    // `checkReused`: the connections it may reuse have idled long enough to be gone unseen.
    TRequestRun(THttpLibrary::TState& library, THttpRequest request, const TBodyWriter& writeBody,
                bool checkReused, bool headOnly = false)
        : library_(library),
          request_(std::move(request)),
          curl_(nullptr, &curl_easy_cleanup),
          headers_(nullptr, &curl_slist_free_all),
          deadline_(request_.timeouts.totalSeconds),
          url_(EncodeUrlPath(request_.url)),
          checkReused_(checkReused),
          headOnly_(headOnly),
          freshConnect_(headOnly) {
        setupFailure_ = SetUp(writeBody, headOnly);
        if (!setupFailure_.Ok()) {
            result_.SetFailure(setupFailure_, static_cast<int>(CURLE_FAILED_INIT));
        }
    }
    TRequestRun(const TRequestRun&) = delete;
    TRequestRun& operator=(const TRequestRun&) = delete;

    CURL* Handle() const { return curl_.get(); }
    const THttpResult& Result() const { return result_; }
    // Why the request cannot be made; it is over before it began.
    const TStepResult& SetupFailure() const { return setupFailure_; }
    void FailToStart(TStepResult failure) {
        setupFailure_ = failure;
        result_.SetFailure(std::move(failure), static_cast<int>(CURLE_FAILED_INIT));
    }

  private:
    TStepResult SetUp(const TBodyWriter& writeBody, bool headOnly) {
        if (!library_.setupFailure.Ok()) {
            return library_.setupFailure;
        }
        curl_.reset(curl_easy_init());
        if (!curl_) {
            return ::SetupFailure("curl_easy_init");
        }
        headers_ = RequestHeaders(request_);
        if (!headers_) {
            return ::SetupFailure("curl_slist_append");
        }
        transfer_.curl = curl_.get();
        transfer_.request = &request_;
        transfer_.writeBody = &writeBody;
        SetOptions(curl_.get(), request_, headers_.get(), errorBuffer_, transfer_,
                   library_.share.get());
        if (headOnly) {
            curl_easy_setopt(curl_.get(), CURLOPT_NOBODY, 1L);
        }
        return {};
    }

  public:
    // Readies the next hop: the first address, or the redirect target.
    void PrepareHop() {
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, deadline_.HopTimeoutMs());
        // The bypass list may treat each address of a redirect chain differently. Chosen here,
        // not by libcurl, so a failure can name the proxy it went to ("" is no proxy at all).
        proxy_ = ProxyFor(url_, library_.proxyLookups);
        curl_easy_setopt(curl_.get(), CURLOPT_PROXY, proxy_.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_NOPROXY, "");
        // A fresh connection's connect and handshake get a short deadline first; the one try
        // on another fresh connection that follows silence gets what is left of the whole.
        const long connectMs = request_.timeouts.connectSeconds * 1000;
        const long firstTryMs = std::min(connectMs, kFirstConnectDeadlineMs);
        curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT_MS,
                         freshTried_ ? std::max(1000L, connectMs - firstTryMs) : firstTryMs);
        curl_easy_setopt(curl_.get(), CURLOPT_FRESH_CONNECT, freshConnect_ ? 1L : 0L);
        // On HTTP/2 a request waits for a connection under way to carry it beside the others.
        const bool multiplexed = library_.http2Hosts.count(HostPortOf(url_)) > 0;
        curl_easy_setopt(curl_.get(), CURLOPT_PIPEWAIT, multiplexed ? 1L : 0L);
        errorBuffer_[0] = '\0';
        transfer_.answer = TAnswer{};
        transfer_.answerBegan = false;
        hopStart_ = TClock::now();
    }

    // A request sent on a connection that idled long enough to be gone unseen (a NAT or a
    // server that dropped it silently) and still without any answer after a short while: it
    // is asked again on a fresh connection rather than left to the stall rule.
    bool AnswerOverdue(TClock::time_point now) const {
        if (!checkReused_ || freshConnect_ || transfer_.answerBegan) {
            return false;
        }
        curl_off_t sentAfterUs = 0;
        long connects = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
        curl_easy_getinfo(curl_.get(), CURLINFO_NUM_CONNECTS, &connects);
        if (sentAfterUs <= 0 || connects > 0) {
            return false;  // not sent yet, or on a connection of its own
        }
        return now - hopStart_ - std::chrono::microseconds(sentAfterUs) >= kReusedAnswerDeadline;
    }

    // The hop is made again on a fresh connection, once per request.
    void UseFreshConnection() {
        freshConnect_ = true;
        freshTried_ = true;
    }

    enum class THopOutcome { RequestOver, FollowRedirect, AgainOnFreshConnection };

    // Reads how a hop ended with `code`: either the request is over (Result() then holds its
    // outcome), or a redirect is to be followed (PrepareHop is due).
    THopOutcome ConcludeHop(CURLcode code) {
        const TAnswer& answer = transfer_.answer;
        result_.status = ResponseCode(curl_.get());
        // HTTP/2 sends no reason phrase, and an HTTP/1.1 server may leave it out.
        result_.statusText =
            answer.statusText.empty() ? StandardReason(result_.status) : answer.statusText;
        const int curlCode = static_cast<int>(code);
        result_.SetFailure({}, curlCode);
        if (answer.headFailure.Failed()) {
            result_.SetFailure(answer.headFailure, curlCode);
            return THopOutcome::RequestOver;
        }
        if (code == CURLE_OPERATION_TIMEDOUT && deadline_.Passed()) {
            const long seconds = request_.timeouts.totalSeconds;
            result_.SetFailure(TStepResult::Failed("request", WholeRequestTimeoutText(seconds))
                                   .ForUser(msg::WholeAnswerTooSlowReason(std::to_string(seconds))),
                               curlCode);
            return THopOutcome::RequestOver;
        }
        if (code != CURLE_OK && !proxy_.empty()) {
            if (std::optional<TStepResult> refused = ProxyFailure(code)) {
                result_.SetFailure(std::move(*refused), curlCode);
                return THopOutcome::RequestOver;
            }
        }
        if (code != CURLE_OK && !freshTried_ && !transfer_.answerBegan &&
            FailedBeforeAnswer(code, curl_.get())) {
            LogRetry(code);
            UseFreshConnection();
            return THopOutcome::AgainOnFreshConnection;
        }
        if (code != CURLE_OK) {
            result_.SetFailure(TStepResult::Failed("request", ErrorText(code, errorBuffer_)),
                               curlCode, IsCutByNetwork(code));
            return THopOutcome::RequestOver;
        }
        RememberProtocol();
        // Its connection is ready once any answer came: a redirect (a folder's address without
        // its final slash, say) would only cost another round trip, or another connection.
        if (!answer.dropBody || headOnly_) {
            const std::string whyNotWhole = WhyNotWholeText(answer);
            result_.SetWholeness(whyNotWhole.empty() ? TStepResult{}
                                                     : TStepResult::Failed("answer", whyNotWhole));
            char* contentType = nullptr;
            curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_TYPE, &contentType);
            result_.contentType = contentType != nullptr ? contentType : "";
            return THopOutcome::RequestOver;
        }
        if (redirects_ == kMaxRedirects) {
            result_.SetFailure(
                TStepResult::Failed("request", curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)),
                static_cast<int>(CURLE_TOO_MANY_REDIRECTS));
            return THopOutcome::RequestOver;
        }
        ++redirects_;
        freshConnect_ = false;
        url_ = EncodeRedirectTarget(RedirectTarget(curl_.get()));
        // A new build arrives this way; leaving HTTPS would let anyone on the path replace it.
        if (!IsHttps(url_)) {
            result_.SetFailure(
                TStepResult::Failed("request", "Redirect to a non-HTTPS address refused: " + url_)
                    .ForUser(msg::RedirectNotHttpsReason(url_)),
                static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL));
            return THopOutcome::RequestOver;
        }
        return THopOutcome::FollowRedirect;
    }

  private:
    // The proxy's own refusal of the tunnel (its CONNECT answer), or no connection to the proxy
    // at all: neither is the update server's fault, nor cured by asking again.
    std::optional<TStepResult> ProxyFailure(CURLcode code) const {
        long tunnelStatus = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
        const std::string proxy = ProxyNameForUser(proxy_);
        if (tunnelStatus >= 300) {
            return TStepResult::Failed("proxy", "The proxy " + proxy + " refused the tunnel: " +
                                                    ErrorText(code, errorBuffer_))
                .ForUser(msg::ProxyRefusedTunnelReason(proxy, tunnelStatus));
        }
        if (code == CURLE_COULDNT_CONNECT) {
            return TStepResult::Failed("proxy", "The proxy " + proxy + " cannot be reached: " +
                                                    ErrorText(code, errorBuffer_))
                .ForUser(msg::ProxyUnreachableReason(proxy));
        }
        return std::nullopt;
    }

    void LogRetry(CURLcode code) const {
        LogStep("request of " + url_ + " failed before its answer (" +
                ErrorText(code, errorBuffer_) + "), asked again on a fresh connection");
    }

    // Whether the host speaks HTTP/2 decides how later requests wait for a connection.
    void RememberProtocol() const {
        long version = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_HTTP_VERSION, &version);
        const std::string hostPort = HostPortOf(url_);
        if (version == CURL_HTTP_VERSION_2_0) {
            library_.http2Hosts.insert(hostPort);
        } else if (version != 0) {
            library_.http2Hosts.erase(hostPort);
        }
    }

    THttpLibrary::TState& library_;
    THttpRequest request_;
    TCurlHandle curl_;
    TCurlList headers_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    TTransfer transfer_;
    TWholeRequestDeadline deadline_;
    std::string url_;
    std::string proxy_;  // of the hop under way, "" for none
    int redirects_ = 0;
    THttpResult result_;
    TStepResult setupFailure_;
    bool checkReused_ = false;
    bool headOnly_ = false;
    bool freshConnect_ = false;  // this hop on a connection of its own
    bool freshTried_ = false;    // the one try on a fresh connection is used
    TClock::time_point hopStart_;
};

using TCurlMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Every hop of every request goes through one multi handle on the calling thread; a request
// that is removed from it before its end reads no further byte.
class TRequestDriver {
  public:
    // Without memory for the multi handle, every request fails to start.
    TRequestDriver() : multi_(curl_multi_init(), &curl_multi_cleanup) {
        if (multi_) {
            // By default the pool keeps four connections per request still in the run, and so
            // closes those made ready as the run's last requests end.
            curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kPoolSize);
        }
    }
    ~TRequestDriver() {
        for (const auto& [handle, run] : active_) {
            curl_multi_remove_handle(multi_.get(), handle);
        }
    }
    TRequestDriver(const TRequestDriver&) = delete;
    TRequestDriver& operator=(const TRequestDriver&) = delete;

    // False when the request cannot start: its result then says why.
    bool Start(std::size_t index, TRequestRun& run) {
        if (!run.SetupFailure().Ok()) {
            return false;
        }
        if (!multi_) {
            run.FailToStart(SetupFailure("curl_multi_init"));
            return false;
        }
        run.PrepareHop();
        if (curl_multi_add_handle(multi_.get(), run.Handle()) != CURLM_OK) {
            run.FailToStart(SetupFailure("curl_multi_add_handle"));
            return false;
        }
        active_.emplace(run.Handle(), TActive{index, &run});
        return true;
    }

    std::size_t ActiveCount() const { return active_.size(); }

    // Moves every active request on; calls `onEnded(index, run)` for each that is over and
    // says how many were.
    template <typename TOnEnded>
    std::size_t Step(const TOnEnded& onEnded) {
        if (!multi_) {
            return 0;
        }
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int queued = 0;
        std::size_t ended = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* handle = message->easy_handle;
            const CURLcode code = message->data.result;
            const auto found = active_.find(handle);
            if (found == active_.end()) {
                continue;
            }
            const TActive active = found->second;
            curl_multi_remove_handle(multi_.get(), handle);
            active_.erase(found);
            if (active.run->ConcludeHop(code) == TRequestRun::THopOutcome::RequestOver ||
                !Start(active.index, *active.run)) {
                ++ended;
                onEnded(active.index, active.run);
            }
        }
        return ended + AskOverdueAgain(onEnded);
    }

    // Waits until a socket is ready or `milliseconds` have passed.
    void Wait(int milliseconds) {
        if (multi_) {
            curl_multi_poll(multi_.get(), nullptr, 0, milliseconds, nullptr);
        }
    }

    // Stops every active request whose index `stops` picks.
    template <typename TPicks>
    void StopWhere(const TPicks& stops) {
        for (auto active = active_.begin(); active != active_.end();) {
            if (stops(active->second.index)) {
                curl_multi_remove_handle(multi_.get(), active->first);
                active = active_.erase(active);
            } else {
                ++active;
            }
        }
    }

    void Stop(const TRequestRun& run) {
        if (active_.erase(run.Handle()) > 0) {
            curl_multi_remove_handle(multi_.get(), run.Handle());
        }
    }

  private:
    // Removing a request in the middle closes its connection; it starts again on a new one.
    template <typename TOnEnded>
    std::size_t AskOverdueAgain(const TOnEnded& onEnded) {
        std::size_t ended = 0;
        const auto now = TClock::now();
        std::vector<TActive> overdue;
        for (const auto& [handle, active] : active_) {
            if (active.run->AnswerOverdue(now)) {
                overdue.push_back(active);
            }
        }
        for (const TActive& active : overdue) {
            curl_multi_remove_handle(multi_.get(), active.run->Handle());
            active_.erase(active.run->Handle());
            LogStep("no answer on a connection reused after a pause; asked again on a fresh one");
            active.run->UseFreshConnection();
            if (!Start(active.index, *active.run)) {
                ++ended;
                onEnded(active.index, active.run);
            }
        }
        return ended;
    }

    struct TActive {
        std::size_t index;
        TRequestRun* run;
    };
    TCurlMulti multi_;
    std::map<CURL*, TActive> active_;
};

// The index under which a request that makes a connection ready runs.
constexpr std::size_t kMakingReady = static_cast<std::size_t>(-1);

// A HEAD request making a connection ready. It may outlive the run that started it: it goes
// on while the user reads the question (DrivePreparedConnections) and in the next run.
struct TMakingReady {
    std::unique_ptr<TRequestRun> run;
    // Started by an earlier run: the run under way waits for its connection rather than
    // open one more beside it.
    bool fromEarlierRun = false;
};

}  // namespace

// The requests making connections ready stay on the library's multi handle between runs.
struct THttpLibrary::TState::TPreparing {
    // Made by the first run, after libcurl's global set-up.
    std::unique_ptr<TRequestDriver> driver;
    std::vector<TMakingReady> makingReady;
    bool runUnderWay = false;
};

THttpLibrary::TState::TState(TUpdateSettings settings)
    : settings(std::move(settings)), preparing(std::make_unique<TPreparing>()) {}

THttpLibrary::TState::~TState() = default;

namespace {

using TPreparing = THttpLibrary::TState::TPreparing;

// Marks a run under way for its whole life, however it ends.
class TRunUnderWay {
  public:
    explicit TRunUnderWay(TPreparing& preparing) : preparing_(preparing) {
        preparing_.runUnderWay = true;
    }
    ~TRunUnderWay() { preparing_.runUnderWay = false; }
    TRunUnderWay(const TRunUnderWay&) = delete;
    TRunUnderWay& operator=(const TRunUnderWay&) = delete;

  private:
    TPreparing& preparing_;
};

void ForgetMakingReady(TPreparing& preparing, const TRequestRun* run) {
    std::erase_if(preparing.makingReady,
                  [run](const TMakingReady& ready) { return ready.run.get() == run; });
}

std::size_t FromEarlierRuns(const TPreparing& preparing) {
    return static_cast<std::size_t>(
        std::count_if(preparing.makingReady.begin(), preparing.makingReady.end(),
                      [](const TMakingReady& ready) { return ready.fromEarlierRun; }));
}

// Every request making a connection ready stopped and gone; the pool keeps those made.
void StopMakingReady(TPreparing& preparing) {
    for (const TMakingReady& ready : preparing.makingReady) {
        preparing.driver->Stop(*ready.run);
    }
    preparing.makingReady.clear();
}

constexpr auto kIdleInterval = std::chrono::milliseconds(16);
constexpr auto kLongestWait = std::chrono::milliseconds(100);

// A request that is to be made anew once its pause is over.
struct TWaitingRequest {
    std::size_t index;
    TClock::time_point due;
};

}  // namespace

namespace {

// The HEAD requests that make ready the connections PrepareConnections asked for, less those
// the run's own requests open to the same host; none where one HTTP/2 connection carries all.
std::vector<std::unique_ptr<TRequestRun>> TakeWarmUps(THttpLibrary::TState& library,
                                                      const std::vector<THttpJob>& jobs,
                                                      bool checkReused) {
    const TWarmUp warmUp = std::exchange(library.warmUp, TWarmUp{});
    const std::string hostPort = HostPortOf(EncodeUrlPath(warmUp.url));
    std::vector<std::unique_ptr<TRequestRun>> runs;
    if (warmUp.count == 0 || hostPort.empty() || library.http2Hosts.count(hostPort) > 0) {
        return runs;
    }
    // libcurl reuses a connection only for the same trust: the run's own requests' one.
    std::string caFile = library.settings.caFile;
    std::size_t count = warmUp.count;
    for (const THttpJob& job : jobs) {
        if (count > 0 && HostPortOf(EncodeUrlPath(job.request.url)) == hostPort) {
            caFile = job.request.caFile;
            --count;
        }
    }
    static const TBodyWriter kNoBody = [](const char*, std::size_t) { return true; };
    for (std::size_t index = 0; index < count; ++index) {
        THttpRequest request;
        request.url = warmUp.url;
        request.caFile = caFile;
        request.timeouts = {kFirstConnectDeadlineMs / 1000, 10, 10};
        runs.push_back(std::make_unique<TRequestRun>(library, std::move(request), kNoBody,
                                                     checkReused, /*headOnly=*/true));
    }
    return runs;
}

}  // namespace

std::vector<THttpResult> HttpGetAll(THttpLibrary& http, const std::vector<THttpJob>& jobs,
                                    const THttpRunOptions& options) {
    THttpLibrary::TState& library = http.State();
    const auto runStart = TClock::now();
    const bool checkReused = library.lastRunEnd && runStart - *library.lastRunEnd >= kQuietPause;
    std::vector<std::unique_ptr<TRequestRun>> runs(jobs.size());
    std::vector<THttpResult> results(jobs.size());
    std::vector<bool> over(jobs.size(), false);
    std::vector<TWaitingRequest> waiting;
    std::vector<std::vector<std::string>> againHeaders(jobs.size());
    // A multi handle keeps the trusted certificates it read: a run that takes nothing over
    // reads them anew on a handle of its own, as a change of the trust store counts at once.
    TPreparing& preparing = *library.preparing;
    if (preparing.makingReady.empty()) {
        preparing.driver = std::make_unique<TRequestDriver>();
    }
    TRequestDriver& driver = *preparing.driver;
    const TRunUnderWay underWay(preparing);
    std::size_t next = 0;
    bool cancelled = false;
    const std::size_t parallel = std::max<std::size_t>(1, options.maxParallel);
    for (TMakingReady& ready : preparing.makingReady) {
        ready.fromEarlierRun = true;
    }
    // They run beside the run's own requests, outside its limit, and may outlive it.
    std::vector<std::unique_ptr<TRequestRun>> warmUps = TakeWarmUps(library, jobs, checkReused);
    bool warmUpsStarted = false;
    // Those that could not even start end once the starts of this round are made.
    std::vector<std::size_t> failedToStart;
    const auto start = [&](std::size_t index) {
        THttpRequest request = jobs[index].request;
        request.headers.insert(request.headers.end(), againHeaders[index].begin(),
                               againHeaders[index].end());
        runs[index] = std::make_unique<TRequestRun>(library, std::move(request),
                                                    jobs[index].writeBody, checkReused);
        if (!driver.Start(index, *runs[index])) {
            failedToStart.push_back(index);
        }
    };
    const auto onEnded = [&](std::size_t index, const TRequestRun* run) {
        if (index == kMakingReady) {
            ForgetMakingReady(preparing, run);
            return;
        }
        results[index] = runs[index]->Result();
        const THttpNext after =
            options.onEnded ? options.onEnded(index, results[index]) : THttpNext::Done();
        if (after.kind == THttpNext::TKind::Again) {
            againHeaders[index] = after.headers;
            waiting.push_back({index, TClock::now() + after.pause});
            return;
        }
        over[index] = true;
        cancelled = cancelled || after.kind == THttpNext::TKind::CancelAll;
    };
    const auto ownRunning = [&] { return driver.ActiveCount() - preparing.makingReady.size(); };
    // A connection an earlier run began making ready takes a slot until it is ready, then
    // carries the next request; one request always runs.
    const auto slots = [&] {
        return parallel - std::min(FromEarlierRuns(preparing), parallel - 1);
    };
    auto lastIdle = TClock::now();
    while (!cancelled && (next < jobs.size() || ownRunning() > 0 || !waiting.empty())) {
        const auto now = TClock::now();
        for (auto due = waiting.begin(); due != waiting.end();) {
            if (due->due <= now) {
                start(due->index);
                due = waiting.erase(due);
            } else {
                ++due;
            }
        }
        // A request waiting for its next try keeps its slot.
        while (next < jobs.size() && ownRunning() + waiting.size() < slots()) {
            start(next);
            ++next;
        }
        // After the run's own first requests, which take the idle connections there are.
        if (!warmUpsStarted) {
            warmUpsStarted = true;
            for (std::unique_ptr<TRequestRun>& warmUp : warmUps) {
                if (driver.Start(kMakingReady, *warmUp)) {
                    preparing.makingReady.push_back({std::move(warmUp), false});
                }
            }
        }
        std::size_t ended = failedToStart.size();
        for (const std::size_t index : std::exchange(failedToStart, {})) {
            onEnded(index, runs[index].get());
        }
        ended += driver.Step(onEnded);
        if (options.onIdle && TClock::now() - lastIdle >= kIdleInterval) {
            lastIdle = TClock::now();
            options.onIdle();
        }
        // A slot that came free is filled at once, not after the next wait.
        if (cancelled || ended > 0) {
            continue;
        }
        auto wait = options.onIdle ? std::chrono::milliseconds(kIdleInterval) : kLongestWait;
        for (const TWaitingRequest& request : waiting) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(request.due - now);
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        driver.Wait(static_cast<int>(wait.count()));
    }
    driver.StopWhere([](std::size_t index) { return index != kMakingReady; });
    // Those this run began go on while the user reads what it brought; an earlier run's that
    // are still not ready are not worth waiting for.
    for (const TMakingReady& ready : preparing.makingReady) {
        if (ready.fromEarlierRun) {
            driver.Stop(*ready.run);
        }
    }
    std::erase_if(preparing.makingReady,
                  [](const TMakingReady& ready) { return ready.fromEarlierRun; });
    if (cancelled) {
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            if (!over[index]) {
                results[index] = THttpResult::CancelledRequest();
            }
        }
    }
    library.lastRunEnd = TClock::now();
    return results;
}

void StopPreparingConnections(THttpLibrary& http) {
    TPreparing& preparing = *http.State().preparing;
    if (!preparing.runUnderWay) {
        StopMakingReady(preparing);
    }
}

bool DrivePreparedConnections(THttpLibrary& http) {
    TPreparing& preparing = *http.State().preparing;
    if (!preparing.runUnderWay && !preparing.makingReady.empty()) {
        preparing.driver->Step([&preparing](std::size_t, const TRequestRun* run) {
            ForgetMakingReady(preparing, run);
        });
    }
    return !preparing.makingReady.empty();
}

THttpResult HttpGet(THttpLibrary& http, const THttpRequest& request, const TBodyWriter& writeBody) {
    const std::vector<THttpJob> jobs{THttpJob{request, writeBody}};
    return HttpGetAll(http, jobs, THttpRunOptions{}).front();
}

void PrepareConnections(THttpLibrary& http, const std::string& url, std::size_t count) {
    THttpLibrary::TState& library = http.State();
    library.warmUp = library.share && IsHttps(url) ? TWarmUp{url, count} : TWarmUp{};
}

THttpLibrary::THttpLibrary(TUpdateSettings settings)
    : state_(std::make_unique<TState>(std::move(settings))) {
    // libcurl counts its global set-ups, so libraries of tests and tools may live side by side.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        state_->setupFailure = SetupFailure("curl_global_init");
        return;
    }
    state_->globalInit = true;
    TResultOf<TCurlShare> share = MakeShare();
    if (!share.Ok()) {
        state_->setupFailure = share.Failure();
        return;
    }
    state_->share = std::move(share).Value();
}

const TUpdateSettings& THttpLibrary::Settings() const {
    return state_->settings;
}

THttpLibrary::~THttpLibrary() {
    // Closes the cached connections once every easy handle is gone.
    StopMakingReady(*state_->preparing);
    state_->preparing->driver.reset();
    state_->share.reset();
    if (state_->globalInit) {
        curl_global_cleanup();
    }
}
