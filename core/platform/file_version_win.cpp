// The installed version through the Windows version API.

#include "platform/file_version_reader.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "file_ops.h"

std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path) {
    const std::wstring widePath = PathFromUtf8(path).wstring();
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
