#include "patches.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "input_file.h"
#include "patch/patch.h"
#include "platform/interrupt.h"
#include "progress.h"
#include "trust/signature.h"

namespace {

// Each patch holds both files whole while it is made, plus zstd's tables: at most this many
// bytes of files in work at once (one patch runs whatever its size), and no more patches at
// once than this.
constexpr std::uint64_t kFilesInWorkBytes = std::uint64_t{768} << 20;
constexpr unsigned kMostAtOnce = 4;

struct TPatchJob {
    const TPatchTarget* target = nullptr;
    TEarlierFile earlier;
    std::string fromHash;
    std::uint64_t earlierSize = 0;

    std::uint64_t FilesBytes() const { return earlierSize + target->file.size; }
    // What the moving line counts of it: both files read, then the new one compressed.
    std::uint64_t Work() const { return FilesBytes() + target->file.size; }
};

// What a job's thread leaves for the main one.
struct TJobOutcome {
    std::size_t index = 0;
    TResultOf<std::string> patch = TStepResult::Failed("make patch", "not made");
};

std::string MiB(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

// The file at `path` whole, in a buffer of its size: grown piece by piece it would hold up to
// twice that while it is copied to a larger one.
// `done` follows the bytes read, from `doneBefore` on.
TResultOf<std::string> ReadWhole(const std::string& path, std::uint64_t size,
                                 std::atomic<std::uint64_t>& done, std::uint64_t doneBefore) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    TStepResult read = ReadInPieces(path, [&](const char* data, std::size_t length) {
        if (bytes.size() + length > size) {
            return TStepResult::Failed("read", "it grew while it was read");
        }
        bytes.append(data, length);
        done = doneBefore + bytes.size();
        return TInterruptWatch::Requested() ? TStepResult::Failed("stopped", "interrupted")
                                            : TStepResult();
    });
    if (read.Failed()) {
        return TStepResult::Failed(read.Step(), path + ": " + read.Reason());
    }
    return bytes;
}

// Reads both files and makes the patch; `done` follows its progress.
TResultOf<std::string> RunJob(const TPatchJob& job, std::atomic<std::uint64_t>& done,
                              const std::atomic<bool>& stop) {
    // Reading a large pair takes as long as making its patch, so the line counts it too.
    const TResultOf<std::string> earlier = ReadWhole(job.earlier.path, job.earlierSize, done, 0);
    if (earlier.Failed()) {
        return earlier.Failure();
    }
    const TResultOf<std::string> target =
        ReadWhole(job.target->source, job.target->file.size, done, job.earlierSize);
    if (target.Failed()) {
        return target.Failure();
    }
    // The patch must make the very bytes the release lists, not a file changed since.
    TSha256 hash;
    hash.Add(target->data(), target->size());
    if (target->size() != job.target->file.size || hash.FinishHex() != job.target->file.hash) {
        return TStepResult::Failed("read",
                                   job.target->source + ": it changed while the release read it");
    }
    return MakePatch(*earlier, *target, kPatchLevel, [&](std::uint64_t compressed) {
        done = job.FilesBytes() + compressed;
        return !stop && !TInterruptWatch::Requested();
    });
}

// The jobs for `targets`: one for each distinct earlier version of a target that differs from
// it and fits the window; what is left out goes to `run`.
TResultOf<std::vector<TPatchJob>> PlanJobs(const std::vector<TPatchTarget>& targets,
                                           const std::vector<TEarlierFile>& earlier,
                                           TPatchRun& run) {
    std::vector<TPatchJob> jobs;
    for (const TPatchTarget& target : targets) {
        std::set<std::string> seen;
        bool warned = false;
        for (const TEarlierFile& file : earlier) {
            if (file.name != target.name) {
                continue;
            }
            if (!FitsPatchWindow(target.file.size)) {
                if (!warned) {
                    run.warnings.push_back("no patches of " + target.name + ": its " +
                                           MiB(target.file.size) +
                                           " are more than a patch's window");
                    warned = true;
                }
                continue;
            }
            const TResultOf<std::uint64_t> size = InputFileSize(file.path);
            if (size.Failed()) {
                return TStepResult::Failed("read", file.path + ": " + size.Failure().Reason());
            }
            if (!FitsPatchWindow(*size)) {
                run.warnings.push_back("no patch of " + target.name + " from " + file.path +
                                       ": its " + MiB(*size) + " are more than a patch's window");
                continue;
            }
            const TResultOf<std::string> hash = Sha256OfInputFile(file.path);
            if (hash.Failed()) {
                return TStepResult::Failed("read", file.path + ": " + hash.Failure().Reason());
            }
            if (*hash == target.file.hash) {
                run.notes.push_back("no patch of " + target.name + " from " + file.path +
                                    ": the same file as the new one");
                continue;
            }
            if (!seen.insert(*hash).second) {
                continue;
            }
            jobs.push_back({&target, file, *hash, *size});
        }
    }
    return jobs;
}

// What one finished job gives the run: its patch kept in `made`, a note that it gains nothing,
// or the failure that ends the run.
TStepResult TakeOutcome(const TPatchJob& job, TJobOutcome& outcome, const TKeepPatch& keep,
                        TPatchRun& run, std::optional<TMadePatch>& made) {
    if (outcome.patch.Failed()) {
        const TStepResult& why = outcome.patch.Failure();
        return why.Step() == "stopped"
                   ? why
                   : TStepResult::Failed(why.Step(), "the patch of " + job.target->name + " from " +
                                                         job.earlier.path + ": " + why.Reason());
    }
    if (outcome.patch->size() >= job.target->file.size) {
        run.notes.push_back("no patch of " + job.target->name + " from " + job.earlier.path +
                            ": it would be " + std::to_string(outcome.patch->size()) +
                            " bytes, no smaller than the file");
        return {};
    }
    TMadePatch patch{{job.target->name, job.fromHash, outcome.patch->size(), job.target->file},
                     job.earlier.path};
    if (TStepResult kept = keep(patch, *outcome.patch); kept.Failed()) {
        return kept;
    }
    made = std::move(patch);
    return {};
}

std::uint64_t SumOf(const std::vector<std::atomic<std::uint64_t>>& parts) {
    std::uint64_t sum = 0;
    for (const std::atomic<std::uint64_t>& part : parts) {
        sum += part;
    }
    return sum;
}

// The jobs of one run on their own threads: at most a few at once and within the bytes of files
// in work, their outcomes taken on the calling thread as they end.
class TPatchMaking {
  public:
    TPatchMaking(const std::vector<TPatchJob>& jobs, const TKeepPatch& keep, TPatchRun& run,
                 std::ostream* progress)
        : jobs_(jobs),
          keep_(keep),
          run_(run),
          mostAtOnce_(std::clamp(std::thread::hardware_concurrency(), 1u, kMostAtOnce)),
          done_(jobs.size()),
          threads_(jobs.size()),
          made_(jobs.size()),
          line_(progress, "patches", static_cast<std::int64_t>(TotalWork(jobs))) {}
    TPatchMaking(const TPatchMaking&) = delete;
    TPatchMaking& operator=(const TPatchMaking&) = delete;

