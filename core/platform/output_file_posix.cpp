#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

bool TOutputFile::CreateSideFile() {
    fd_.Reset(::openat(folder_->Fd(), sideName_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    written_ = 0;
    writebackStart_ = 0;
    finished_ = false;
    // The lock tells a cleanup in another process that this side file is still being written.
    if (fd_.Valid()) {
        ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
    }
    return fd_.Valid();
}

void TOutputFile::CloseSideFile() {
    fd_.Reset();
}

void TOutputFile::SetPermissions(unsigned mode) {
    // Where the file system has no permission bits (a FAT stick), the content is what matters.
    if (fd_.Valid()) {
        (void)::fchmod(fd_.Get(), static_cast<mode_t>(mode & 07777));
    }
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
    finished_ = fd_.Close() && flushed;
    return finished_;
}
