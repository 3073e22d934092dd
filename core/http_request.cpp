#include "http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "platform/private_socket.h"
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
    // A Content-Length or chunked framing: without either the body ends at the connection's
    // close, which a TLS library may report as success even when the close came too early.
    bool hasLength = false;
    bool chunked = false;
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
    } else if (StartsWithIgnoringAsciiCase(line, "Content-Length:")) {
        transfer.answer.hasLength = true;
    } else if (StartsWithIgnoringAsciiCase(line, "Transfer-Encoding:") &&
               ContainsIgnoringAsciiCase(line, "chunked")) {
        transfer.answer.chunked = true;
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
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &KeepSocketFromChildren);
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

namespace {

// One request of a run: its own handle, headers and redirect loop, so every rule of a single
// request holds for each of several side by side.
class TRequestRun {
  public:
    TRequestRun(const THttpJob& job)
        : job_(job),
          curl_(curl_easy_init(), &curl_easy_cleanup),
          headers_(RequestHeaders(job.request.acceptAny)),
          deadline_(job.request.timeouts.totalSeconds),
          url_(EncodeUrlPath(job.request.url)) {
        if (!curl_) {
            throw std::runtime_error("curl_easy_init failed");
        }
        transfer_.curl = curl_.get();
        transfer_.request = &job.request;
        transfer_.writeBody = &job.writeBody;
        SetOptions(curl_.get(), job.request, headers_.get(), errorBuffer_, transfer_);
    }
    TRequestRun(const TRequestRun&) = delete;
    TRequestRun& operator=(const TRequestRun&) = delete;

    CURL* Handle() const { return curl_.get(); }
    const THttpResult& Result() const { return result_; }

    // Readies the next hop: the first address, or the redirect target.
    void PrepareHop() {
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, deadline_.HopTimeoutMs());
        // The bypass list may treat each address of a redirect chain differently.
        if (const std::optional<std::string> proxy = SystemProxyFor(url_)) {
            curl_easy_setopt(curl_.get(), CURLOPT_PROXY, proxy->c_str());
            // The system's bypass list has been applied; curl's no_proxy variable must not.
            curl_easy_setopt(curl_.get(), CURLOPT_NOPROXY, "");
        }
        errorBuffer_[0] = '\0';
        transfer_.answer = TAnswer{};
    }

    // After a hop ended with `code`: true when the request is over (Result() then holds its
    // outcome), false when a redirect is to be followed (PrepareHop is due).
    bool HopEnded(CURLcode code) {
        result_.status = ResponseCode(curl_.get());
        result_.statusText = transfer_.answer.statusText;
        if (code == CURLE_OPERATION_TIMEDOUT && deadline_.Passed()) {
            result_.error = WholeRequestTimeoutText(job_.request.timeouts.totalSeconds);
            result_.failureCode = code;
            return true;
        }
        if (code != CURLE_OK) {
            result_.error = ErrorText(code, errorBuffer_);
            result_.failureCode = code;
            return true;
        }
        if (!transfer_.answer.dropBody) {
            result_.framed = transfer_.answer.hasLength || transfer_.answer.chunked;
            return true;
        }
        if (redirects_ == kMaxRedirects) {
            result_.error = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
            result_.failureCode = CURLE_TOO_MANY_REDIRECTS;
            return true;
        }
        ++redirects_;
        url_ = EncodeRedirectTarget(RedirectTarget(curl_.get()));
        // A new build arrives this way; leaving HTTPS would let anyone on the path replace it.
        if (!IsHttps(url_)) {
            result_.error = "Redirect to a non-HTTPS address refused: " + url_;
            result_.failureCode = CURLE_UNSUPPORTED_PROTOCOL;
            return true;
        }
        return false;
    }

    void Cancel() {
        result_.error = "Cancelled";
        result_.failureCode = CURLE_ABORTED_BY_CALLBACK;
        result_.cancelled = true;
    }

  private:
    const THttpJob& job_;
    TCurlHandle curl_;
    TCurlList headers_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    TTransfer transfer_;
    TWholeRequestDeadline deadline_;
    std::string url_;
    int redirects_ = 0;
    THttpResult result_;
};

using TCurlMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Every hop of every request goes through one multi handle on the calling thread; a request
// that is removed from it before its end reads no further byte.
class TRequestDriver {
  public:
    TRequestDriver() : multi_(curl_multi_init(), &curl_multi_cleanup) {
        if (!multi_) {
            throw std::runtime_error("curl_multi_init failed");
        }
    }
    ~TRequestDriver() {
        for (const auto& [handle, run] : active_) {
            curl_multi_remove_handle(multi_.get(), handle);
        }
    }
    TRequestDriver(const TRequestDriver&) = delete;
    TRequestDriver& operator=(const TRequestDriver&) = delete;

    void Start(std::size_t index, TRequestRun& run) {
        run.PrepareHop();
        if (curl_multi_add_handle(multi_.get(), run.Handle()) != CURLM_OK) {
            throw std::runtime_error("curl_multi_add_handle failed");
        }
        active_.emplace(run.Handle(), TActive{index, &run});
    }

    std::size_t ActiveCount() const { return active_.size(); }

    // Moves every active request on; calls `onEnded(index)` for each that is over.
    template <typename TOnEnded>
    void Step(const TOnEnded& onEnded) {
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int queued = 0;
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
            if (active.run->HopEnded(code)) {
                onEnded(active.index);
            } else {
                Start(active.index, *active.run);
            }
        }
    }

    // Waits until a socket is ready or `milliseconds` have passed.
    void Wait(int milliseconds) {
        curl_multi_poll(multi_.get(), nullptr, 0, milliseconds, nullptr);
    }

    void CancelAll() {
        for (const auto& [handle, active] : active_) {
            curl_multi_remove_handle(multi_.get(), handle);
            active.run->Cancel();
        }
        active_.clear();
    }

  private:
    struct TActive {
        std::size_t index;
        TRequestRun* run;
    };
    TCurlMulti multi_;
    std::map<CURL*, TActive> active_;
};

constexpr auto kIdleInterval = std::chrono::milliseconds(16);
constexpr int kLongestWaitMs = 100;

}  // namespace

std::vector<THttpResult> HttpGetAll(const std::vector<THttpJob>& jobs,
                                    const THttpRunOptions& options) {
    std::vector<std::unique_ptr<TRequestRun>> runs;
    runs.reserve(jobs.size());
    for (const THttpJob& job : jobs) {
        runs.push_back(std::make_unique<TRequestRun>(job));
    }
    std::vector<THttpResult> results(jobs.size());
    std::vector<bool> over(jobs.size(), false);
    TRequestDriver driver;
    std::size_t next = 0;
    bool cancelled = false;
    const std::size_t parallel = std::max<std::size_t>(1, options.maxParallel);
    auto lastIdle = std::chrono::steady_clock::now();
    const auto onEnded = [&](std::size_t index) {
        results[index] = runs[index]->Result();
        over[index] = true;
        if (options.onEnded && !options.onEnded(index, results[index])) {
            cancelled = true;
        }
    };
    while (!cancelled && (next < jobs.size() || driver.ActiveCount() > 0)) {
        while (!cancelled && next < jobs.size() && driver.ActiveCount() < parallel) {
            driver.Start(next, *runs[next]);
            ++next;
        }
        driver.Step(onEnded);
        if (cancelled || driver.ActiveCount() == 0) {
            continue;
        }
        driver.Wait(options.onIdle ? static_cast<int>(kIdleInterval.count()) : kLongestWaitMs);
        const auto now = std::chrono::steady_clock::now();
        if (options.onIdle && now - lastIdle >= kIdleInterval) {
            lastIdle = now;
            options.onIdle();
        }
    }
    if (cancelled) {
        driver.CancelAll();
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            if (!over[index]) {
                runs[index]->Cancel();
                results[index] = runs[index]->Result();
            }
        }
    }
    return results;
}

THttpResult HttpGet(const THttpRequest& request, const TBodyWriter& writeBody) {
    const std::vector<THttpJob> jobs{THttpJob{request, writeBody}};
    return HttpGetAll(jobs, THttpRunOptions{}).front();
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
