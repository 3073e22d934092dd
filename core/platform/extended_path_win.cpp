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
