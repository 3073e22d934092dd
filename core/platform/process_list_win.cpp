// Running processes from a Toolhelp snapshot of the whole machine.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <memory>
#include <string>

#include "process_list.h"

namespace {

struct THandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using TUniqueHandle = std::unique_ptr<void, THandleCloser>;

// Invalid UTF-16 becomes U+FFFD rather than an error: the name is only compared.
std::string Utf8FromWide(const wchar_t* text) {
    const int length = static_cast<int>(wcslen(text));
    if (length == 0) {
        return "";
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return "";
    }
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), bytes, nullptr, nullptr);
    return result;
}

}  // namespace

bool IsProgramRunning(const TProgramProfile& profile) {
    const HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE) {
        return false;
    }
    const TUniqueHandle snapshot(raw);

    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (IsProgramFileName(Utf8FromWide(entry.szExeFile), profile)) {
            return true;
        }
    }
    return false;
}
