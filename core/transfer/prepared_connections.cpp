/*
 * Plans and tends the HEAD requests that open connections ahead of the real ones.
 * PrepareConnections only records an address and a count; TakeWarmUps, given a run's jobs, uses up
 * that record and builds the requests still needed. Between runs, DrivePreparedConnections moves
 * them on through the driver kept in TPreparing and StopPreparingConnections ends them; both leave
 * them alone while runUnderWay is set.
 */
#include "transfer/prepared_connections.h"

#include <algorithm>
#include <string>
#include <utility>

#include "transfer/url_rules.h"

THttpLibrary::TState::TState(TUpdateSettings settings)
    : settings(std::move(settings)), preparing(std::make_unique<TPreparing>()) {}

// Defined here because destroying `preparing` needs the full TPreparing, which this file's header
// defines.
THttpLibrary::TState::~TState() = default;

void ForgetMakingReady(TPreparing& preparing, const TRequestRun* run) {
    std::erase_if(preparing.makingReady,
                  [run](const TMakingReady& ready) { return ready.run.get() == run; });
}

std::size_t FromEarlierRuns(const TPreparing& preparing) {
    return static_cast<std::size_t>(
        std::count_if(preparing.makingReady.begin(), preparing.makingReady.end(),
                      [](const TMakingReady& ready) { return ready.fromEarlierRun; }));
}

void StopMakingReady(TPreparing& preparing) {
    for (const TMakingReady& ready : preparing.makingReady) {
        // The driver keeps a plain pointer to the run, so it must let go of each one before
        // clear() destroys them.
        preparing.driver->Stop(*ready.run);
    }
    preparing.makingReady.clear();
}

std::vector<std::unique_ptr<TRequestRun>> TakeWarmUps(THttpLibrary::TState& library,
                                                      const std::vector<THttpJob>& jobs,
                                                      bool checkReused) {
    // Taking the record out makes it serve one run: the next call finds an empty one unless
    // PrepareConnections was called again.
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
        // With six wanted, two jobs for this host leave four HEAD requests, and six or more jobs
        // leave none. Testing count first keeps the unsigned value from wrapping below zero.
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

void StopPreparingConnections(THttpLibrary& http) {
    TPreparing& preparing = *http.State().preparing;
    if (!preparing.runUnderWay) {
        StopMakingReady(preparing);
    }
}

bool DrivePreparedConnections(THttpLibrary& http) {
    TPreparing& preparing = *http.State().preparing;
    // The driver is null until the first run, so the test for entries also guards the call through
    // it.
    if (!preparing.runUnderWay && !preparing.makingReady.empty()) {
        preparing.driver->Step([&preparing](std::size_t, const TRequestRun* run) {
            ForgetMakingReady(preparing, run);
        });
    }
    return !preparing.makingReady.empty();
}

void PrepareConnections(THttpLibrary& http, const std::string& url, std::size_t count) {
    THttpLibrary::TState& library = http.State();
    library.warmUp = library.share && IsHttps(url) ? TWarmUp{url, count} : TWarmUp{};
}
