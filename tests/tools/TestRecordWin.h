#pragma once

// What the small Windows test programs write for the tests that start them: a record file that
// appears whole, by a rename, so a reader never sees half of it. Windows only.

#include <windows.h>

#include <string>

inline bool WriteRecord(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    const HANDLE file =
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        written == text.size();
    return CloseHandle(file) != 0 && ok &&
           MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
