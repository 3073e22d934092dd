// Starts the new build through the shell's default action, as the user would by opening it.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "launcher.h"
#include "platform/windows_text.h"

TStepResult StartProgram(const std::string& path, const std::string& workDir) {
    const std::wstring file = WideFromUtf8(path);
    const std::wstring folder = WideFromUtf8(workDir);
    const HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
    // Values above 32 mean the program was started; smaller ones are error codes.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code <= 32) {
        return TStepResult::Failed("start", "ShellExecuteW returned " + std::to_string(code));
    }
    return {};
}
