#include "transfer/request_run.h"

#include <cstdlib>
#include <utility>

#include "ascii.h"
#include "messages.h"
#include "platform/private_socket.h"
#include "system/event_log.h"
#include "transfer/proxy_rules.h"
#include "transfer/url_rules.h"

namespace {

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
// How long a request on a connection reused after a quiet pause (see kQuietPause) waits for the
// first byte of its answer.
constexpr auto kReusedAnswerDeadline = std::chrono::seconds(3);
constexpr char kUserAgent[] = "Aktualizace/1.0";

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
    answer.head.framed = IsFramed(answer);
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
    } else {
        ReadAnswerField(line, answer);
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

std::string RedirectTarget(CURL* curl) {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    return location != nullptr ? std::string(location) : std::string();
}

std::string WholeRequestTimeoutText(long seconds) {
    return "The server did not send its whole answer within " + std::to_string(seconds) +
           " seconds";
}

}  // namespace

TStepResult SetupFailure(const std::string& what) {
    return TStepResult::Failed("request", what + " failed")
        .ForUser(msg::RequestSetupFailedReason());
}

TRequestRun::TRequestRun(THttpLibrary::TState& library, THttpRequest request,
                         const TBodyWriter& writeBody, bool checkReused, bool headOnly)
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

void TRequestRun::FailToStart(TStepResult failure) {
    setupFailure_ = failure;
    result_.SetFailure(std::move(failure), static_cast<int>(CURLE_FAILED_INIT));
}

TStepResult TRequestRun::SetUp(const TBodyWriter& writeBody, bool headOnly) {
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

void TRequestRun::PrepareHop() {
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

bool TRequestRun::AnswerOverdue(TClock::time_point now) const {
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

void TRequestRun::UseFreshConnection() {
    freshConnect_ = true;
    freshTried_ = true;
}

TRequestRun::THopOutcome TRequestRun::ConcludeHop(CURLcode code) {
    const TAnswer& answer = transfer_.answer;
    result_.status = ResponseCode(curl_.get());
    // HTTP/2 sends no reason phrase, and an HTTP/1.1 server may leave it out.
    result_.statusText =
        answer.statusText.empty() ? StandardReason(result_.status) : answer.statusText;
    const int curlCode = static_cast<int>(code);
    result_.SetFailure({}, curlCode);
    if (std::optional<TStepResult> failure = HopFailure(code)) {
        result_.SetFailure(std::move(*failure), curlCode);
        return THopOutcome::RequestOver;
    }
    if (code != CURLE_OK && !freshTried_ && !transfer_.answerBegan &&
        FailedBeforeAnswer(code, curl_.get())) {
        LogRetry(code);
        UseFreshConnection();
        return THopOutcome::AgainOnFreshConnection;
    }
    if (code != CURLE_OK) {
        result_.SetFailure(TStepResult::Failed("request", ErrorText(code, errorBuffer_)), curlCode,
                           IsCutByNetwork(code));
        return THopOutcome::RequestOver;
    }
    RememberProtocol();
    // Its connection is ready once any answer came: a redirect (a folder's address without
    // its final slash, say) would only cost another round trip, or another connection.
    if (!answer.dropBody || headOnly_) {
        TakeAnswer();
        return THopOutcome::RequestOver;
    }
    return FollowRedirect();
}

std::optional<TStepResult> TRequestRun::HopFailure(CURLcode code) const {
    if (transfer_.answer.headFailure.Failed()) {
        return transfer_.answer.headFailure;
    }
    if (code == CURLE_OPERATION_TIMEDOUT && deadline_.Passed()) {
        const long seconds = request_.timeouts.totalSeconds;
        return TStepResult::Failed("request", WholeRequestTimeoutText(seconds))
            .ForUser(msg::WholeAnswerTooSlowReason(std::to_string(seconds)));
    }
    if (code != CURLE_OK && !proxy_.empty()) {
        return ProxyFailure(code);
    }
    return std::nullopt;
}

void TRequestRun::TakeAnswer() {
    const std::string whyNotWhole = WhyNotWholeText(transfer_.answer);
    result_.SetWholeness(whyNotWhole.empty() ? TStepResult{}
                                             : TStepResult::Failed("answer", whyNotWhole));
    char* contentType = nullptr;
    curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_TYPE, &contentType);
    result_.contentType = contentType != nullptr ? contentType : "";
}

TRequestRun::THopOutcome TRequestRun::FollowRedirect() {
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

std::optional<TStepResult> TRequestRun::ProxyFailure(CURLcode code) const {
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

void TRequestRun::LogRetry(CURLcode code) const {
    LogStep("request of " + url_ + " failed before its answer (" + ErrorText(code, errorBuffer_) +
            "), asked again on a fresh connection");
}

void TRequestRun::RememberProtocol() const {
    long version = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_HTTP_VERSION, &version);
    const std::string hostPort = HostPortOf(url_);
    if (version == CURL_HTTP_VERSION_2_0) {
        library_.http2Hosts.insert(hostPort);
    } else if (version != 0) {
        library_.http2Hosts.erase(hostPort);
    }
}
