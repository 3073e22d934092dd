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
    const std::vector<TPatchJob>& jobs = *planned;
    std::uint64_t total = 0;
    for (const TPatchJob& job : jobs) {
        total += job.Work();
    }
    const unsigned mostAtOnce = std::clamp(std::thread::hardware_concurrency(), 1u, kMostAtOnce);

    std::mutex mutex;
    std::condition_variable finished;
    std::deque<TJobOutcome> outcomes;  // guarded by `mutex`
    std::atomic<bool> stop{false};
    std::vector<std::atomic<std::uint64_t>> done(jobs.size());
    std::vector<std::thread> threads(jobs.size());
    std::vector<std::optional<TMadePatch>> made(jobs.size());
    std::optional<TStepResult> failure;

    TProgressLine line(progress, "patches", static_cast<std::int64_t>(total));
    std::size_t next = 0;
    std::size_t running = 0;
    std::uint64_t inWork = 0;
    while (next < jobs.size() || running > 0) {
        // Nothing new starts once a patch has failed; those running are waited for.
        while (!failure && next < jobs.size() && running < mostAtOnce &&
               (running == 0 || inWork + jobs[next].FilesBytes() <= kFilesInWorkBytes)) {
            const std::size_t index = next++;
            ++running;
            inWork += jobs[index].FilesBytes();
            threads[index] = std::thread([&, index] {
                TJobOutcome outcome{index, RunJob(jobs[index], done[index], stop)};
                const std::lock_guard lock(mutex);
                outcomes.push_back(std::move(outcome));
                finished.notify_one();
            });
        }
        if (running == 0) {
            break;
        }
        std::deque<TJobOutcome> ready;
        {
            std::unique_lock lock(mutex);
            finished.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return !outcomes.empty(); });
            ready.swap(outcomes);
        }
        for (TJobOutcome& outcome : ready) {
            threads[outcome.index].join();
            --running;
            const TPatchJob& job = jobs[outcome.index];
            inWork -= job.FilesBytes();
            done[outcome.index] = job.Work();
            if (failure) {
                continue;
            }
            if (TStepResult taken = TakeOutcome(job, outcome, keep, run, made[outcome.index]);
                taken.Failed()) {
                failure = std::move(taken);
            }
            stop = failure.has_value();
        }
        line.Update(static_cast<std::int64_t>(SumOf(done)));
    }
    if (failure) {
        return *failure;
    }
    for (std::optional<TMadePatch>& patch : made) {
        if (patch) {
            run.patches.push_back(std::move(*patch));
        }
    }
    return run;
}
