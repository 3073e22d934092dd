#include "transfer/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "transfer/http_library_state.h"
#include "transfer/prepared_connections.h"
#include "transfer/request_driver.h"
#include "transfer/request_run.h"

namespace {

// After a pause this long, a reused connection may be one the network dropped unseen.
constexpr auto kQuietPause = std::chrono::seconds(1);
constexpr auto kIdleInterval = std::chrono::milliseconds(16);
constexpr auto kLongestWait = std::chrono::milliseconds(100);

// A request that is to be made anew once its pause is over.
struct TWaitingRequest {
    std::size_t index;
    TClock::time_point due;
};

// Marks a run under way for its whole life, however it ends.
class TRunUnderWay {
  public:
    explicit TRunUnderWay(TPreparing& preparing) : preparing_(preparing) {
        preparing_.runUnderWay = true;
    }
    ~TRunUnderWay() { preparing_.runUnderWay = false; }
    TRunUnderWay(const TRunUnderWay&) = delete;
    TRunUnderWay& operator=(const TRunUnderWay&) = delete;

  private:
    TPreparing& preparing_;
};

// A multi handle keeps the trusted certificates it read: a run that takes nothing over reads
// them anew on a handle of its own, as a change of the trust store counts at once.
TRequestDriver& DriverForRun(TPreparing& preparing) {
    if (preparing.makingReady.empty()) {
        preparing.driver = std::make_unique<TRequestDriver>();
    }
    return *preparing.driver;
}

// One run of HttpGetAll: its requests at most `maxParallel` at a time, their next tries, and the
// requests making connections ready beside them.
class TRunOfRequests {
  public:
    TRunOfRequests(THttpLibrary::TState& library, const std::vector<THttpJob>& jobs,
                   const THttpRunOptions& options);
    TRunOfRequests(const TRunOfRequests&) = delete;
    TRunOfRequests& operator=(const TRunOfRequests&) = delete;

    std::vector<THttpResult> Run();

  private:
    bool GoesOn() const;
    void StartDueRetries(TClock::time_point now);
    void FillFreeSlots();
    void StartWarmUpsOnce();
    std::size_t EndFailedStarts();
    void CallIdleWhenDue();
    void WaitForWork(TClock::time_point now);
    void StopWhatIsLeft();
    void Start(std::size_t index);
    void OnEnded(std::size_t index, const TRequestRun* run);
    std::size_t OwnRunning() const;
    std::size_t Slots() const;

