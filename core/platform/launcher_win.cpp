// Starts the new build through the shell's default action, as the user would by opening it.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "launcher.h"

namespace {

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return L"";
    }
    const int length = static_cast<int>(text.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (wideLength <= 0) {
        return L"";
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wideLength);
    return wide;
}

}  // namespace

bool StartProgram(const std::string& path, const std::string& workDir) {
    const std::wstring file = WideFromUtf8(path);
    const std::wstring folder = WideFromUtf8(workDir);
    const HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
    // Values above 32 mean the program was started; smaller ones are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}
