// The copy goes to a side file in the destination's folder and is renamed over the
// destination only once it is complete and on disk, so a failed copy changes nothing there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "file_ops.h"
#include "platform/unique_fd_posix.h"

namespace {

// Removes the side file unless the copy was renamed into place.
class TSideFile {
  public:
    explicit TSideFile(std::string path) : path_(std::move(path)) {}
    ~TSideFile() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    TSideFile(const TSideFile&) = delete;
    TSideFile& operator=(const TSideFile&) = delete;

    const std::string& Path() const { return path_; }
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool CopyContents(int from, int to) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t count = read(from, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(count))) {
            return false;
        }
    }
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    TUniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceInfo {};
    if (source.Get() < 0 || fstat(source.Get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        return false;
    }

    std::string pattern = to + ".XXXXXX";
    TUniqueFd copy(mkostemp(pattern.data(), O_CLOEXEC));
    if (copy.Get() < 0) {
        return false;
    }
    TSideFile sideFile(pattern);
    // The copy keeps the source's permission bits; where the file system has none to set
    // (a FAT stick), the content is what matters and the copy goes on.
    (void)fchmod(copy.Get(), sourceInfo.st_mode & 0777);

    if (!CopyContents(source.Get(), copy.Get()) || fsync(copy.Get()) != 0 || !copy.Close()) {
        return false;
    }
    if (rename(sideFile.Path().c_str(), to.c_str()) != 0) {
        return false;
    }
    sideFile.Keep();
    return true;
}
