#pragma once

// One request of a run: its own libcurl handle, headers, callbacks and redirect loop, the
// deadlines of its hops and how a hop that failed before its answer is asked again. Internal
// to the request layer.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "step_result.h"
#include "transfer/answer_head.h"
#include "transfer/http_library_state.h"
#include "transfer/http_request.h"

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TCurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What the callbacks of one hop read and write.
struct TTransfer {
    CURL* curl = nullptr;
    bool answerBegan = false;  // a byte of an answer's head has come on this hop
    const THttpRequest* request = nullptr;
    const TBodyWriter* writeBody = nullptr;
    TAnswer answer;
};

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

// Every rule of a single request holds for each of several side by side.
class TRequestRun {
  public:
    // `headOnly`: a HEAD request on a fresh connection, made for the connection it leaves in
    // the shared pool.
    // `checkReused`: the connections it may reuse have idled long enough to be gone unseen.
    TRequestRun(THttpLibrary::TState& library, THttpRequest request, const TBodyWriter& writeBody,
                bool checkReused, bool headOnly = false);
    TRequestRun(const TRequestRun&) = delete;
    TRequestRun& operator=(const TRequestRun&) = delete;

    CURL* Handle() const { return curl_.get(); }
    const THttpResult& Result() const { return result_; }
    // Why the request cannot be made; it is over before it began.
    const TStepResult& SetupFailure() const { return setupFailure_; }
    void FailToStart(TStepResult failure);

    // Readies the next hop: the first address, or the redirect target.
    void PrepareHop();

    // A request sent on a connection that idled long enough to be gone unseen (a NAT or a
    // server that dropped it silently) and still without any answer after a short while: it
    // is asked again on a fresh connection rather than left to the stall rule.
    bool AnswerOverdue(TClock::time_point now) const;

    // The hop is made again on a fresh connection, once per request.
    void UseFreshConnection();

    enum class THopOutcome { RequestOver, FollowRedirect, AgainOnFreshConnection };

    // Reads how a hop ended with `code`: either the request is over (Result() then holds its
    // outcome), or a redirect is to be followed (PrepareHop is due).
    THopOutcome ConcludeHop(CURLcode code);

  private:
    TStepResult SetUp(const TBodyWriter& writeBody, bool headOnly);
    // A failure of the hop that ends the request, if there is one.
    std::optional<TStepResult> HopFailure(CURLcode code) const;
    // The answer the request ends with: its wholeness and its type.
    void TakeAnswer();
    THopOutcome FollowRedirect();
    // The proxy's own refusal of the tunnel (its CONNECT answer), or no connection to the proxy
    // at all: neither is the update server's fault, nor cured by asking again.
    std::optional<TStepResult> ProxyFailure(CURLcode code) const;
    void LogRetry(CURLcode code) const;
    // Whether the host speaks HTTP/2 decides how later requests wait for a connection.
    void RememberProtocol() const;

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
