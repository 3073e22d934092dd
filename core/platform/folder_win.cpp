// Folders held by handles that do not share deletion, so no folder on the way can be renamed
// or replaced while the update works below it; each folder below the base is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a symlink, junction or other reparse point.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "files/file_events.h"
#include "files/folder.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

bool IsWideSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A handle of the folder at `path`, or null; a reparse point itself is opened, never followed,
// when `noFollow` is set.
TResultOf<TUniqueHandle> OpenFolderHandle(const std::wstring& path, bool noFollow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE raw =
        CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return FailedWithSystemError("open folder");
    }
    TUniqueHandle handle(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        return FailedWithSystemError("open folder");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return TStepResult::Failed("open folder", "not a folder");
    }
    if (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return TStepResult::Failed("open folder", "a link, junction or other reparse point");
    }
    return handle;
}

// The side file's name as Windows gives it back in a listing.
bool IsLeftoverEntry(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
               0 &&
           IsSideFileName(Utf8FromWide(entry.cFileName));
}

std::uint64_t Fnv1a(const std::wstring& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : text) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The volume and index of the folder: the same folder whatever the path it was reached by.
std::wstring FolderIdentity(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) {
        return std::wstring();
    }
    wchar_t identity[32];
    wsprintfW(identity, L"ID:%08lx:%08lx%08lx",
              static_cast<unsigned long>(info.dwVolumeSerialNumber),
              static_cast<unsigned long>(info.nFileIndexHigh),
              static_cast<unsigned long>(info.nFileIndexLow));
    return identity;
}

// The folder's own full path, as the file system resolves it, in upper case: the same folder
// reached through another spelling, link or drive mapping gives the same text. Where the system
// gives no such path (Wine's has room for 260 characters only), its volume and index stand in;
// every updater of that folder meets the same case, so they still agree.
std::wstring CanonicalFolderName(HANDLE folder) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) {
            return FolderIdentity(folder);
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
    return path;
}

}  // namespace

struct TNativeFolder::THandles {
    std::vector<TUniqueHandle> chain;
};

TFolder::TFolder() {
    native_.handles = std::make_unique<TNativeFolder::THandles>();
}
TFolder::~TFolder() = default;
TFolder::TFolder(TFolder&& other) noexcept = default;
TFolder& TFolder::operator=(TFolder&& other) noexcept = default;

TStepResult TFolder::Open(const std::string& path) {
    if (!native_.handles) {
        native_.handles = std::make_unique<TNativeFolder::THandles>();
    }
    native_.handles->chain.clear();
    path_ = path;
    // Extended, so a program folder deep enough to pass 260 characters works as any other.
    native_.widePath = ExtendedPath(path);
    if (!IsWideSeparator(native_.widePath.back())) {
        native_.widePath += L'\\';
    }
    if (!path_.empty() && path_.back() != '\\' && path_.back() != '/') {
        path_ += '\\';
    }
    TResultOf<TUniqueHandle> handle = OpenFolderHandle(native_.widePath, false);
    if (handle.Failed()) {
        return handle.Failure();
    }
    native_.handles->chain.push_back(std::move(handle).Value());
    return {};
}

TStepResult TFolder::OpenBelow(const TFolder& base, const std::vector<std::string>& components) {
    if (!native_.handles) {
        native_.handles = std::make_unique<TNativeFolder::THandles>();
    }
    native_.handles->chain.clear();
    path_ = base.path_;
    native_.widePath = base.native_.widePath;
    if (!base.IsOpen()) {
        return TStepResult::Failed("open folder", "the folder above is not open");
    }
    for (const std::string& component : components) {
        path_ += component + '\\';
        native_.widePath += WideFromUtf8(component) + L'\\';
        TResultOf<TUniqueHandle> handle = OpenFolderHandle(native_.widePath, true);
        if (handle.Failed()) {
            native_.handles->chain.clear();
            return handle.Failure();
        }
        native_.handles->chain.push_back(std::move(handle).Value());
    }
    if (components.empty()) {
        // The base itself; a handle of our own keeps it held as long as this object lives.
        TResultOf<TUniqueHandle> handle = OpenFolderHandle(native_.widePath, false);
        if (handle.Failed()) {
            return handle.Failure();
        }
        native_.handles->chain.push_back(std::move(handle).Value());
    }
    return {};
}

