/*
 * Streams HTTP bodies into side files, one alone or several in parallel. Each piece goes through a
 * gatherer that writes in large blocks, so when a request ends the tail of the body is still in
 * memory: the outcome is judged first, then the tail is flushed and the file finished. Only the
 * download to a path also commits its file; the others leave that to the caller. In a parallel
 * run, vectors with one entry per download hold the state that the callbacks refer to, and must
 * keep their size until the run is over.
 */
#include "download.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "output_file.h"

namespace {

// libcurl hands the body over in 16 KiB pieces; reporting each one to the window would cost
// more than the transfer. A piece here is what arrived within one repaint interval.
class TProgressThrottle {
  public:
    // Keeps a reference, so the callback must outlive the throttle.
    explicit TProgressThrottle(const TReceiveCallback& forward) : forward_(forward) {}

    void operator()(std::int64_t contentLength, std::int64_t readCount) {
        contentLength_ = contentLength;
        readCount_ = readCount;
        const auto now = Clock::now();
        // A count of zero and the full count pass at once, so the display starts empty and ends
        // full whatever the timing; between them at least 16 ms separate two reports.
        if (readCount == 0 || readCount == contentLength || now - lastReport_ >= kInterval) {
            Report(now);
        }
    }

    // The running total of the last piece, when it was not reported yet.
    void Finish() {
        // Both counters start at -1, so nothing is reported when no piece ever came.
        if (readCount_ != reported_) {
            Report(Clock::now());
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{16};

    void Report(Clock::time_point now) {
        lastReport_ = now;
        reported_ = readCount_;
        if (forward_) {
            forward_(contentLength_, readCount_);
        }
    }

    const TReceiveCallback& forward_;
    Clock::time_point lastReport_{};
    std::int64_t contentLength_ = -1;
    std::int64_t readCount_ = -1;
    std::int64_t reported_ = -1;
};

// libcurl's 16 KiB pieces cost the file system almost as much per write as per byte; gathered
// into larger writes the body reaches the file in half the time.
class TWriteGatherer {
  public:
    explicit TWriteGatherer(TOutputFile& file) : file_(file) { buffer_.reserve(kCapacity); }

    // Takes over or writes one piece, in order. With 250 KiB gathered, a piece of 16 KiB would
    // pass the 256 KiB capacity, so the buffer is written first and the piece starts the next one.
    bool Write(const char* data, std::size_t size) {
        if (buffer_.size() + size > kCapacity && !Flush()) {
            return false;
        }
        // A piece this large gains nothing from the buffer. Whatever was gathered has just been
        // flushed, so writing it directly keeps the order.
        if (size >= kCapacity) {
            failure_ = file_.Write(data, size);
            return failure_.Ok();
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    // Must run after the last piece, or the file lacks its end. With an empty buffer nothing is
    // written and the previous outcome is returned again, so an earlier failure isn't lost.
    bool Flush() {
        if (!buffer_.empty()) {
            failure_ = file_.Write(buffer_.data(), buffer_.size());
        }
        buffer_.clear();
        return failure_.Ok();
    }

    // Why the last write failed.
    const TStepResult& Failure() const { return failure_; }

  private:
    static constexpr std::size_t kCapacity = 256 * 1024;

    TOutputFile& file_;
    std::vector<char> buffer_;
    TStepResult failure_;
};

}  // namespace

// One of 200 bytes is 0.5 and gives 0, three of 200 are 1.5 and give 2. The count becomes a double
// before it is multiplied, so a large one can't overflow.
int ProgressPosition(std::int64_t contentLength, std::int64_t readCount) {
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(static_cast<double>(readCount) * 100.0 /
                                           static_cast<double>(contentLength)));
}

TStepResult FileAnswerFailure(const THttpResult& result) {
    if (result.Failed()) {
        return TStepResult::Failed("request", result.error);
    }
    if (result.status >= 400) {
        return TStepResult::Failed("HTTP status",
                                   std::to_string(result.status) + " " + result.statusText);
    }
    // When only the closing of the connection ends a body, a complete one can't be told from one
    // that was cut off.
    if (!result.framed) {
        return TStepResult::Failed("answer", "the body has neither a length nor chunked framing");
    }
    return {};
}

TStepResult DownloadInto(const std::string& url, TOutputFile& file,
                         const TReceiveCallback& onReceive, const THttpTimeouts& timeouts) {
    THttpRequest request;
    request.url = url;
    request.timeouts = timeouts;
    request.onReceive = onReceive;
    return DownloadInto(request, file);
}

TStepResult DownloadInto(const THttpRequest& callerRequest, TOutputFile& file) {
    // The throttle must refer to the caller's callback and not to the copy's: the copy's is
    // replaced below by one that calls the throttle, which would then call itself.
    TProgressThrottle progress(callerRequest.onReceive);
    THttpRequest request = callerRequest;
    request.onReceive = [&progress](std::int64_t length, std::int64_t count) {
        progress(length, count);
    };
    TWriteGatherer body(file);
    const THttpResult result = HttpGet(
        request, [&body](const char* data, std::size_t size) { return body.Write(data, size); });
    // Asked before the answer, so that a failed write is reported with the file's own reason.
    if (!body.Failure().Ok()) {
        return body.Failure();
    }
    if (TStepResult failure = FileAnswerFailure(result); !failure) {
        return failure;
    }
    progress.Finish();
    if (!body.Flush()) {
        return body.Failure();
    }
    return file.Finish();
}

namespace {

// A body of a known length fails when its answer announces another one, or as soon as more
// than that has arrived (`received` counts the piece at hand).
TStepResult LengthFault(std::int64_t expected, std::int64_t announced, std::int64_t received) {
    if (expected < 0) {
        return {};
    }
    if (announced >= 0 && announced != expected) {
        return TStepResult::Failed("length", "the answer announces " + std::to_string(announced) +
                                                 " bytes instead of " + std::to_string(expected));
    }
    if (received > expected) {
        return TStepResult::Failed("length",
                                   "more than " + std::to_string(expected) + " bytes arrived");
    }
    return {};
}

// The counterpart for the end of the body: while pieces still arrive, too few bytes are no fault
// yet.
TStepResult ShortBodyFault(std::int64_t expected, std::int64_t received) {
    if (expected >= 0 && received < expected) {
        return TStepResult::Failed("length", "the body ended after " + std::to_string(received) +
                                                 " of " + std::to_string(expected) + " bytes");
    }
    return {};
}

// What arrived of one file of a run.
struct TArrival {
    std::int64_t announced = -1;
    std::int64_t received = 0;
};

// The sums over every file of a run whose length was announced.
std::pair<std::int64_t, std::int64_t> Totals(const std::vector<TArrival>& arrivals) {
    std::int64_t announced = 0;
    std::int64_t received = 0;
    for (const TArrival& arrival : arrivals) {
        // A file without an announced length is left out of both sums; its bytes alone would push
        // the received total past the announced one.
        if (arrival.announced > 0) {
            announced += arrival.announced;
            received += arrival.received;
        }
    }
    return {announced, received};
}

}  // namespace

bool DownloadAll(std::vector<TFileDownload>& downloads, std::size_t maxParallel,
                 const TDownloadObserver& observer) {
    // Sized here once and for all: the callbacks below hold references to the elements, which
    // would dangle if a vector grew.
    std::vector<TArrival> arrivals(downloads.size());
    std::vector<TStepResult> lengthFaults(downloads.size());
    std::vector<std::unique_ptr<TWriteGatherer>> bodies;
    std::vector<THttpJob> jobs;
    bodies.reserve(downloads.size());
    jobs.reserve(downloads.size());
    for (std::size_t index = 0; index < downloads.size(); ++index) {
        TFileDownload& download = downloads[index];
        bodies.push_back(std::make_unique<TWriteGatherer>(*download.file));
        THttpJob job;
        job.request.url = download.url;
        TArrival& arrival = arrivals[index];
        job.request.onReceive = [&arrival](std::int64_t length, std::int64_t count) {
            arrival.announced = length;
            arrival.received = count;
        };
        TWriteGatherer& body = *bodies.back();
        TStepResult& lengthFault = lengthFaults[index];
        job.writeBody = [&body, &download, &arrival, &lengthFault](const char* data,
                                                                   std::size_t size) {
            // Checked before the piece is passed on, so neither the observer nor the file gets a
            // piece that goes past the expected length.
            lengthFault = LengthFault(download.expectedLength, arrival.announced,
                                      arrival.received + static_cast<std::int64_t>(size));
            if (!lengthFault) {
                return false;
            }
            if (download.observeBody) {
                download.observeBody(data, size);
            }
            return body.Write(data, size);
        };
        jobs.push_back(std::move(job));
    }
    // No sums can equal this pair, so the first report goes out even when both are zero; later
    // ones go out only when a sum has changed.
    std::pair<std::int64_t, std::int64_t> reported{-1, -1};
    const auto report = [&] {
        const auto totals = Totals(arrivals);
        if (observer.onProgress && totals != reported) {
            reported = totals;
            observer.onProgress(totals.first, totals.second);
        }
    };
    // Each file is on disk and checked as soon as it has arrived; the first failure stops all.
    const auto onEnded = [&](std::size_t index, const THttpResult& answer) {
        TFileDownload& download = downloads[index];
        TWriteGatherer& body = *bodies[index];
        download.result = body.Failure().Ok() ? FileAnswerFailure(answer) : body.Failure();
        // A failing status says more than the length of its error page.
        if (!lengthFaults[index] && answer.status < 400) {
            download.result = lengthFaults[index];
        } else if (download.result) {
            download.result = ShortBodyFault(download.expectedLength, arrivals[index].received);
        }
        // From here each step runs only while the result is still a success, so the first failure
        // is the one kept. The order matters: `check` may rely on a file that is flushed and
        // finished.
        if (download.result && !body.Flush()) {
            download.result = body.Failure();
        }
        if (download.result) {
            download.result = download.file->Finish();
        }
        if (download.result && download.check) {
            download.result = download.check();
        }
        // Reported here too, so the last bytes show even if no idle call follows.
        report();
        return download.result.Ok();
    };
    THttpRunOptions options;
    options.maxParallel = maxParallel;
    options.onEnded = onEnded;
    options.onIdle = [&] {
        report();
        if (observer.onIdle) {
            observer.onIdle();
        }
    };
    const std::vector<THttpResult> results = HttpGetAll(jobs, options);
    bool allDone = true;
    for (std::size_t index = 0; index < downloads.size(); ++index) {
        TFileDownload& download = downloads[index];
        if (results[index].cancelled) {
            download.cancelled = true;
            // An untouched result reads as success, so a cancelled download must be given a
            // failure before it is counted.
            download.result = TStepResult::Failed("request", "cancelled after another failure");
        }
        allDone = allDone && download.result.Ok();
    }
    // Also true for an empty list.
    return allDone;
}

TStepResult DownloadToFile(const std::string& url, const std::string& destPath,
                           const TReceiveCallback& onReceive, const THttpTimeouts& timeouts) {
    // Created before the request, so an impossible destination sends nothing.
    TOutputFile file;
    TStepResult result = file.Create(destPath);
    if (result) {
        result = DownloadInto(url, file, onReceive, timeouts);
    }
    // Renaming comes last, once the whole body is on disk; after a failure the file goes out of
    // scope uncommitted.
    return result ? file.Commit() : result;
}
