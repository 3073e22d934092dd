#pragma once

// What the request layer keeps for the life of one THttpLibrary: libcurl's shared caches, the
// hosts known to speak HTTP/2, the connections asked to be made ready. Internal to the request
// layer.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "build_settings.h"
#include "platform/system_proxy.h"
#include "step_result.h"
#include "transfer/http_request.h"

using TCurlShare = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;
using TClock = std::chrono::steady_clock;

// The connections PrepareConnections asked for: the next run of requests makes them ready.
struct TWarmUp {
    std::string url;
    std::size_t count = 0;
};

// Connect and TLS handshake of a fresh connection, on the first try.
constexpr long kFirstConnectDeadlineMs = 10000;

// A request that cannot be set up: libcurl could not make one of its objects, which happens only
// without memory.
TStepResult SetupFailure(const std::string& what);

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
