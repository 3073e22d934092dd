#pragma once

// The requests of a run side by side: every hop of every request goes through one libcurl multi
// handle on the calling thread. Internal to the request layer.

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "transfer/request_run.h"

// A request that is removed from the driver before its end reads no further byte.
class TRequestDriver {
  public:
    // Called with the index a request started under, once it is over.
    using TOnEnded = std::function<void(std::size_t index, const TRequestRun* run)>;
    // Whether the request started under an index is to be stopped.
    using TPicks = std::function<bool(std::size_t index)>;

    // Without memory for the multi handle, every request fails to start.
    TRequestDriver();
    ~TRequestDriver();
    TRequestDriver(const TRequestDriver&) = delete;
    TRequestDriver& operator=(const TRequestDriver&) = delete;

    // False when the request cannot start: its result then says why.
    bool Start(std::size_t index, TRequestRun& run);

    std::size_t ActiveCount() const { return active_.size(); }

    // Moves every active request on; calls `onEnded(index, run)` for each that is over and
    // says how many were.
    std::size_t Step(const TOnEnded& onEnded);

    // Waits until a socket is ready or `milliseconds` have passed.
    void Wait(int milliseconds);

    // Stops every active request whose index `stops` picks.
    void StopWhere(const TPicks& stops);

    void Stop(const TRequestRun& run);

  private:
    // Removing a request in the middle closes its connection; it starts again on a new one.
    std::size_t AskOverdueAgain(const TOnEnded& onEnded);

    struct TActive {
        std::size_t index;
        TRequestRun* run;
    };
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
    std::map<CURL*, TActive> active_;
};
