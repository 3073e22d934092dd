// The installed version through the Windows version API, for files the project's own PE reader
// has checked first: GetFileVersionInfoW reads a damaged resource without bounds (under Wine a
// data address outside the file kills the process), so only a file whose version resource lies
// whole inside it reaches the system.

#include "platform/file_version_reader.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "files/file_ops.h"
#include "pe/pe_version_reader.h"
#include "platform/extended_path.h"
#include "platform/file_bytes.h"
#include "platform/windows_text.h"

namespace {

bool HasSoundVersionResource(const std::string& path) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytes(path, TLinkRule::Follow);
    return file && ReadPeVersionWords(*file).has_value();
}

}  // namespace

std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path) {
    if (!HasSoundVersionResource(path)) {
        return std::nullopt;
    }
    const std::wstring widePath = ExtendedPath(path);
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
