// Copies go to a side file in the destination's folder and are renamed over the destination
// only once they are complete and on disk, so a failed copy changes nothing there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_ops.h"
#include "output_file.h"
#include "platform/unique_fd_posix.h"

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Reads up to `size` bytes; 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, data, size);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

// Fills `buffer` as far as the file goes; false on a read error.
bool ReadFull(int fd, std::vector<char>& buffer, std::size_t& filled) {
    filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ReadSome(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

// A regular file opened for reading; `folder` < 0 opens `name` as a path, links followed.
// O_NONBLOCK: a FIFO put in the file's place would otherwise hold the open until a writer
// comes; what is not a regular file is refused right after the open.
TUniqueFd OpenRegularFile(int folder, const std::string& name, struct stat& info,
                          TStepResult& failure) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    TUniqueFd file(folder < 0 ? ::open(name.c_str(), kFlags)
                              : ::openat(folder, name.c_str(), kFlags | O_NOFOLLOW));
    if (!file.Valid()) {
        failure = FailedWithSystemError("open " + name);
    } else if (::fstat(file.Get(), &info) != 0) {
        failure = FailedWithSystemError("inspect " + name);
        file.Reset();
    } else if (!S_ISREG(info.st_mode)) {
        failure = TStepResult::Failed("open " + name, "not a regular file");
        file.Reset();
    }
    return file;
}

TStepResult CopyOpenFile(int source, const struct stat& info, TOutputFile& copy) {
    // The copy keeps the source's permission bits.
    copy.SetPermissions(info.st_mode & 0777);
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t count = ReadSome(source, buffer.data(), buffer.size());
        if (count < 0) {
            return FailedWithSystemError("read");
        }
        if (count == 0) {
            return copy.Finish();
        }
        if (TStepResult written = copy.Write(buffer.data(), static_cast<std::size_t>(count));
            !written) {
            return written;
        }
    }
}

}  // namespace

TStepResult CopyFileReplacing(const std::string& from, const std::string& to) {
    struct stat info {};
    TStepResult result;
    const TUniqueFd source = OpenRegularFile(-1, from, info, result);
    TOutputFile copy;
    if (!source.Valid() || !(result = copy.Create(to)) ||
        !(result = CopyOpenFile(source.Get(), info, copy))) {
        return result;
    }
    return copy.Commit();
}

TStepResult CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy) {
    struct stat info {};
    TStepResult result;
    const TUniqueFd source = OpenRegularFile(folder.Native().fd.Get(), name, info, result);
    return source.Valid() ? CopyOpenFile(source.Get(), info, copy) : result;
}

bool SameContent(const TFolder& folder, const std::string& a, const std::string& b) {
    struct stat infoA {};
    struct stat infoB {};
    TStepResult unreadable;  // an unreadable file simply differs
    const TUniqueFd fileA = OpenRegularFile(folder.Native().fd.Get(), a, infoA, unreadable);
    const TUniqueFd fileB = OpenRegularFile(folder.Native().fd.Get(), b, infoB, unreadable);
    if (!fileA.Valid() || !fileB.Valid() || infoA.st_size != infoB.st_size) {
        return false;
    }
    std::vector<char> bufferA(kCopyBuffer);
    std::vector<char> bufferB(kCopyBuffer);
    for (;;) {
        std::size_t filledA = 0;
        std::size_t filledB = 0;
        if (!ReadFull(fileA.Get(), bufferA, filledA) || !ReadFull(fileB.Get(), bufferB, filledB) ||
            filledA != filledB || std::memcmp(bufferA.data(), bufferB.data(), filledA) != 0) {
            return false;
        }
        if (filledA < bufferA.size()) {
            return true;
        }
    }
}
