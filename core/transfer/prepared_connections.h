#pragma once

// The connections made ready ahead of a run: the HEAD requests PrepareConnections asks for, which
// go on while the user reads a question and into the next run. Internal to the request layer.

#include <cstddef>
#include <memory>
#include <vector>

#include "transfer/http_library_state.h"
#include "transfer/request_driver.h"
#include "transfer/request_run.h"

// The index under which a request that makes a connection ready runs.
constexpr std::size_t kMakingReady = static_cast<std::size_t>(-1);

// A HEAD request making a connection ready. It may outlive the run that started it: it goes
// on while the user reads the question (DrivePreparedConnections) and in the next run.
struct TMakingReady {
    std::unique_ptr<TRequestRun> run;
    // Started by an earlier run: the run under way waits for its connection rather than
    // open one more beside it.
    bool fromEarlierRun = false;
};

// The requests making connections ready stay on the library's multi handle between runs.
struct THttpLibrary::TState::TPreparing {
    // Made by the first run, after libcurl's global set-up.
    std::unique_ptr<TRequestDriver> driver;
    std::vector<TMakingReady> makingReady;
    bool runUnderWay = false;
};

using TPreparing = THttpLibrary::TState::TPreparing;

void ForgetMakingReady(TPreparing& preparing, const TRequestRun* run);

// How many of the requests making connections ready an earlier run started.
std::size_t FromEarlierRuns(const TPreparing& preparing);

// Every request making a connection ready stopped and gone; the pool keeps those made.
void StopMakingReady(TPreparing& preparing);

// The HEAD requests that make ready the connections PrepareConnections asked for, less those
// the run's own requests open to the same host; none where one HTTP/2 connection carries all.
std::vector<std::unique_ptr<TRequestRun>> TakeWarmUps(THttpLibrary::TState& library,
                                                      const std::vector<THttpJob>& jobs,
                                                      bool checkReused);
