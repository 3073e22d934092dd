#include "platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/folder.h"
#include "platform/unique_fd_posix.h"

namespace {

template <typename TBase>
class TDescriptorBytes : public TBase {
  public:
    TDescriptorBytes(TUniqueFd fd, std::uint64_t size) : TBase(size), fd_(std::move(fd)) {}

  protected:
    int Fd() const { return fd_.Get(); }

  private:
    bool ReadInto(std::uint64_t offset, TBytes& bytes) const override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = pread(fd_.Get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    TUniqueFd fd_;
};

class THeldDescriptor : public TDescriptorBytes<THeldFile> {
  public:
    using TDescriptorBytes::TDescriptorBytes;

    bool IsNamed(const TFolder& folder, const std::string& name) const override {
        struct stat named {};
        struct stat held {};
        return ::fstatat(folder.Native().fd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                   0 &&
               ::fstat(Fd(), &held) == 0 && named.st_dev == held.st_dev &&
               named.st_ino == held.st_ino;
    }
};

// Non-blocking, so that a FIFO without a writer cannot hang the open; what it opened is then
// checked to be a regular file.
template <typename TBytesType>
TResultOf<std::unique_ptr<TBytesType>> OpenAt(int folder, const std::string& name,
                                              TLinkRule links) {
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == TLinkRule::Refuse ? O_NOFOLLOW : 0);
    TUniqueFd fd(::openat(folder, name.c_str(), flags));
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
        return FailedWithSystemError("open " + name);
    }
    if (!S_ISREG(info.st_mode)) {
        return TStepResult::Failed("open " + name, "not a regular file");
    }
    return std::make_unique<TBytesType>(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

// The file, or nothing: a reader that only needs to know whether it could read.
template <typename TBytesType>
std::unique_ptr<TBytesType> OrNothing(TResultOf<std::unique_ptr<TBytesType>> opened) {
    return opened.Ok() ? std::move(opened).Value() : nullptr;
}

}  // namespace

std::unique_ptr<TFileBytes> OpenFileBytes(const std::string& path, TLinkRule links) {
    return OrNothing(OpenAt<TDescriptorBytes<TFileBytes>>(AT_FDCWD, path, links));
}

std::unique_ptr<TFileBytes> OpenFileBytesIn(const TFolder& folder, const std::string& name) {
    return OrNothing(
        OpenAt<TDescriptorBytes<TFileBytes>>(folder.Native().fd.Get(), name, TLinkRule::Refuse));
}

TResultOf<std::unique_ptr<THeldFile>> HoldFileIn(const TFolder& folder, const std::string& name) {
    TResultOf<std::unique_ptr<THeldDescriptor>> held =
        OpenAt<THeldDescriptor>(folder.Native().fd.Get(), name, TLinkRule::Refuse);
    if (held.Failed()) {
        return held.Failure();
    }
    return std::unique_ptr<THeldFile>(std::move(held).Value());
}

bool CanHoldWhileWritten() {
    return true;
}
