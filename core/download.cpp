#include "download.h"

#include <chrono>
#include <cmath>
#include <vector>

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

// libcurl's 16 KiB pieces cost the file system almost as much per write as per byte; gathered
// into larger writes the body reaches the file in half the time.
class TWriteGatherer {
  public:
    explicit TWriteGatherer(TOutputFile& file) : file_(file) { buffer_.reserve(kCapacity); }

    bool Write(const char* data, std::size_t size) {
        if (buffer_.size() + size > kCapacity && !Flush()) {
            return false;
        }
        if (size >= kCapacity) {
            return file_.Write(data, size);
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    bool Flush() {
        const bool written = buffer_.empty() || file_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return written;
    }

  private:
    static constexpr std::size_t kCapacity = 256 * 1024;

    TOutputFile& file_;
    std::vector<char> buffer_;
};

}  // namespace

int ProgressPosition(std::int64_t contentLength, std::int64_t readCount) {
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(static_cast<double>(readCount) * 100.0 /
                                           static_cast<double>(contentLength)));
}

bool DownloadInto(const std::string& url, TOutputFile& file, const TReceiveCallback& onReceive,
                  const THttpTimeouts& timeouts) {
    TProgressThrottle progress(onReceive);
    THttpRequest request;
    request.url = url;
    request.timeouts = timeouts;
    request.onReceive = [&progress](std::int64_t length, std::int64_t count) {
        progress(length, count);
    };
    TWriteGatherer body(file);
    const THttpResult result = HttpGet(
        request, [&body](const char* data, std::size_t size) { return body.Write(data, size); });
    if (result.Failed() || result.status >= 400) {
        return false;
    }
    progress.Finish();
    return body.Flush() && file.Finish();
}

bool DownloadToFile(const std::string& url, const std::string& destPath,
                    const TReceiveCallback& onReceive, const THttpTimeouts& timeouts) {
    // Created before the request, so an impossible destination sends nothing.
    TOutputFile file;
    return file.Create(destPath) && DownloadInto(url, file, onReceive, timeouts) && file.Commit();
}
