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
TUniqueFd OpenRegularFile(int folder, const std::string& name, struct stat& info) {
    TUniqueFd file(folder < 0 ? ::open(name.c_str(), O_RDONLY | O_CLOEXEC)
                              : ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        file.Reset();
    }
    return file;
}

bool CopyOpenFile(int source, const struct stat& info, TOutputFile& copy) {
    // The copy keeps the source's permission bits.
    copy.SetPermissions(info.st_mode & 0777);
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t count = ReadSome(source, buffer.data(), buffer.size());
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return copy.Finish();
        }
        if (!copy.Write(buffer.data(), static_cast<std::size_t>(count))) {
            return false;
        }
    }
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    struct stat info {};
    const TUniqueFd source = OpenRegularFile(-1, from, info);
    TOutputFile copy;
    return source.Valid() && copy.Create(to) && CopyOpenFile(source.Get(), info, copy) &&
           copy.Commit();
}

bool CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy) {
    struct stat info {};
    const TUniqueFd source = OpenRegularFile(folder.Fd(), name, info);
    return source.Valid() && CopyOpenFile(source.Get(), info, copy);
}

bool SameContent(const TFolder& folder, const std::string& a, const std::string& b) {
    struct stat infoA {};
    struct stat infoB {};
    const TUniqueFd fileA = OpenRegularFile(folder.Fd(), a, infoA);
    const TUniqueFd fileB = OpenRegularFile(folder.Fd(), b, infoB);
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
