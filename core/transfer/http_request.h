#pragma once

// One HTTPS GET to the update server: one libcurl handle per request, our own redirect rules,
// verification always on. No Qt here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include "step_result.h"

struct TUpdateSettings;
class THttpLibrary;

struct THttpTimeouts {
    long connectSeconds = 60;
    // The request fails when no byte moves for this long while sending or receiving;
    // a long transfer that keeps moving has no cap.
    long stallSeconds = 60;
    // The whole request, its redirections included, fails after this long; 0: no such limit.
    long totalSeconds = 0;
};

// Called once before the body with readCount 0, then after each piece with the running total.
// contentLength is the announced length, or -1 when the answer announces none (or 0).
// Never called for answers with a status of 300 or more.
using TReceiveCallback = std::function<void(std::int64_t contentLength, std::int64_t readCount)>;

// Takes the final answer's body piece by piece; returning false aborts the transfer.
using TBodyWriter = std::function<bool(const char* data, std::size_t size)>;

// What the head of the final answer (not of a followed redirect) says about its body.
struct THttpAnswerHead {
    long status = 0;
    // A Content-Length read exactly (digits only, below 2^63, repeats identical), else -1.
    std::int64_t contentLength = -1;
    std::string etag;  // a strong entity tag as sent, quotes included; a weak one is no validator
    std::string lastModified;
    // "Content-Range: bytes first-last/total"; -1 each where absent or not read exactly.
    std::int64_t rangeFirst = -1;
    std::int64_t rangeLast = -1;
    std::int64_t rangeTotal = -1;
    // The content codings of Content-Encoding other than "identity", lower case and in order
    // ("gzip"); empty when the body is the resource's own bytes.
    std::string contentCoding;
    // The body's end will be marked by the answer itself: chunked alone, or a Content-Length
    // read exactly without a transfer coding. Otherwise it can never be whole by count.
    bool framed = false;
};

struct THttpRequest {
    std::string url;
    bool sendAcceptHeader = false;  // "Accept: */*" (the update-information request)
    THttpTimeouts timeouts;
    // The only CA certificate trusted; empty means the system's trust store. The update's own
    // requests name their library's (RequestOf).
    std::string caFile;
    TReceiveCallback onReceive;
    // Further request lines, "Name: value" (a Range, say), sent on every hop.
    std::vector<std::string> headers;
    // Sees the final answer's head before its body; a failure ends the transfer with it.
    std::function<TStepResult(const THttpAnswerHead& head)> onHead;
};

class THttpResult {
  public:
    long status = 0;         // of the final answer, 0 when there was none
    std::string statusText;  // its reason phrase
    // The final answer's Content-Type as sent ("text/html; charset=utf-8"); empty without one.
    std::string contentType;

    // Why the request failed: no answer, a broken transfer, a refused redirect, a request that
    // could not be set up, or one stopped by the caller of HttpGetAll.
    bool Failed() const { return !failure_.Ok(); }
    const TStepResult& Failure() const { return failure_; }
    // libcurl's CURLcode of that failure, 0 (CURLE_OK) when there was none.
    int CurlCode() const { return curlCode_; }
    // The connection broke, stalled or was cut in the middle of the answer: asking again may
    // well succeed.
    bool CutByNetwork() const { return cutByNetwork_; }
    // Stopped by the caller of HttpGetAll before its end (or never started).
    bool Cancelled() const { return cancelled_; }
    // The body is whole by count: it came chunked (the only coding) or exactly as many bytes
    // arrived as a Content-Length read exactly announced. Else WhyNotWhole says why not: a
    // close can end a cut body as cleanly as a whole one.
    bool Whole() const { return whyNotWhole_.Ok(); }
    const TStepResult& WhyNotWhole() const { return whyNotWhole_; }

    // For the request layer, which makes the results.
    void SetFailure(TStepResult failure, int curlCode, bool cutByNetwork = false) {
        failure_ = std::move(failure);
        curlCode_ = curlCode;
        cutByNetwork_ = cutByNetwork;
    }
    void SetWholeness(TStepResult whyNotWhole) { whyNotWhole_ = std::move(whyNotWhole); }
    static THttpResult CancelledRequest() {
        THttpResult result;
        result.failure_ = TStepResult::Failed("request", "Cancelled");
        result.cancelled_ = true;
        return result;
    }

