/*
 * Turns error numbers into text from two separate sources: errno values go through strerror, the
 * calling thread's last Windows error through FormatMessageW.
 */
#include <windows.h>

#include <cstring>

#include "platform/windows_text.h"
#include "step_result.h"

std::string SystemErrorText(int errorNumber) {
    return std::strerror(errorNumber);
}

std::string LastSystemErrorText() {
    // Read before anything else, as later calls may overwrite it.
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    // Error 5 gives "Access is denied (error 5)" on an English system; a code without a system
    // text gives the number part alone.
    const std::string number = "error " + std::to_string(code);
    return message.empty() ? number : Utf8FromWide(message) + " (" + number + ")";
}