    // Every job run and its outcome taken; the patches made go to the run in the jobs' order.
    TStepResult Run() {
        while (next_ < jobs_.size() || running_ > 0) {
            StartWhatFits();
            if (running_ == 0) {
                break;
            }
            for (TJobOutcome& outcome : WaitForOutcomes()) {
                Take(outcome);
            }
            line_.Update(static_cast<std::int64_t>(SumOf(done_)));
        }
        if (failure_) {
            return *failure_;
        }
        for (std::optional<TMadePatch>& patch : made_) {
            if (patch) {
                run_.patches.push_back(std::move(*patch));
            }
        }
        return {};
    }

  private:
    static std::uint64_t TotalWork(const std::vector<TPatchJob>& jobs) {
        std::uint64_t total = 0;
        for (const TPatchJob& job : jobs) {
            total += job.Work();
        }
        return total;
    }

    // Nothing new starts once a patch has failed; those running are waited for.
    void StartWhatFits() {
        while (!failure_ && next_ < jobs_.size() && running_ < mostAtOnce_ &&
               (running_ == 0 || inWork_ + jobs_[next_].FilesBytes() <= kFilesInWorkBytes)) {
            const std::size_t index = next_++;
            ++running_;
            inWork_ += jobs_[index].FilesBytes();
            threads_[index] = std::thread([this, index] {
                TJobOutcome outcome{index, RunJob(jobs_[index], done_[index], stop_)};
                const std::lock_guard lock(mutex_);
                outcomes_.push_back(std::move(outcome));
                finished_.notify_one();
            });
        }
    }

    std::deque<TJobOutcome> WaitForOutcomes() {
        std::deque<TJobOutcome> ready;
        std::unique_lock lock(mutex_);
        finished_.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return !outcomes_.empty(); });
        ready.swap(outcomes_);
        return ready;
    }

    void Take(TJobOutcome& outcome) {
        threads_[outcome.index].join();
        --running_;
        const TPatchJob& job = jobs_[outcome.index];
        inWork_ -= job.FilesBytes();
        done_[outcome.index] = job.Work();
        if (failure_) {
            return;
        }
        if (TStepResult taken = TakeOutcome(job, outcome, keep_, run_, made_[outcome.index]);
            taken.Failed()) {
            failure_ = std::move(taken);
        }
        stop_ = failure_.has_value();
    }

    const std::vector<TPatchJob>& jobs_;
    const TKeepPatch& keep_;
    TPatchRun& run_;
    const unsigned mostAtOnce_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<TJobOutcome> outcomes_;  // guarded by `mutex_`
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<std::uint64_t>> done_;
    std::vector<std::thread> threads_;
    std::vector<std::optional<TMadePatch>> made_;
    std::optional<TStepResult> failure_;
    TProgressLine line_;
    std::size_t next_ = 0;
    std::size_t running_ = 0;
    std::uint64_t inWork_ = 0;
};

}  // namespace

std::string PatchFileName(const std::string& name, const std::string& fromHash) {
    return name + "." + fromHash + ".zst";
}

TResultOf<TPatchRun> MakePatches(const std::vector<TPatchTarget>& targets,
                                 const std::vector<TEarlierFile>& earlier, const TKeepPatch& keep,
                                 std::ostream* progress) {
    TPatchRun run;
    TResultOf<std::vector<TPatchJob>> planned = PlanJobs(targets, earlier, run);
    if (planned.Failed()) {
        return planned.Failure();
    }
    if (TStepResult made = TPatchMaking(*planned, keep, run, progress).Run(); made.Failed()) {
        return made;
    }
    return run;
}