    THttpLibrary::TState& library_;
    const std::vector<THttpJob>& jobs_;
    const THttpRunOptions& options_;
    const bool checkReused_;
    TPreparing& preparing_;
    TRequestDriver& driver_;
    const TRunUnderWay underWay_;
    const std::size_t parallel_;
    const TRequestDriver::TOnEnded onEnded_;
    std::vector<std::unique_ptr<TRequestRun>> runs_;
    std::vector<THttpResult> results_;
    std::vector<bool> over_;
    std::vector<TWaitingRequest> waiting_;
    std::vector<std::vector<std::string>> againHeaders_;
    // They run beside the run's own requests, outside its limit, and may outlive it.
    std::vector<std::unique_ptr<TRequestRun>> warmUps_;
    bool warmUpsStarted_ = false;
    // Those that could not even start end once the starts of this round are made.
    std::vector<std::size_t> failedToStart_;
    std::size_t next_ = 0;
    bool cancelled_ = false;
    TClock::time_point lastIdle_;
};

TRunOfRequests::TRunOfRequests(THttpLibrary::TState& library, const std::vector<THttpJob>& jobs,
                               const THttpRunOptions& options)
    : library_(library),
      jobs_(jobs),
      options_(options),
      checkReused_(library.lastRunEnd && TClock::now() - *library.lastRunEnd >= kQuietPause),
      preparing_(*library.preparing),
      driver_(DriverForRun(preparing_)),
      underWay_(preparing_),
      parallel_(std::max<std::size_t>(1, options.maxParallel)),
      onEnded_([this](std::size_t index, const TRequestRun* run) { OnEnded(index, run); }),
      runs_(jobs.size()),
      results_(jobs.size()),
      over_(jobs.size(), false),
      againHeaders_(jobs.size()) {
    for (TMakingReady& ready : preparing_.makingReady) {
        ready.fromEarlierRun = true;
    }
    warmUps_ = TakeWarmUps(library_, jobs_, checkReused_);
    lastIdle_ = TClock::now();
}

std::vector<THttpResult> TRunOfRequests::Run() {
    while (GoesOn()) {
        const auto now = TClock::now();
        StartDueRetries(now);
        FillFreeSlots();
        StartWarmUpsOnce();
        std::size_t ended = EndFailedStarts();
        ended += driver_.Step(onEnded_);
        CallIdleWhenDue();
        // A slot that came free is filled at once, not after the next wait.
        if (!cancelled_ && ended == 0) {
            WaitForWork(now);
        }
    }
    StopWhatIsLeft();
    library_.lastRunEnd = TClock::now();
    return std::move(results_);
}

bool TRunOfRequests::GoesOn() const {
    return !cancelled_ && (next_ < jobs_.size() || OwnRunning() > 0 || !waiting_.empty());
}

void TRunOfRequests::StartDueRetries(TClock::time_point now) {
    for (auto due = waiting_.begin(); due != waiting_.end();) {
        if (due->due <= now) {
            Start(due->index);
            due = waiting_.erase(due);
        } else {
            ++due;
        }
    }
}

// A request waiting for its next try keeps its slot.
void TRunOfRequests::FillFreeSlots() {
    while (next_ < jobs_.size() && OwnRunning() + waiting_.size() < Slots()) {
        Start(next_);
        ++next_;
    }
}

// After the run's own first requests, which take the idle connections there are.
void TRunOfRequests::StartWarmUpsOnce() {
    if (warmUpsStarted_) {
        return;
    }
    warmUpsStarted_ = true;
    for (std::unique_ptr<TRequestRun>& warmUp : warmUps_) {
        if (driver_.Start(kMakingReady, *warmUp)) {
            preparing_.makingReady.push_back({std::move(warmUp), false});
        }
    }
}

std::size_t TRunOfRequests::EndFailedStarts() {
    const std::vector<std::size_t> failed = std::exchange(failedToStart_, {});
    for (const std::size_t index : failed) {
        OnEnded(index, runs_[index].get());
    }
    return failed.size();
}

void TRunOfRequests::CallIdleWhenDue() {
    if (options_.onIdle && TClock::now() - lastIdle_ >= kIdleInterval) {
        lastIdle_ = TClock::now();
        options_.onIdle();
    }
}

void TRunOfRequests::WaitForWork(TClock::time_point now) {
    auto wait = options_.onIdle ? std::chrono::milliseconds(kIdleInterval) : kLongestWait;
    for (const TWaitingRequest& request : waiting_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.due - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    driver_.Wait(static_cast<int>(wait.count()));
}

// Those this run began making ready go on while the user reads what it brought; an earlier
// run's that are still not ready are not worth waiting for.
void TRunOfRequests::StopWhatIsLeft() {
    driver_.StopWhere([](std::size_t index) { return index != kMakingReady; });
    for (const TMakingReady& ready : preparing_.makingReady) {
        if (ready.fromEarlierRun) {
            driver_.Stop(*ready.run);
        }
    }
    std::erase_if(preparing_.makingReady,
                  [](const TMakingReady& ready) { return ready.fromEarlierRun; });
    if (cancelled_) {
        for (std::size_t index = 0; index < jobs_.size(); ++index) {
            if (!over_[index]) {
                results_[index] = THttpResult::CancelledRequest();
            }
        }
    }
}

void TRunOfRequests::Start(std::size_t index) {
    THttpRequest request = jobs_[index].request;
    request.headers.insert(request.headers.end(), againHeaders_[index].begin(),
                           againHeaders_[index].end());
    runs_[index] = std::make_unique<TRequestRun>(library_, std::move(request),
                                                 jobs_[index].writeBody, checkReused_);
    if (!driver_.Start(index, *runs_[index])) {
        failedToStart_.push_back(index);
    }
}

void TRunOfRequests::OnEnded(std::size_t index, const TRequestRun* run) {
    if (index == kMakingReady) {
        ForgetMakingReady(preparing_, run);
        return;
    }
    results_[index] = runs_[index]->Result();
    const THttpNext after =
        options_.onEnded ? options_.onEnded(index, results_[index]) : THttpNext::Done();
    if (after.kind == THttpNext::TKind::Again) {
        againHeaders_[index] = after.headers;
        waiting_.push_back({index, TClock::now() + after.pause});
        return;
    }
    over_[index] = true;
    cancelled_ = cancelled_ || after.kind == THttpNext::TKind::CancelAll;
}

std::size_t TRunOfRequests::OwnRunning() const {
    return driver_.ActiveCount() - preparing_.makingReady.size();
}

// A connection an earlier run began making ready takes a slot until it is ready, then carries
// the next request; one request always runs.
std::size_t TRunOfRequests::Slots() const {
    return parallel_ - std::min(FromEarlierRuns(preparing_), parallel_ - 1);
}

TResultOf<TCurlShare> MakeShare() {
    TCurlShare share(curl_share_init(), &curl_share_cleanup);
    if (!share) {
        return SetupFailure("curl_share_init");
    }
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return SetupFailure("curl_share_setopt");
        }
    }
    return share;
}

}  // namespace

THttpRequest RequestOf(const THttpLibrary& http, std::string url) {
    THttpRequest request;
    request.url = std::move(url);
    request.caFile = http.Settings().caFile;
    return request;
}

std::vector<THttpResult> HttpGetAll(THttpLibrary& http, const std::vector<THttpJob>& jobs,
                                    const THttpRunOptions& options) {
    return TRunOfRequests(http.State(), jobs, options).Run();
}

THttpResult HttpGet(THttpLibrary& http, const THttpRequest& request, const TBodyWriter& writeBody) {
    const std::vector<THttpJob> jobs{THttpJob{request, writeBody}};
    return HttpGetAll(http, jobs, THttpRunOptions{}).front();
}

THttpLibrary::THttpLibrary(TUpdateSettings settings)
    : state_(std::make_unique<TState>(std::move(settings))) {
    // libcurl counts its global set-ups, so libraries of tests and tools may live side by side.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        state_->setupFailure = SetupFailure("curl_global_init");
        return;
    }
    state_->globalInit = true;
    TResultOf<TCurlShare> share = MakeShare();
    if (!share.Ok()) {
        state_->setupFailure = share.Failure();
        return;
    }
    state_->share = std::move(share).Value();
}

const TUpdateSettings& THttpLibrary::Settings() const {
    return state_->settings;
}

THttpLibrary::~THttpLibrary() {
    // Closes the cached connections once every easy handle is gone.
    StopMakingReady(*state_->preparing);
    state_->preparing->driver.reset();
    state_->share.reset();
    if (state_->globalInit) {
        curl_global_cleanup();
    }
}
