// The installed version through the Windows version API, for files the project's own PE reader
// has checked first: GetFileVersionInfoW reads a damaged resource without bounds (under Wine a
// data address outside the file kills the process), so only a file whose version resource lies
// whole inside it reaches the system.

#include "platform/file_version_reader.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "file_ops.h"
#include "pe_version_reader.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

// A regular file opened for reading, closed with its owner.
class TReadOnlyFile : public TFileBytes {
  public:
    explicit TReadOnlyFile(const std::wstring& path)
        : file_(OwnHandle(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
        LARGE_INTEGER size{};
        if (file_ && GetFileType(file_.get()) == FILE_TYPE_DISK &&
            GetFileSizeEx(file_.get(), &size) && size.QuadPart >= 0) {
            size_ = static_cast<std::uint64_t>(size.QuadPart);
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
            OVERLAPPED at{};
            const std::uint64_t position = offset + done;
            at.Offset = static_cast<DWORD>(position);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - done, 1 << 20));
            DWORD got = 0;
            if (!ReadFile(file_.get(), bytes.data() + done, want, &got, &at) || got == 0) {
                return std::nullopt;
            }
            done += got;
        }
        return bytes;
    }

  private:
    TUniqueHandle file_;
    std::uint64_t size_ = 0;
    bool regular_ = false;
};

bool HasSoundVersionResource(const std::wstring& path) {
    const TReadOnlyFile file(path);
    return file.IsRegular() && ReadPeVersionWords(file).has_value();
}

}  // namespace

std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path) {
    const std::wstring widePath = ExtendedPath(path);
    if (!HasSoundVersionResource(widePath)) {
        return std::nullopt;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(size);
    if (!GetFileVersionInfoW(widePath.c_str(), 0, size, buffer.data())) {
        return std::nullopt;
    }
    void* fixed = nullptr;
    UINT fixedLength = 0;
    if (!VerQueryValueW(buffer.data(), L"\\", &fixed, &fixedLength) || fixed == nullptr) {
        return std::nullopt;
    }
    // The fixed part is taken as returned, whatever its length and signature; it only has to lie
    // inside the buffer so that copying it reads nothing else.
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto at = reinterpret_cast<std::uintptr_t>(fixed);
    if (at < begin || at - begin > buffer.size() ||
        buffer.size() - (at - begin) < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    VS_FIXEDFILEINFO info{};
    std::memcpy(&info, fixed, sizeof info);
    return TFileVersionWords{info.dwFileVersionMS, info.dwFileVersionLS};
}
