#include "http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ascii.h"
#include "platform/system_proxy.h"

namespace {

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TCurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using TCurlShare = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;

// Set while a THttpLibrary that shares connections lives.
TCurlShare gShare(nullptr, &curl_share_cleanup);
bool gLibraryLives = false;

constexpr int kMaxRedirects = 5;
constexpr char kUserAgent[] = "Aktualizace/1.0";

bool IsFollowedRedirect(long status) {
    return (status >= 300 && status <= 303) || status == 307 || status == 308;
}

std::string TrimLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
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

// What one perform learns about the answer it is reading. A perform may see several answers
// (informational ones before the real one); each "HTTP/" line starts afresh.
struct TAnswer {
    std::string statusText;
    bool hasLocation = false;
    bool headersDone = false;
    bool dropBody = false;  // a redirect we follow: its body is not the result
    bool reportsProgress = false;
    std::int64_t contentLength = -1;
    std::int64_t received = 0;
};

struct TTransfer {
    CURL* curl = nullptr;
    const THttpRequest* request = nullptr;
    const TBodyWriter* writeBody = nullptr;
    TAnswer answer;
};

long ResponseCode(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void OnHeadersDone(TTransfer& transfer) {
    TAnswer& answer = transfer.answer;
    answer.headersDone = true;
    const long status = ResponseCode(transfer.curl);
    answer.dropBody = IsFollowedRedirect(status) && answer.hasLocation;
    answer.reportsProgress = status >= 200 && status < 300 && transfer.request->onReceive;
    if (!answer.reportsProgress) {
        return;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    answer.contentLength = length > 0 ? length : -1;
    transfer.request->onReceive(answer.contentLength, 0);
}

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    const std::string line = TrimLineEnd(std::string(data, bytes));
    if (line.rfind("HTTP/", 0) == 0) {
        transfer.answer = TAnswer{};
        transfer.answer.statusText = ReasonOf(line);
    } else if (line.empty()) {
        // Trailers of a chunked body end with an empty line as well; report only once.
        if (!transfer.answer.headersDone) {
            OnHeadersDone(transfer);
        }
    } else if (StartsWithIgnoringAsciiCase(line, "Location:") &&
               line.find_first_not_of(" \t", 9) != std::string::npos) {
        transfer.answer.hasLocation = true;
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
        transfer.request->onReceive(answer.contentLength, answer.received);
    }
    return bytes;
}

void SetOptions(CURL* curl, const THttpRequest& request, curl_slist* headers, char* errorBuffer,
                TTransfer& transfer) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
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
    if (gShare) {
        // curl reuses a cached connection or TLS session only for the same host, port and TLS
        // settings (CA file included), so verification stays as strict as on a new one.
        curl_easy_setopt(curl, CURLOPT_SHARE, gShare.get());
    }
}

TCurlShare MakeShare() {
    TCurlShare share(curl_share_init(), &curl_share_cleanup);
    if (!share) {
        throw std::runtime_error("curl_share_init failed");
    }
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            throw std::runtime_error("curl_share_setopt failed");
        }
    }
    return share;
}

TCurlList RequestHeaders(bool acceptAny) {
    // curl sends "Accept: */*" unless told otherwise; a download sends no Accept at all.
    curl_slist* list = curl_slist_append(nullptr, acceptAny ? "Accept: */*" : "Accept:");
    if (list == nullptr) {
        throw std::runtime_error("curl_slist_append failed");
    }
    return TCurlList(list, &curl_slist_free_all);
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

std::string ConfiguredCaFile() {
    return UPDATE_SERVER_CA_FILE;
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
    const std::size_t queryStart = std::min(target.find('?', pathStart), target.size());
    std::string out(target.substr(0, pathStart));
    AppendPercentEncoded(out, target.substr(pathStart, queryStart - pathStart), kKeptInPath);
    AppendPercentEncoded(out, target.substr(queryStart), kKeptInQuery);
    return out;
}

THttpResult HttpGet(const THttpRequest& request, const TBodyWriter& writeBody) {
    TCurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw std::runtime_error("curl_easy_init failed");
    }
    const TCurlList headers = RequestHeaders(request.acceptAny);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TTransfer transfer;
    transfer.curl = curl.get();
    transfer.request = &request;
    transfer.writeBody = &writeBody;
    SetOptions(curl.get(), request, headers.get(), errorBuffer, transfer);

    THttpResult result;
    const TWholeRequestDeadline deadline(request.timeouts.totalSeconds);
    std::string url = EncodeUrlPath(request.url);
    for (int redirects = 0;; ++redirects) {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, deadline.HopTimeoutMs());
        // The bypass list may treat each address of a redirect chain differently.
        if (const std::optional<std::string> proxy = SystemProxyFor(url)) {
            curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy->c_str());
            // The system's bypass list has been applied; curl's no_proxy variable must not.
            curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "");
        }
        errorBuffer[0] = '\0';
        transfer.answer = TAnswer{};
        const CURLcode code = curl_easy_perform(curl.get());
        result.status = ResponseCode(curl.get());
        result.statusText = transfer.answer.statusText;
        if (code == CURLE_OPERATION_TIMEDOUT && deadline.Passed()) {
            result.error = WholeRequestTimeoutText(request.timeouts.totalSeconds);
            return result;
        }
        if (code != CURLE_OK) {
            result.error = ErrorText(code, errorBuffer);
            return result;
        }
        if (!transfer.answer.dropBody) {
            return result;
        }
        if (redirects == kMaxRedirects) {
            result.error = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
            return result;
        }
        url = EncodeRedirectTarget(RedirectTarget(curl.get()));
        // A new build arrives this way; leaving HTTPS would let anyone on the path replace it.
        if (!IsHttps(url)) {
            result.error = "Redirect to a non-HTTPS address refused: " + url;
            return result;
        }
    }
}

THttpLibrary::THttpLibrary(TConnectionSharing sharing) {
    // A second one would replace the share handle under the first one's requests.
    if (gLibraryLives) {
        throw std::logic_error("THttpLibrary already exists");
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw std::runtime_error("curl_global_init failed");
    }
    if (sharing == TConnectionSharing::On) {
        try {
            gShare = MakeShare();
        } catch (...) {
            curl_global_cleanup();
            throw;
        }
    }
    gLibraryLives = true;
}

THttpLibrary::~THttpLibrary() {
    // Closes the cached connections; every easy handle is gone by now.
    gShare.reset();
    gLibraryLives = false;
    curl_global_cleanup();
}