bool TFolder::IsOpen() const {
    return native_.handles && !native_.handles->chain.empty();
}

bool TFolder::IsAt(const std::string& path) const {
    if (!IsOpen()) {
        return false;
    }
    const std::wstring widePath = ExtendedPath(path.empty() ? std::string(".") : path);
    const TResultOf<TUniqueHandle> there = OpenFolderHandle(widePath, false);
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION found{};
    return there.Ok() && GetFileInformationByHandle(native_.handles->chain.back().get(), &held) &&
           GetFileInformationByHandle(there->get(), &found) &&
           held.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
           held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
}

TEntryKind TFolder::KindOf(const std::string& name) const {
    // The attributes of a reparse point are its own; nothing is followed.
    const DWORD attributes = GetFileAttributesW((native_.widePath + WideFromUtf8(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TEntryKind::Missing
                                                                              : TEntryKind::Other;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return TEntryKind::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return TEntryKind::Folder;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? TEntryKind::Other : TEntryKind::File;
}

TStepResult TFolder::RemoveEntry(const std::string& name) const {
    const std::wstring path = native_.widePath + WideFromUtf8(name);
    ClearReadOnly(path);
    return DeleteFileW(path.c_str()) ? TStepResult() : FailedWithSystemError("remove");
}

TStepResult TFolder::Rename(const std::string& from, const std::string& to) const {
    const std::wstring target = native_.widePath + WideFromUtf8(to);
    ClearReadOnly(target);
    if (MoveFileExW((native_.widePath + WideFromUtf8(from)).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return FailedWithSystemError("rename");
    }
    NoteFileEvent(TFileEventKind::Renamed, path_, from, to);
    return {};
}

// Each rename is written through already; Windows has no flush of a folder's entries.
TStepResult TFolder::Flush() const {
    NoteFileEvent(TFileEventKind::FolderFlushed, path_, {});
    return {};
}

void TFolder::RemoveLeftovers() const {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW((native_.widePath + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    std::vector<std::wstring> leftovers;
    do {
        if (IsLeftoverEntry(entry)) {
            leftovers.emplace_back(entry.cFileName);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // A side file a live writer holds open shares no deletion, so it stays.
    for (const std::wstring& name : leftovers) {
        DeleteFileW((native_.widePath + name).c_str());
    }
}

TFolderLock::TFolderLock() = default;

TFolderLock::~TFolderLock() {
    if (native_.mutex != nullptr) {
        ReleaseMutex(static_cast<HANDLE>(native_.mutex));
        CloseHandle(static_cast<HANDLE>(native_.mutex));
    }
}

TResultOf<bool> TFolderLock::TryLock(const TFolder& folder) {
    const TResultOf<TUniqueHandle> handle = OpenFolderHandle(folder.Native().widePath, false);
    if (handle.Failed()) {
        return handle.Failure();
    }
    const std::wstring canonical = CanonicalFolderName(handle->get());
    if (canonical.empty()) {
        return FailedWithSystemError("name the folder to lock it");
    }
    wchar_t hash[17];
    wsprintfW(hash, L"%08lx%08lx", static_cast<unsigned long>(Fnv1a(canonical) >> 32),
              static_cast<unsigned long>(Fnv1a(canonical) & 0xFFFFFFFFu));
    const std::wstring suffix = std::wstring(L"aktualizace-") + hash;
    // Global, so updaters of other sessions see it too; Local where that is not allowed.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + suffix).c_str());
    if (mutex == nullptr) {
        mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + suffix).c_str());
    }
    if (mutex == nullptr) {
        return FailedWithSystemError("lock the folder");
    }
    // An abandoned mutex is one whose holder died: the update may go on.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT) {
        CloseHandle(mutex);
        return false;
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        const TStepResult failed = FailedWithSystemError("lock the folder");
        CloseHandle(mutex);
        return failed;
    }
    native_.mutex = mutex;
    return true;
}

bool TFolderLock::Held() const {
    return native_.mutex != nullptr;
}
