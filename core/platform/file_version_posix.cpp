// The installed version read by the project's own PE reader, through POSIX file access.

#include "platform/file_version_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pe_version_reader.h"
#include "platform/unique_fd_posix.h"

namespace {

// A regular file opened for reading, closed with its owner.
class TReadOnlyFile : public TFileBytes {
  public:
    explicit TReadOnlyFile(const std::string& path)
        // Non-blocking so that a FIFO put in the file's place cannot hang the open.
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat info {};
        if (fd_.Valid() && fstat(fd_.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<std::uint64_t>(info.st_size);
            regular_ = true;
        }
    }

    bool IsRegular() const { return regular_; }

    std::optional<TBytes> ReadAt(std::uint64_t offset, std::size_t length) const override {
        if (offset > size_ || length > size_ - offset) {
            return std::nullopt;
        }
        TBytes bytes(length);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got = pread(fd_.Get(), bytes.data() + done, length - done,
                                      static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return std::nullopt;
            }
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

  private:
    TUniqueFd fd_;
    std::uint64_t size_ = 0;
    bool regular_ = false;
};

}  // namespace

std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path) {
    const TReadOnlyFile file(path);
    if (!file.IsRegular()) {
        return std::nullopt;
    }
    return ReadPeVersionWords(file);
}
