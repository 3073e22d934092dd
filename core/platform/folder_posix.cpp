// Folders held by a descriptor: names below them are opened with openat and O_NOFOLLOW, so a
// link never redirects a write, and renames are made durable with an fsync of the folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "files/file_events.h"
#include "files/folder.h"

namespace {

int OpenFolderAt(int base, const char* name, int extraFlags) {
    return ::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
}

// Removes a side file that no live writer holds (each writer locks its side file): its writer
// died before renaming it. The lock is held until the name is gone.
void RemoveAbandonedSideFile(int folder, const char* name) {
    TUniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.Valid() && ::fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0) {
        ::unlinkat(folder, name, 0);
    }
}

}  // namespace

TFolder::TFolder() = default;
TFolder::~TFolder() = default;
TFolder::TFolder(TFolder&& other) noexcept = default;
TFolder& TFolder::operator=(TFolder&& other) noexcept = default;

TStepResult TFolder::Open(const std::string& path) {
    native_.fd.Reset(OpenFolderAt(AT_FDCWD, path.empty() ? "." : path.c_str(), 0));
    const TStepResult opened =
        native_.fd.Valid() ? TStepResult() : FailedWithSystemError("open folder");
    path_ = path;
    if (!path_.empty() && path_.back() != '/') {
        path_ += '/';
    }
    return opened;
}

TStepResult TFolder::OpenBelow(const TFolder& base, const std::vector<std::string>& components) {
    path_ = base.path_;
    native_.fd.Reset();
    if (!base.IsOpen()) {
        return TStepResult::Failed("open folder", "the folder above is not open");
    }
    native_.fd.Reset(OpenFolderAt(base.native_.fd.Get(), ".", 0));
    if (!native_.fd.Valid()) {
        return FailedWithSystemError("open folder");
    }
    for (const std::string& component : components) {
        // O_NOFOLLOW with O_DIRECTORY fails on a link, whatever it points to.
        native_.fd.Reset(OpenFolderAt(native_.fd.Get(), component.c_str(), O_NOFOLLOW));
        const TStepResult opened =
            native_.fd.Valid() ? TStepResult() : FailedWithSystemError("open folder");
        path_ += component + '/';
        if (opened.Failed()) {
            return opened;
        }
    }
    return {};
}

bool TFolder::IsOpen() const {
    return native_.fd.Valid();
}

bool TFolder::IsAt(const std::string& path) const {
    struct stat held {};
    struct stat there {};
    return IsOpen() && ::fstat(native_.fd.Get(), &held) == 0 &&
           ::stat(path.empty() ? "." : path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
           held.st_ino == there.st_ino;
}

TEntryKind TFolder::KindOf(const std::string& name) const {
    struct stat info {};
    if (::fstatat(native_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? TEntryKind::Missing : TEntryKind::Other;
    }
    if (S_ISLNK(info.st_mode)) {
        return TEntryKind::Link;
    }
    if (S_ISDIR(info.st_mode)) {
        return TEntryKind::Folder;
    }
    return S_ISREG(info.st_mode) ? TEntryKind::File : TEntryKind::Other;
}

TStepResult TFolder::RemoveEntry(const std::string& name) const {
    return ::unlinkat(native_.fd.Get(), name.c_str(), 0) == 0 ? TStepResult()
                                                              : FailedWithSystemError("remove");
}

TStepResult TFolder::Rename(const std::string& from, const std::string& to) const {
    const int folder = native_.fd.Get();
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
        return FailedWithSystemError("rename");
    }
    NoteFileEvent(TFileEventKind::Renamed, path_, from, to);
    // A rename between two names of one file does nothing: `to` already is that file, and
    // `from` must go as the rename would have taken it.
    struct stat left {};
    struct stat target {};
    if (::fstatat(folder, from.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(folder, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        left.st_dev == target.st_dev && left.st_ino == target.st_ino &&
        ::unlinkat(folder, from.c_str(), 0) != 0) {
        return FailedWithSystemError("remove the second name");
    }
    return {};
}

TStepResult TFolder::Flush() const {
    if (::fsync(native_.fd.Get()) != 0) {
        return FailedWithSystemError("flush folder");
    }
    NoteFileEvent(TFileEventKind::FolderFlushed, path_, {});
    return {};
}

void TFolder::RemoveLeftovers() const {
    const int listing = OpenFolderAt(native_.fd.Get(), ".", 0);
    if (listing < 0) {
        return;
    }
    struct TDirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, TDirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsSideFileName(entry->d_name)) {
            leftovers.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : leftovers) {
        RemoveAbandonedSideFile(native_.fd.Get(), name.c_str());
    }
}

TFolderLock::TFolderLock() = default;
TFolderLock::~TFolderLock() = default;

TResultOf<bool> TFolderLock::TryLock(const TFolder& folder) {
    if (!folder.IsOpen()) {
        return TStepResult::Failed("lock the folder", "the folder is not open");
    }
    // A descriptor of its own: flock belongs to the open file, so every updater opens one.
    native_.fd.Reset(OpenFolderAt(folder.Native().fd.Get(), ".", 0));
    if (!native_.fd.Valid()) {
        return FailedWithSystemError("open the folder to lock it");
    }
    if (::flock(native_.fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    const int error = errno;
    native_.fd.Reset();
    if (error == EWOULDBLOCK) {
        return false;
    }
    return TStepResult::Failed("lock the folder", SystemErrorText(error));
}

bool TFolderLock::Held() const {
    return native_.fd.Valid();
}
