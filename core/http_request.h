#pragma once

// One HTTPS GET to the update server: one libcurl handle per request, our own redirect rules,
// verification always on. No Qt here.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// The CA file the build was configured to trust; empty means the system trust store.
std::string ConfiguredCaFile();

struct THttpRequest {
    std::string url;
    bool acceptAny = false;  // sends "Accept: */*" (the update-information request)
    THttpTimeouts timeouts;
    std::string caFile = ConfiguredCaFile();
    TReceiveCallback onReceive;
};

struct THttpResult {
    long status = 0;         // of the final answer, 0 when there was none
    std::string statusText;  // its reason phrase
    std::string error;       // non-empty when the request failed (no answer, or broken transfer)
    // libcurl's code for that failure (a CURLcode), which the user's text is chosen by; our own
    // rules give the code libcurl would for the same: a time-out, too many redirects, a
    // protocol other than HTTPS, a cancelled transfer.
    int failureCode = 0;
    // The final answer announced its length or came chunked; otherwise its end was only the
    // connection's close, which cannot tell a whole body from a cut one.
    bool framed = false;
    // Stopped by the caller of HttpGetAll before its end (or never started).
    bool cancelled = false;

    bool Failed() const { return !error.empty(); }
};

// The body of the final answer goes to `writeBody`; bodies of followed redirects are dropped.
// Throws std::runtime_error only when the HTTP client itself cannot be created.
THttpResult HttpGet(const THttpRequest& request, const TBodyWriter& writeBody);

// One request of several made side by side.
struct THttpJob {
    THttpRequest request;
    TBodyWriter writeBody;
};

struct THttpRunOptions {
    std::size_t maxParallel = 1;
    // Called as each request ends; false cancels every request still running (no further
    // byte is read) and those not yet started, whose results then say "Cancelled".
    std::function<bool(std::size_t index, const THttpResult& result)> onEnded;
    // Called at least every 100 ms, and at most every 16 ms, while requests wait or arrive.
    std::function<void()> onIdle;
};

// Runs `jobs` on the calling thread, at most `maxParallel` at once, each with every rule of
// HttpGet (its own redirect loop and limits, https only, verification, the stall rule), in
// the order given; the results are in the same order.
std::vector<THttpResult> HttpGetAll(const std::vector<THttpJob>& jobs,
                                    const THttpRunOptions& options);

// Percent-encodes everything after the host of one of our own addresses as UTF-8, keeping
// valid %XX escapes: a "?" or "#" there is part of a file name.
std::string EncodeUrlPath(const std::string& url);

// A redirect target as the server wrote it: the path encoded as above, the query kept as sent
// (only bytes that may not stand in an address are escaped), the fragment dropped.
std::string EncodeRedirectTarget(const std::string& url);

// Whether requests made while the library lives share open connections, TLS sessions and DNS
// answers. Cookies are never shared: each request keeps its own.
enum class TConnectionSharing { On, Off };

// curl_global_init for the life of the process, and the one share handle that lets a request
// reuse the connection an earlier one left open; create one in main before any request.
// The program makes its requests from one thread, so the share handle has no locks.
class THttpLibrary {
  public:
    explicit THttpLibrary(TConnectionSharing sharing = TConnectionSharing::On);
    ~THttpLibrary();
    THttpLibrary(const THttpLibrary&) = delete;
    THttpLibrary& operator=(const THttpLibrary&) = delete;
};
