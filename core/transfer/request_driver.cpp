/*
 * Runs many requests at once on one libcurl multi handle, all on the calling thread. Start puts a
 * run's handle into the multi handle and into active_; Step moves the transfers on, starts the
 * next hop of a run that needs one and reports ended runs through onEnded. The runs belong to the
 * caller and must stay alive while active, so a run is taken out by ending, Stop or StopWhere
 * before it is destroyed.
 */
#include "transfer/request_driver.h"

#include <chrono>
#include <vector>

#include "system/event_log.h"
#include "transfer/http_library_state.h"

namespace {

// Idle connections the shared pool keeps: the files' six and some to spare.
constexpr long kPoolSize = 16;

}  // namespace

TRequestDriver::TRequestDriver() : multi_(curl_multi_init(), &curl_multi_cleanup) {
    if (multi_) {
        // By default the pool keeps four connections per request still in the run, and so
        // closes those made ready as the run's last requests end.
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kPoolSize);
    }
}

TRequestDriver::~TRequestDriver() {
    // The handles belong to the runs and must leave the multi handle before multi_ cleans it up,
    // which happens after this body.
    for (const auto& [handle, run] : active_) {
        curl_multi_remove_handle(multi_.get(), handle);
    }
}

// False means the run is not active and holds its failure. Start does not call onEnded itself:
// reporting the end is left to the caller.
bool TRequestDriver::Start(std::size_t index, TRequestRun& run) {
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

std::size_t TRequestDriver::Step(const TOnEnded& onEnded) {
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
        // The handle and code are read out first because removing the handle makes the message
        // invalid.
        const CURLcode code = message->data.result;
        const auto found = active_.find(handle);
        if (found == active_.end()) {
            continue;
        }
        const TActive active = found->second;
        curl_multi_remove_handle(multi_.get(), handle);
        active_.erase(found);
        // A run with another hop to make goes straight back in under the same index and is not
        // counted as ended, unless that start fails.
        if (active.run->ConcludeHop(code) == TRequestRun::THopOutcome::RequestOver ||
            !Start(active.index, *active.run)) {
            ++ended;
            // The run is out of active_ by now, so the callback may destroy it, as the one in
            // DrivePreparedConnections does.
            onEnded(active.index, active.run);
        }
    }
    return ended + AskOverdueAgain(onEnded);
}

void TRequestDriver::Wait(int milliseconds) {
    if (multi_) {
        // Returns early when a transfer has something to do; with no transfers it still waits the
        // full time, so a loop around it does not spin.
        curl_multi_poll(multi_.get(), nullptr, 0, milliseconds, nullptr);
    }
}

void TRequestDriver::StopWhere(const TPicks& stops) {
    for (auto active = active_.begin(); active != active_.end();) {
        // Picks by index, so all requests started under one shared index stop together. Neither
        // this nor Stop calls onEnded.
        if (stops(active->second.index)) {
            curl_multi_remove_handle(multi_.get(), active->first);
            active = active_.erase(active);
        } else {
            ++active;
        }
    }
}

void TRequestDriver::Stop(const TRequestRun& run) {
    // A run that is not active is left alone, so stopping one that has already ended does nothing.
    if (active_.erase(run.Handle()) > 0) {
        curl_multi_remove_handle(multi_.get(), run.Handle());
    }
}

std::size_t TRequestDriver::AskOverdueAgain(const TOnEnded& onEnded) {
    std::size_t ended = 0;
    const auto now = TClock::now();
    std::vector<TActive> overdue;
    // The overdue runs are gathered first because removing and restarting them changes active_,
    // which would upset this loop.
    for (const auto& [handle, active] : active_) {
        if (active.run->AnswerOverdue(now)) {
            overdue.push_back(active);
        }
    }
    for (const TActive& active : overdue) {
        // Removing the handle gives up the unanswered transfer; Start then adds it again as a new
        // one under the same index.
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
