// Copies go to a side file in the destination's folder and are renamed over the destination
// only once they are complete and on disk, so a failed copy changes nothing there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "files/output_file.h"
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

// A regular file of `folder` opened for reading. O_NONBLOCK: a FIFO put in the file's place
// would otherwise hold the open until a writer comes; what is not a regular file is refused
// right after the open.
TUniqueFd OpenRegularFile(int folder, const std::string& name, TLinkRule links, struct stat& info,
                          TStepResult& failure) {
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == TLinkRule::Refuse ? O_NOFOLLOW : 0);
    TUniqueFd file(::openat(folder, name.c_str(), flags));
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
            written.Failed()) {
            return written;
        }
    }
}

}  // namespace

TStepResult CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy,
                     TLinkRule links) {
    struct stat info {};
    TStepResult result;
    const TUniqueFd source = OpenRegularFile(folder.Native().fd.Get(), name, links, info, result);
    return source.Valid() ? CopyOpenFile(source.Get(), info, copy) : result;
}
