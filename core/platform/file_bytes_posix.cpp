#include "platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <string>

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
            // pread may return less than asked: with 10 bytes wanted at offset 100 and 4 read, the
            // next round asks for 6 at 104.
            const ssize_t got = pread(fd_.Get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file has shrunk since it was opened; retrying would loop forever.
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    TUniqueFd fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A hold by name: nothing keeps others from writing the file, so it never vouches for it.
class THeldDescriptor : public TDescriptorBytes<THeldFile> {
  public:
    using TDescriptorBytes::TDescriptorBytes;

    int Descriptor() const { return Fd(); }

    bool IsNamed(const TFolder& folder, const std::string& name) const override {
        struct stat named {};
        struct stat held {};
        return ::fstatat(folder.Native().fd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                   0 &&
               ::fstat(Fd(), &held) == 0 && SameFile(named, held);
    }
    // Held beside its writer, the file has grown since it was opened.
    void EndOfOwnWrites() override {
        if (struct stat info{}; ::fstat(Fd(), &info) == 0) {
            SetSize(static_cast<std::uint64_t>(info.st_size));
        }
    }
    THeldSince Since() override { return THeldSince::Unwatched; }
};

#ifdef __linux__

// File systems whose every write goes through this kernel, so that a watch sees it: not a
// network or FUSE file system, whose other writers the kernel never hears of, nor an overlay,
// whose layers can be written beside it.
bool WatchSeesEveryWriter(const struct statfs& system) {
    switch (static_cast<unsigned long>(system.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // F2FS
        case 0x2FC12FC1:  // ZFS
        case 0xCA451A4E:  // bcachefs
        case 0x3153464A:  // JFS
        case 0x52654973:  // ReiserFS
        case 0x4D44:      // FAT
        case 0x2011BAB0:  // exFAT
        case 0x7366746E:  // NTFS (the kernel's own driver)
            return true;
        default:
            return false;
    }
}

bool WatchSeesEveryWriter(int fd) {
    struct statfs system {};
    return ::fstatfs(fd, &system) == 0 && WatchSeesEveryWriter(system);
}

// Every open of the file (any process, any mode) and every write to it, as the kernel reports
// them to a watch on its inode. Watching begins right after the writer created the file and
// the hold opened it, so any open seen is someone else's; its writer's own writes end at
// EndOfOwnWrites and its one close comes at its rename. A lost watch, a full queue or a file
// system with writers beyond this kernel vouches for nothing.
class TFileWatch {
  public:
    explicit TFileWatch(int fd) : notify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The descriptor's own link resolves to the very inode held, never to a name.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        lost_ = !WatchSeesEveryWriter(fd) || !notify_.Valid() ||
                ::inotify_add_watch(notify_.Get(), path.c_str(),
                                    IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF) < 0;
    }

    void EndOfOwnWrites() {
        Drain();
        ownWritesEnded_ = true;
    }

    THeldSince Since() {
        Drain();
        const THeldSince since = touched_ ? THeldSince::Touched
                                 : lost_  ? THeldSince::Unwatched
                                          : THeldSince::Untouched;
        touched_ = false;
        return since;
    }

  private:
    void Drain() {
        alignas(struct inotify_event) char buffer[4096];
        while (!lost_) {
            const ssize_t got = ::read(notify_.Get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got == 0 || errno != EAGAIN) {
                    lost_ = true;
                    touched_ = true;
                }
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                Note(event->mask);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    // A watch lost on the way may have missed anything: that counts as a touch, once.
    void Note(std::uint32_t mask) {
        if ((mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
            lost_ = true;
            touched_ = true;
        }
        if ((mask & IN_CLOSE_WRITE) != 0) {
            ++writerCloses_;
        }
        if ((mask & IN_OPEN) != 0 || ((mask & IN_MODIFY) != 0 && ownWritesEnded_) ||
            writerCloses_ > 1) {
            touched_ = true;
        }
    }

    TUniqueFd notify_;
    bool lost_ = false;
    bool touched_ = false;
    bool ownWritesEnded_ = false;
    int writerCloses_ = 0;
};

class TWatchedDescriptor : public THeldDescriptor {
  public:
    TWatchedDescriptor(TUniqueFd fd, std::uint64_t size)
        : THeldDescriptor(std::move(fd), size), watch_(Fd()) {}

    void EndOfOwnWrites() override {
        watch_.EndOfOwnWrites();
        THeldDescriptor::EndOfOwnWrites();
    }
    THeldSince Since() override { return watch_.Since(); }

  private:
    TFileWatch watch_;
};

#else

// Without a watch the held file is Unwatched.
using TWatchedDescriptor = THeldDescriptor;

#endif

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

#ifdef __linux__
bool HeldFilesWatchedAt(const std::string& path) {
    struct statfs system {};
    return ::statfs(path.c_str(), &system) == 0 && WatchSeesEveryWriter(system);
}
#endif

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

std::unique_ptr<THeldFile> HoldWrittenFileIn(const TFolder& folder, const std::string& name,
                                             const TNativeFile& writer) {
    // No hold beside the writer is no failure: the build is then held by its name later.
    std::unique_ptr<TWatchedDescriptor> held =
        OrNothing(OpenAt<TWatchedDescriptor>(folder.Native().fd.Get(), name, TLinkRule::Refuse));
    struct stat written {};
    struct stat read {};
    if (!held || !writer.fd.Valid() || ::fstat(writer.fd.Get(), &written) != 0 ||
        ::fstat(held->Descriptor(), &read) != 0 || !SameFile(written, read)) {
        return nullptr;
    }
    return held;
}
