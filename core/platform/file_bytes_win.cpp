#include "platform/file_bytes.h"

#include <windows.h>

#include <algorithm>

#include "files/folder.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

template <typename TBase>
class THandleBytes : public TBase {
  public:
    THandleBytes(TUniqueHandle file, std::uint64_t size) : TBase(size), file_(std::move(file)) {}

  protected:
    HANDLE Handle() const { return file_.get(); }

  private:
    bool ReadInto(std::uint64_t offset, TBytes& bytes) const override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            OVERLAPPED at{};
            const std::uint64_t position = offset + done;
            at.Offset = static_cast<DWORD>(position);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            DWORD got = 0;
            if (!ReadFile(file_.get(), bytes.data() + done, want, &got, &at) || got == 0) {
                return false;
            }
            done += got;
        }
        return true;
    }

    TUniqueHandle file_;
};

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION infoA{};
    BY_HANDLE_FILE_INFORMATION infoB{};
    return GetFileInformationByHandle(a, &infoA) && GetFileInformationByHandle(b, &infoB) &&
           infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
           infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
           infoA.nFileIndexLow == infoB.nFileIndexLow;
}

// The path of `name` in `folder` as the file API takes it: an extended path takes no "/" for a
// separator.
std::wstring PathIn(const TFolder& folder, const std::string& name) {
    std::wstring path = folder.Native().widePath + WideFromUtf8(name);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

class THeldHandle : public THandleBytes<THeldFile> {
  public:
    using THandleBytes::THandleBytes;

    bool IsNamed(const TFolder& folder, const std::string& name) const override {
        // Attributes only: this open neither needs nor disturbs the held handle's sharing.
        const TUniqueHandle named =
            OwnHandle(CreateFileW(PathIn(folder, name).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return named && SameFile(named.get(), Handle());
    }
    // Held shared for reading only, nothing writes the file while it is held.
    void EndOfOwnWrites() override {}
    THeldSince Since() override { return THeldSince::Untouched; }
};

// Whether others may go on writing or deleting a file while it is read.
enum class TSharing { ReadWriteDelete, ReadOnly };

// Only a file on disk counts: a pipe, console or device is refused before it is read, and with
// TLinkRule::Refuse the reparse point itself is opened and refused.
template <typename TBytesType>
TResultOf<std::unique_ptr<TBytesType>> OpenPath(const std::wstring& path, TLinkRule links,
                                                TSharing sharing = TSharing::ReadWriteDelete) {
    const DWORD flags = links == TLinkRule::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0};
    const DWORD shared = sharing == TSharing::ReadOnly
                             ? FILE_SHARE_READ
                             : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    TUniqueHandle file =
        OwnHandle(CreateFileW(path.c_str(), GENERIC_READ, shared, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    // A followed link ends at its target; a file that is itself a reparse point (a cloud or
    // deduplicated file) still reads as a file then.
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                          (links == TLinkRule::Refuse ? FILE_ATTRIBUTE_REPARSE_POINT : DWORD{0});
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (!file) {
        return FailedWithSystemError("open");
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return TStepResult::Failed("open", "not a file on disk");
    }
    if (!GetFileInformationByHandle(file.get(), &info) || !GetFileSizeEx(file.get(), &size)) {
        return FailedWithSystemError("open");
    }
    if ((info.dwFileAttributes & refused) != 0 || size.QuadPart < 0) {
        return TStepResult::Failed("open", "a folder, device or link, not a regular file");
    }
    return std::make_unique<TBytesType>(std::move(file), static_cast<std::uint64_t>(size.QuadPart));
}

// The file, or nothing: a reader that only needs to know whether it could read.
template <typename TBytesType>
std::unique_ptr<TBytesType> OrNothing(TResultOf<std::unique_ptr<TBytesType>> opened) {
    return opened.Ok() ? std::move(opened).Value() : nullptr;
}

}  // namespace

std::unique_ptr<TFileBytes> OpenFileBytes(const std::string& path, TLinkRule links) {
    return OrNothing(OpenPath<THandleBytes<TFileBytes>>(ExtendedPath(path), links));
}

std::unique_ptr<TFileBytes> OpenFileBytesIn(const TFolder& folder, const std::string& name) {
    return OrNothing(OpenPath<THandleBytes<TFileBytes>>(PathIn(folder, name), TLinkRule::Refuse));
}

TResultOf<std::unique_ptr<THeldFile>> HoldFileIn(const TFolder& folder, const std::string& name) {
    TResultOf<std::unique_ptr<THeldHandle>> held =
        OpenPath<THeldHandle>(PathIn(folder, name), TLinkRule::Refuse, TSharing::ReadOnly);
    if (held.Failed()) {
        return held.Failure();
    }
    return std::unique_ptr<THeldFile>(std::move(held).Value());
}

std::unique_ptr<THeldFile> HoldWrittenFileIn(const TFolder&, const std::string&,
                                             const TNativeFile&) {
    return nullptr;
}
