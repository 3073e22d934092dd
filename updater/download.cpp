#include "download.h"

#include <chrono>
#include <cmath>

#include "file_ops.h"
#include "output_file.h"

namespace {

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

// Removes what a download left at its destination unless the download succeeded, however it
// ends: a partial body, an error page, or an empty file when the client could not be created.
class TPartialFileGuard {
  public:
    explicit TPartialFileGuard(const std::string& path) : path_(path) {}
    ~TPartialFileGuard() {
        if (!kept_) {
            DeleteFileAt(path_);
        }
    }
    TPartialFileGuard(const TPartialFileGuard&) = delete;
    TPartialFileGuard& operator=(const TPartialFileGuard&) = delete;

    void Keep() { kept_ = true; }

  private:
    const std::string& path_;
    bool kept_ = false;
};

}  // namespace

int ProgressPosition(std::int64_t contentLength, std::int64_t readCount) {
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(static_cast<double>(readCount) * 100.0 /
                                           static_cast<double>(contentLength)));
}

bool DownloadToFile(const std::string& url, const std::string& destPath,
                    const TReceiveCallback& onReceive, const THttpTimeouts& timeouts) {
    DeleteFileAt(destPath);

    // Created before the request, so an impossible destination sends nothing.
    TPartialFileGuard partial(destPath);
    TOutputFile file;
    if (!file.Create(destPath)) {
        return false;
    }

    TProgressThrottle progress(onReceive);
    THttpRequest request;
    request.url = url;
    request.timeouts = timeouts;
    request.onReceive = [&progress](std::int64_t length, std::int64_t count) {
        progress(length, count);
    };
    const THttpResult result = HttpGet(
        request, [&file](const char* data, std::size_t size) { return file.Write(data, size); });

    if (result.Failed() || result.status >= 400) {
        file.Abandon();
        return false;
    }
    progress.Finish();
    if (!file.Finish()) {
        return false;
    }
    partial.Keep();
    return true;
}
