/*
 * Writes a file through the descriptor held in fd_: Create opens it, Write appends, then Finish
 * flushes and closes it, or Abandon closes it without flushing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "output_file.h"

TOutputFile::~TOutputFile() = default;

bool TOutputFile::Create(const std::string& path) {
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd_.Valid();
}

bool TOutputFile::Write(const char* data, std::size_t size) {
    if (!fd_.Valid()) {
        return false;
    }
    // One write may take only part of the block, so the loop moves on by what was taken.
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
    }
    return true;
}

bool TOutputFile::Finish() {
    if (!fd_.Valid()) {
        return false;
    }
    const bool flushed = ::fsync(fd_.Get()) == 0;
    // Close comes first in the test, so the descriptor is closed even when fsync failed.
    return fd_.Close() && flushed;
}

void TOutputFile::Abandon() {
    fd_.Reset();
}
