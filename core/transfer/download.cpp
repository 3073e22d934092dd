#include "transfer/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "files/output_file.h"

namespace {

// The step of a download that ended because another one failed.
constexpr const char* kCancelledStep = "cancelled";

// libcurl hands the body over in 16 KiB pieces; reporting each one to the window would cost
// more than the transfer. A piece here is what arrived within one repaint interval.
class TProgressThrottle {
  public:
    explicit TProgressThrottle(const TReceiveCallback& forward) : forward_(forward) {}

    void operator()(std::int64_t contentLength, std::int64_t readCount) {
        contentLength_ = contentLength;
        readCount_ = readCount;
        const auto now = Clock::now();
        if (readCount == 0 || readCount == contentLength || now - lastReport_ >= kInterval) {
            Report(now);
        }
    }

    // The running total of the last piece, when it was not reported yet.
    void Finish() {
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
// into larger writes the body reaches the file in half the time. The buffer is taken at the
// first byte and given back at the end, so only running transfers hold one.
class TWriteGatherer {
  public:
    explicit TWriteGatherer(TOutputFile& file) : file_(file) {}

    // Each block once written goes to `onWritten`, which may keep its buffer.
    void HandWrittenTo(std::function<void(std::vector<char>&)> onWritten) {
        onWritten_ = std::move(onWritten);
    }

    bool Write(const char* data, std::size_t size) {
        if (buffer_.size() + size > kCapacity && !Flush()) {
            return false;
        }
        if (size >= kCapacity) {
            failure_ = file_.Write(data, size);
            if (failure_.Ok() && onWritten_) {
                std::vector<char> block(data, data + size);
                onWritten_(block);
            }
            return failure_.Ok();
        }
        if (buffer_.capacity() < kCapacity) {
            buffer_.reserve(kCapacity);
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    bool Flush() {
        if (!buffer_.empty()) {
            failure_ = file_.Write(buffer_.data(), buffer_.size());
            if (failure_.Ok() && onWritten_) {
                onWritten_(buffer_);
            }
        }
        buffer_.clear();
        return failure_.Ok();
    }

    // Drops what is gathered and not yet written.
    void Discard() { buffer_.clear(); }

    void Release() { std::vector<char>().swap(buffer_); }

    // Why the last write failed.
    const TStepResult& Failure() const { return failure_; }

  private:
    static constexpr std::size_t kCapacity = 256 * 1024;

    TOutputFile& file_;
    std::vector<char> buffer_;
    TStepResult failure_;
    std::function<void(std::vector<char>&)> onWritten_;
};

// One file's transfer across its tries: what its side file holds, what the server said the
// whole file is, and whether the next try may ask for the rest only.
class TFileTransfer {
  public:
    TFileTransfer(TFileDownload& download, const TTransferRetries& retries,
                  std::function<void()> onProgress)
        : download_(download),
          retries_(retries),
          onProgress_(std::move(onProgress)),
          body_(*download.file) {
        if (download.observeWritten) {
            body_.HandWrittenTo(download.observeWritten);
        }
    }

    // The whole file's announced length, or -1; what has arrived, never less than before.
    std::int64_t Announced() const { return total_ > 0 ? total_ : -1; }
    std::int64_t Shown() const { return shown_; }

    TStepResult OnHead(const THttpAnswerHead& head) {
        startAfresh_ = false;
        succeeded_ = head.status >= 200 && head.status < 300;
        if (!succeeded_) {
            return {};  // judged as the answer's failure once it has ended
        }
        // The updater asks for no coding: compressed bytes are not the file, whatever their
        // length says.
        if (!head.contentCoding.empty()) {
            return TStepResult::Failed(
                "answer", "the body comes with the content coding \"" + head.contentCoding + "\"");
        }
        // An answer that can never be whole by count is not worth asking again.
        partWay_ = head.framed;
        if (head.status == 206) {
            if (TStepResult continues = Continues(head); continues.Failed()) {
                return continues;
            }
            total_ = head.rangeTotal;
            resumed_ = true;
        } else {
            if (held_ > 0) {
                if (TStepResult emptied = Restart(); emptied.Failed()) {
                    return emptied;
                }
            }
            total_ = head.contentLength;
            validatorIsTag_ = !head.etag.empty();
            validator_ = validatorIsTag_ ? head.etag : head.lastModified;
        }
        const std::int64_t expected = download_.expectedLength;
        if (expected >= 0 && total_ >= 0 && total_ != expected) {
            return TStepResult::Failed("answer", "the answer announces " + std::to_string(total_) +
                                                     " bytes where " + std::to_string(expected) +
                                                     " are expected");
        }
        onProgress_();
        return {};
    }

    bool Write(const char* data, std::size_t size) {
        // The body of a failing answer (an error page, a redirect without a target) is no part
        // of the file.
        if (!succeeded_) {
            return true;
        }
        const std::int64_t expected = download_.expectedLength;
        if (expected >= 0 && static_cast<std::uint64_t>(expected - held_) < size) {
            own_ = TStepResult::Failed(
                "answer", "the body passes the expected " + std::to_string(expected) + " bytes");
            return false;
        }
        if (download_.consumeBody) {
            if (TStepResult taken = download_.consumeBody(data, size); taken.Failed()) {
                own_ = std::move(taken);
                return false;
            }
        } else if (!body_.Write(data, size)) {
            own_ = body_.Failure();
            return false;
        }
        held_ += static_cast<std::int64_t>(size);
        shown_ = std::max(shown_, held_);
        onProgress_();
        return true;
    }

    // After each try: another one, or this download's result.
    THttpNext AfterEnd(const THttpResult& answer) {
        rangeAsked_ = false;
        if (tries_ < retries_.pauses.size() && own_.Ok()) {
            if (startAfresh_) {
                ++tries_;
                if (TStepResult emptied = Restart(); emptied.Failed()) {
                    return Finish(emptied);
                }
                return THttpNext::Again(std::chrono::milliseconds(0), {});
            }
            if (answer.CutByNetwork() && partWay_) {
                return AskAgain(retries_.pauses[tries_++]);
            }
        }
        return Finish(own_.Ok() ? FileAnswerFailure(answer) : own_);
    }

  private:
    // A 206 goes on only where the side file ends, up to the end of the same whole file, and
    // only as the very version the held bytes are of: a server or cache that ignores If-Range
    // after the file was replaced sends the new file's part with the new validator.
    TStepResult Continues(const THttpAnswerHead& head) {
        if (!rangeAsked_) {
            return TStepResult::Failed("answer", "a part of the file came for the whole file");
        }
        const bool continues = head.rangeFirst == held_ && head.rangeTotal >= 0 &&
                               head.rangeLast == head.rangeTotal - 1 &&
                               (total_ < 0 || head.rangeTotal == total_);
        if (!continues) {
            startAfresh_ = true;
            return TStepResult::Failed("answer", "the part sent does not continue the file");
        }
        if (!validator_.empty() &&
            (validatorIsTag_ ? head.etag : head.lastModified) != validator_) {
            startAfresh_ = true;
            return TStepResult::Failed("answer", "the part sent is of another version of the file");
        }
        return {};
    }

    THttpNext AskAgain(std::chrono::milliseconds pause) {
        // Without the server's validator or the caller's hash, the bytes held may belong to
        // another version of the file than the rest would.
        const bool vouched = !validator_.empty() || download_.verifiedByHash;
        if (held_ == 0 || !vouched) {
            if (TStepResult emptied = Restart(); emptied.Failed()) {
                return Finish(emptied);
            }
            return THttpNext::Again(pause, {});
        }
        std::vector<std::string> headers{"Range: bytes=" + std::to_string(held_) + "-"};
        if (!validator_.empty()) {
            headers.push_back("If-Range: " + validator_);
        }
        rangeAsked_ = true;
        return THttpNext::Again(pause, std::move(headers));
    }

    TStepResult Restart() {
        body_.Discard();
        held_ = 0;
        if (download_.restartBody) {
            download_.restartBody();
        }
        return download_.file->Truncate();
    }

    THttpNext Finish(TStepResult result) {
        if (result.Ok() && total_ >= 0 && held_ != total_) {
            result =
                TStepResult::Failed("answer", "the file has " + std::to_string(held_) + " of its " +
                                                  std::to_string(total_) + " bytes");
        }
        const std::int64_t expected = download_.expectedLength;
        if (result.Ok() && expected >= 0 && held_ != expected) {
            result = TStepResult::Failed("answer", "the body ended after " + std::to_string(held_) +
                                                       " of the expected " +
                                                       std::to_string(expected) + " bytes");
        }
        if (result.Ok() && !body_.Flush()) {
            result = body_.Failure();
        }
        body_.Release();
        if (result.Ok() && download_.check) {
            result = download_.check();
            // A part that only looked like the rest of the file: once more, from its first byte.
            if (result.Failed() && resumed_ && !fetchedWholeAfterResume_) {
                fetchedWholeAfterResume_ = true;
                resumed_ = false;
                if (TStepResult emptied = Restart(); emptied.Failed()) {
                    result = std::move(emptied);
                } else {
                    return THttpNext::Again(std::chrono::milliseconds(0), {});
                }
            }
        }
        download_.result = result;
        if (partWay_) {
            onProgress_();
        }
        return result.Ok() || !download_.failureCancelsOthers ? THttpNext::Done()
                                                              : THttpNext::CancelAll();
    }

    TFileDownload& download_;
    const TTransferRetries& retries_;
    std::function<void()> onProgress_;
    TWriteGatherer body_;
    std::int64_t held_ = 0;    // bytes of the body in the side file (or gathered for it)
    std::int64_t total_ = -1;  // the whole file's length as the server announced it
    std::int64_t shown_ = 0;
    std::string validator_;  // the ETag or Last-Modified of the answer the held bytes are of
    bool validatorIsTag_ = false;
    bool resumed_ = false;  // the body in the side file was put together from more than one answer
    bool fetchedWholeAfterResume_ = false;
    bool partWay_ = false;  // a framed successful answer's head arrived: the transfer was under way
    bool rangeAsked_ = false;
    bool startAfresh_ = false;  // the part sent does not continue the file
    bool succeeded_ = false;    // the last answer's status is a success
    std::size_t tries_ = 0;
    TStepResult own_;  // a failure of this side: a write, or a body past its expected length
};

// Runs every transfer; `onProgress(index)` whenever one's figures may have moved.
void RunTransfers(THttpLibrary& http, std::vector<TFileDownload>& downloads,
                  const THttpRequest& base, std::size_t maxParallel,
                  const TTransferRetries& retries,
                  const std::function<void(std::size_t)>& onProgress,
                  const std::function<void()>& onIdle,
                  std::vector<std::unique_ptr<TFileTransfer>>& transfers) {
    std::vector<THttpJob> jobs;
    transfers.clear();
    transfers.reserve(downloads.size());
    jobs.reserve(downloads.size());
    for (std::size_t index = 0; index < downloads.size(); ++index) {
        transfers.push_back(std::make_unique<TFileTransfer>(
            downloads[index], retries, [&onProgress, index] { onProgress(index); }));
        TFileTransfer& transfer = *transfers.back();
        THttpJob job;
        job.request = base;
        job.request.url = downloads[index].url;
        job.request.onReceive = nullptr;
        job.request.onHead = [&transfer](const THttpAnswerHead& head) {
            return transfer.OnHead(head);
        };
        job.writeBody = [&transfer](const char* data, std::size_t size) {
            return transfer.Write(data, size);
        };
        jobs.push_back(std::move(job));
    }
    THttpRunOptions options;
    options.maxParallel = maxParallel;
    options.onEnded = [&transfers](std::size_t index, const THttpResult& answer) {
        return transfers[index]->AfterEnd(answer);
    };
    options.onIdle = onIdle;
    const std::vector<THttpResult> results = HttpGetAll(http, jobs, options);
    for (std::size_t index = 0; index < downloads.size(); ++index) {
        if (results[index].Cancelled()) {
            downloads[index].result = TStepResult::Failed(kCancelledStep, "after another failure");
        }
    }
}

}  // namespace

int ProgressPosition(std::int64_t contentLength, std::int64_t readCount) {
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(static_cast<double>(readCount) * 100.0 /
                                           static_cast<double>(contentLength)));
}

TStepResult FileAnswerFailure(const THttpResult& result) {
    if (result.Failed()) {
        return result.Failure();
    }
    // A 304, a redirect without a target or any other answer outside 2xx carries no file.
    if (result.status < 200 || result.status >= 300) {
        return TStepResult::Failed("HTTP status",
                                   std::to_string(result.status) + " " + result.statusText);
    }
    if (!result.Whole()) {
        return result.WhyNotWhole();
    }
    return {};
}

TStepResult DownloadInto(THttpLibrary& http, const std::string& url, TOutputFile& file,
                         const TReceiveCallback& onReceive, const THttpTimeouts& timeouts,
                         const TTransferRetries& retries) {
    THttpRequest request = RequestOf(http, url);
    request.timeouts = timeouts;
    request.onReceive = onReceive;
    return DownloadInto(http, request, file, retries);
}

TStepResult DownloadInto(THttpLibrary& http, const THttpRequest& request, TOutputFile& file,
                         const TTransferRetries& retries) {
    TProgressThrottle progress(request.onReceive);
    std::vector<TFileDownload> downloads(1);
    downloads[0].url = request.url;
    downloads[0].file = &file;
    std::vector<std::unique_ptr<TFileTransfer>> transfers;
    const auto onProgress = [&](std::size_t) {
        progress(transfers[0]->Announced(), transfers[0]->Shown());
    };
    RunTransfers(http, downloads, request, 1, retries, onProgress, nullptr, transfers);
    if (downloads[0].result.Failed()) {
        return downloads[0].result;
    }
    progress.Finish();
    return file.Finish();
}

bool IsCancelledDownload(const TStepResult& result) {
    return result.Step() == kCancelledStep;
}

TStepResult DownloadAll(THttpLibrary& http, std::vector<TFileDownload>& downloads,
                        std::size_t maxParallel, const TDownloadObserver& observer,
                        const TTransferRetries& retries) {
    std::vector<std::unique_ptr<TFileTransfer>> transfers;
    std::pair<std::int64_t, std::int64_t> reported{-1, -1};
    const auto report = [&] {
        std::int64_t announced = 0;
        std::int64_t received = 0;
        for (const auto& transfer : transfers) {
            if (transfer->Announced() > 0) {
                announced += transfer->Announced();
                received += transfer->Shown();
            }
        }
        if (observer.onProgress && std::make_pair(announced, received) != reported) {
            reported = {announced, received};
            observer.onProgress(announced, received);
        }
    };
    // Within one repaint interval the figures are summed once.
    const auto onIdle = [&] {
        report();
        if (observer.onIdle) {
            observer.onIdle();
        }
    };
    RunTransfers(
        http, downloads, RequestOf(http, ""), maxParallel, retries, [](std::size_t) {}, onIdle,
        transfers);
    report();
    const TStepResult* cancelled = nullptr;
    for (const TFileDownload& download : downloads) {
        if (download.result.Failed() && !IsCancelledDownload(download.result)) {
            return download.result;
        }
        if (download.result.Failed() && cancelled == nullptr) {
            cancelled = &download.result;
        }
    }
    return cancelled == nullptr ? TStepResult() : *cancelled;
}

TStepResult FlushAll(const std::vector<TOutputFile*>& files) {
    // A flush mostly waits for the disk; a few at once let it order the writes of all.
    constexpr std::size_t kAtOnce = 8;
    std::vector<TStepResult> results(files.size());
    std::atomic<std::size_t> next{0};
    const auto flushSome = [&] {
        for (std::size_t index = next++; index < files.size(); index = next++) {
            results[index] = files[index]->Finish();
        }
    };
    std::vector<std::thread> threads;
    // This thread flushes too.
    for (std::size_t count = 1; count < std::min(kAtOnce, files.size()); ++count) {
        threads.emplace_back(flushSome);
    }
    flushSome();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const TStepResult& result : results) {
        if (result.Failed()) {
            return result;
        }
    }
    return {};
}

TStepResult DownloadToFile(THttpLibrary& http, const std::string& url, const std::string& destPath,
                           const TReceiveCallback& onReceive, const THttpTimeouts& timeouts,
                           const TTransferRetries& retries) {
    // Created before the request, so an impossible destination sends nothing.
    TOutputFile file;
    TStepResult result = file.Create(destPath);
    if (result.Ok()) {
        result = DownloadInto(http, url, file, onReceive, timeouts, retries);
    }
    return result.Ok() ? file.Commit() : result;
}
