#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "output_file.h"

namespace {

// While the body still arrives, every few MiB written are handed to the disk, so the flush at
// the end waits for the last step only instead of the whole file.
constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;

void StartWriteback([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t from,
                    [[maybe_unused]] std::int64_t to) {
#ifdef __linux__
    // Only a hint: Finish's fsync still tells whether the data reached the disk.
    ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

TOutputFile::~TOutputFile() = default;

bool TOutputFile::Create(const std::string& path) {
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    written_ = 0;
    writebackStart_ = 0;
    return fd_.Valid();
}

bool TOutputFile::Write(const char* data, std::size_t size) {
    if (!fd_.Valid()) {
        return false;
    }
    while (size > 0) {
        const ssize_t written = ::write(fd_.Get(), data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        written_ += written;
    }
    if (written_ - writebackStart_ >= kWritebackStep) {
        StartWriteback(fd_.Get(), writebackStart_, written_);
        writebackStart_ = written_;
    }
    return true;
}

bool TOutputFile::Finish() {
    if (!fd_.Valid()) {
        return false;
    }
    const bool flushed = ::fsync(fd_.Get()) == 0;
    return fd_.Close() && flushed;
}

void TOutputFile::Abandon() {
    fd_.Reset();
}
