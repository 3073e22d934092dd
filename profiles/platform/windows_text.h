#pragma once

// What every Windows platform file needs: UTF-8 texts to and from the API's UTF-16, and an
// owner for kernel handles. Windows only.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

inline std::wstring WideFromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (wideLength <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wideLength);
    return wide;
}

inline std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), bytes, nullptr, nullptr);
    return result;
}

struct THandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
// Owns a handle from CreateFileW, CreateToolhelp32Snapshot, CreateMutexW and the like; give it
// nullptr, never INVALID_HANDLE_VALUE, for "no handle".
using TUniqueHandle = std::unique_ptr<void, THandleCloser>;

// The handle, or nullptr for the two values the API uses for failure.
inline TUniqueHandle OwnHandle(HANDLE handle) {
    return TUniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}