  private:
    TStepResult failure_;
    int curlCode_ = 0;
    bool cutByNetwork_ = false;
    bool cancelled_ = false;
    // Until a body has arrived there is none to be whole.
    TStepResult whyNotWhole_ = TStepResult::Failed("answer", "no body arrived");
};

// A request of the update's own: to `url`, trusting what `http`'s settings trust.
THttpRequest RequestOf(const THttpLibrary& http, std::string url);

// The body of the final answer goes to `writeBody`; bodies of followed redirects are dropped.
// A request that cannot even be set up (libcurl out of memory) fails like any other.
THttpResult HttpGet(THttpLibrary& http, const THttpRequest& request, const TBodyWriter& writeBody);

// One request of several made side by side.
struct THttpJob {
    THttpRequest request;
    TBodyWriter writeBody;
};

// What a run does once a request has ended.
struct THttpNext {
    enum class TKind { Done, CancelAll, Again };
    TKind kind = TKind::Done;
    // Again: the request is made anew after this pause, with these lines added to its own
    // (its slot stays taken meanwhile).
    std::chrono::milliseconds pause{0};
    std::vector<std::string> headers;

    static THttpNext Done() { return {}; }
    // Every request still running is stopped (no further byte is read), and those not yet
    // started never start; their results then say "Cancelled".
    static THttpNext CancelAll() { return {TKind::CancelAll, {}, {}}; }
    static THttpNext Again(std::chrono::milliseconds pause, std::vector<std::string> headers) {
        return {TKind::Again, pause, std::move(headers)};
    }
};

struct THttpRunOptions {
    std::size_t maxParallel = 1;
    // Called as each request ends; without it every request is done once.
    std::function<THttpNext(std::size_t index, const THttpResult& result)> onEnded;
    // Called at least every 100 ms, and at most every 16 ms, while requests wait or arrive.
    std::function<void()> onIdle;
};

// Runs `jobs` on the calling thread, at most `maxParallel` at once, each with every rule of
// HttpGet (its own redirect loop and limits, https only, verification, the stall rule), in
// the order given; the results are in the same order.
std::vector<THttpResult> HttpGetAll(THttpLibrary& http, const std::vector<THttpJob>& jobs,
                                    const THttpRunOptions& options);

// Percent-encodes everything after the host of one of our own addresses as UTF-8, keeping
// valid %XX escapes: a "?" or "#" there is part of a file name.
std::string EncodeUrlPath(const std::string& url);

// A redirect target as the server wrote it: the path encoded as above, the query kept as sent
// (only bytes that may not stand in an address are escaped), the fragment dropped.
std::string EncodeRedirectTarget(const std::string& url);

// Makes ready up to `count` connections to the host of `url` in the shared pool, beside the
// next run of requests (the update document's, say), so the requests made side by side after
// it skip their connect and handshake: libcurl makes small HEAD requests of `url` on
// connections of its own, with the same proxy and trust as every request, and leaves them in
// the pool. The run's own requests to that host count among the `count`; where the host was
// last seen speaking HTTP/2 none is made, one connection carrying every request there.
// Those HEAD requests outlive that run: the next run takes them over, waiting for a connection
// still being made ready rather than opening another beside it.
void PrepareConnections(THttpLibrary& http, const std::string& url, std::size_t count);

// Moves on, without waiting, the connections still being made ready; true while some are.
// Called often while no run is under way (while the user reads the update's question), it
// has them ready by the answer.
bool DrivePreparedConnections(THttpLibrary& http);

// Ends the requests still making connections ready, as no request will follow (the update
// stopped before its files); the connections already made stay in the pool.
void StopPreparingConnections(THttpLibrary& http);

// libcurl's global set-up, the settings the requests follow, and the connections, TLS sessions
// and DNS answers one request leaves for the next (cookies are never shared: each request keeps
// its own); everything a request reaches besides its own arguments. The program's main holds
// one for its whole run, built from BuildSettings(), and hands it to what makes requests; a test
// or tool holds its own with settings of its choice. The program makes its requests from one
// thread, so a library's shared connections have no locks.
class THttpLibrary {
  public:
    explicit THttpLibrary(TUpdateSettings settings);
    ~THttpLibrary();
    THttpLibrary(const THttpLibrary&) = delete;
    THttpLibrary& operator=(const THttpLibrary&) = delete;

    const TUpdateSettings& Settings() const;

    // The run-to-run state of the requests, which only the request layer reads.
    struct TState;
    TState& State() { return *state_; }

  private:
    std::unique_ptr<TState> state_;
};
