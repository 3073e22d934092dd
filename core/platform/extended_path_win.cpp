// The system takes an extended path literally (no "/" for "\", no "." or ".." and no working
// folder), so the full path is worked out first and the prefix goes on last.

#include "platform/extended_path.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace {

bool StartsWith(const std::wstring& text, std::wstring_view start) {
    return text.compare(0, start.size(), start) == 0;
}

// The full path of `path`, or nothing when the system cannot make one.
std::wstring FullPath(const std::wstring& path) {
    std::wstring full(path.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return std::wstring();
        }
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length + 1);
    }
}

}  // namespace

std::wstring ExtendedPath(std::string_view path) {
    std::wstring wide = WideFromUtf8(path.empty() ? std::string_view(".") : path);
    if (StartsWith(wide, L"\\\\?\\") || StartsWith(wide, L"\\\\.\\")) {
        return wide;
    }
    const std::wstring full = FullPath(wide);
    if (full.empty()) {
        // Left as it came: the call it goes to fails or works as it would have without us.
        return wide;
    }
    if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
        return full;
    }
    if (StartsWith(full, L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// Windows refuses to replace or delete a read-only file, so a read-only ".old", backup or extra
// file would stop the update: the attribute goes first. Only a regular file is touched, looked
// at itself and never through a link; a file that stays read-only makes the call fail, as before.
void ClearReadOnly(const std::wstring& path) {
    const TUniqueHandle file = OwnHandle(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return;
    }
    // By the path: Wine grants no handle to change the attributes of a read-only file.
    const DWORD attributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}
