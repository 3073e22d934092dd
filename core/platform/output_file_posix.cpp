#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "files/file_events.h"
#include "files/output_file.h"

namespace {

std::optional<TFileIdentity> IdentityOf(const struct stat& info) {
    return TFileIdentity{info.st_dev, info.st_ino};
}

std::optional<TFileIdentity> IdentityOfNamed(int folder, const std::string& name) {
    struct stat named {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 ? IdentityOf(named)
                                                                             : std::nullopt;
}

// The file this object wrote or linked: the one open as its descriptor, or, once that is let go,
// the one it was.
std::optional<TFileIdentity> IdentityOfOwn(const TNativeFile& native) {
    struct stat held {};
    if (!native.fd.Valid()) {
        return native.identity;
    }
    return ::fstat(native.fd.Get(), &held) == 0 ? IdentityOf(held) : std::nullopt;
}

// The name `name` of `folder` is the file this object wrote or linked.
bool NameLeadsTo(int folder, const std::string& name, const TNativeFile& native) {
    const std::optional<TFileIdentity> own = IdentityOfOwn(native);
    return own && IdentityOfNamed(folder, name) == own;
}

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

TStepResult TOutputFile::CreateSideFile() {
    native_.identity.reset();
    native_.written = 0;
    native_.writebackStart = 0;
    finished_ = false;
    native_.fd.Reset(::openat(folder_->Native().fd.Get(), sideName_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!native_.fd.Valid()) {
        return FailedWithSystemError("create side file");
    }
    // The lock tells a cleanup in another process that this side file is still being written;
    // it lasts until the side file is renamed or removed.
    ::flock(native_.fd.Get(), LOCK_EX | LOCK_NB);
    return {};
}

TStepResult TOutputFile::LinkSideFile(const std::string& existing) {
    native_.identity.reset();
    const int folder = folder_->Native().fd.Get();
    if (::linkat(folder, existing.c_str(), folder, sideName_.c_str(), 0) != 0) {
        return FailedWithSystemError("link side file");
    }
    // Held and locked like any side file, so no cleanup elsewhere takes it for a leftover.
    native_.fd.Reset(
        ::openat(folder, sideName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!native_.fd.Valid()) {
        const TStepResult failed = FailedWithSystemError("open linked side file");
        ::unlinkat(folder, sideName_.c_str(), 0);
        return failed;
    }
    ::flock(native_.fd.Get(), LOCK_EX | LOCK_NB);
    return {};
}

void TOutputFile::RemoveSideFile() {
    folder_->Remove(sideName_);
}

void TOutputFile::CloseSideFile() {
    native_.fd.Reset();
    native_.identity.reset();
}

void TOutputFile::SetPermissions(unsigned mode) {
    // Where the file system has no permission bits (a FAT stick), the content is what matters.
    if (native_.fd.Valid()) {
        (void)::fchmod(native_.fd.Get(), static_cast<mode_t>(mode & 07777));
    }
}

TStepResult TOutputFile::Write(const char* data, std::size_t size) {
    if (!native_.fd.Valid() || finished_) {
        return TStepResult::Failed("write", "the side file is not open for writing");
    }
    while (size > 0) {
        const ssize_t written = ::write(native_.fd.Get(), data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FailedWithSystemError("write");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        native_.written += written;
    }
    if (native_.written - native_.writebackStart >= kWritebackStep) {
        StartWriteback(native_.fd.Get(), native_.writebackStart, native_.written);
        native_.writebackStart = native_.written;
    }
    return {};
}

TStepResult TOutputFile::Truncate() {
    if (!native_.fd.Valid() || finished_) {
        return TStepResult::Failed("truncate", "the side file is not open for writing");
    }
    if (::ftruncate(native_.fd.Get(), 0) != 0 || ::lseek(native_.fd.Get(), 0, SEEK_SET) != 0) {
        return FailedWithSystemError("truncate");
    }
    native_.written = 0;
    native_.writebackStart = 0;
    return {};
}

TStepResult TOutputFile::Finish() {
    if (!native_.fd.Valid()) {
        return TStepResult::Failed("flush", "the side file is not open");
    }
    if (::fsync(native_.fd.Get()) != 0) {
        return FailedWithSystemError("flush");
    }
    NoteFileEvent(TFileEventKind::FileFlushed, folder_->Path(), sideName_);
    finished_ = true;
    return {};
}

TStepResult TOutputFile::StillNamed() const {
    if (sideName_.empty()) {
        return TStepResult::Failed("check side file", "no side file");
    }
    if (!NameLeadsTo(folder_->Native().fd.Get(), sideName_, native_)) {
        return TStepResult::Failed(
            "check side file", sideName_ + " for " + name_ + " was replaced after it was written");
    }
    return {};
}

void TOutputFile::LetGoOfFinished() {
    // Without its identity nothing could tell the side file from another put under its name.
    if (!finished_ || !native_.fd.Valid()) {
        return;
    }
    if (const std::optional<TFileIdentity> own = IdentityOfOwn(native_); own) {
        native_.identity = own;
        native_.fd.Reset();
    }
}

TStepResult TOutputFile::RenameSideFile() {
    if (TStepResult named = StillNamed(); named.Failed()) {
        return named;
    }
    TStepResult renamed = folder_->Rename(sideName_, name_);
    if (renamed.Failed()) {
        return renamed;
    }
    sideName_.clear();
    // POSIX renames go by name: what took the name in the moment between the check and the
    // rename is found here, before anything relies on it.
    if (!NameLeadsTo(folder_->Native().fd.Get(), name_, native_)) {
        native_.fd.Reset();
        native_.identity.reset();
        return TStepResult::Failed("rename", name_ + " was replaced during its rename");
    }
    native_.identity.reset();
    if (!native_.fd.Valid()) {
        return {};
    }
    // The data is on disk since Finish; what the close may still report cannot change it.
    return native_.fd.Close() ? TStepResult() : FailedWithSystemError("close");
}
