// Starts the new build through the shell's default action, as the user would by opening it.
// The shell takes no extended ("\\?\") path, so a program folder past MAX_PATH is handed over in
// its short-name form where the volume keeps short names; where it does not (or the short form
// is still too long), the program is created directly from its extended path.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>

#include "launcher.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

// The plain form of an extended path: "\\?\C:\x" as "C:\x", "\\?\UNC\s\x" as "\\s\x".
std::wstring WithoutExtendedPrefix(const std::wstring& path) {
    if (path.compare(0, kExtendedUncPrefix.size(), kExtendedUncPrefix) == 0) {
        return L"\\\\" + path.substr(kExtendedUncPrefix.size());
    }
    if (path.compare(0, kExtendedPrefix.size(), kExtendedPrefix) == 0) {
        return path.substr(kExtendedPrefix.size());
    }
    return path;
}

// The path in a form every API takes: as it is when it is short enough, else its short-name
// form if that is; nothing when neither fits.
std::optional<std::wstring> PathWithinMaxPath(const std::string& path) {
    const std::wstring extended = ExtendedPath(path);
    const std::wstring plain = WithoutExtendedPrefix(extended);
    if (plain.size() < MAX_PATH) {
        return plain;
    }
    const DWORD size = GetShortPathNameW(extended.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring shortPath(size, L'\0');
    const DWORD written = GetShortPathNameW(extended.c_str(), shortPath.data(), size);
    if (written == 0 || written >= size) {
        return std::nullopt;
    }
    shortPath.resize(written);
    shortPath = WithoutExtendedPrefix(shortPath);
    if (shortPath.size() >= MAX_PATH) {
        return std::nullopt;
    }
    return shortPath;
}

TStepResult ShellStart(const std::wstring& file, const std::wstring& folder) {
    const HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
    // Values above 32 mean the program was started; smaller ones are error codes.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code <= 32) {
        return TStepResult::Failed("start", "ShellExecuteW returned " + std::to_string(code) +
                                                " for " + Utf8FromWide(file));
    }
    return {};
}

// The program's own file, created as a process with the folder as its working folder: the
// extended paths reach past MAX_PATH where the shell cannot.
TStepResult CreateProgramProcess(const std::string& path, const std::string& workDir) {
    const std::wstring file = ExtendedPath(path);
    const std::wstring folder = ExtendedPath(workDir);
    // The program sees its own plain name as its first argument, as when the shell starts it.
    std::wstring commandLine = L"\"" + WithoutExtendedPrefix(file) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, folder.c_str(), &startup, &process)) {
        return FailedWithSystemError("start");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

// The program's path with only its folder in the short-name form where that is needed: the
// program keeps its own name, which the running-program check of the next update looks for.
std::optional<std::wstring> ProgramWithinMaxPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return PathWithinMaxPath(path);
    }
    const std::optional<std::wstring> folder = PathWithinMaxPath(path.substr(0, separator + 1));
    if (!folder) {
        return std::nullopt;
    }
    std::wstring file = *folder;
    if (!file.empty() && file.back() != L'\\') {
        file += L'\\';
    }
    const std::wstring plain = WithoutExtendedPrefix(ExtendedPath(path));
    file += plain.substr(plain.find_last_of(L'\\') + 1);
    if (file.size() >= MAX_PATH) {
        return std::nullopt;
    }
    return file;
}

}  // namespace

TStepResult StartProgram(const std::string& path, const std::string& workDir) {
    const std::optional<std::wstring> file = ProgramWithinMaxPath(path);
    const std::optional<std::wstring> folder = PathWithinMaxPath(workDir);
    if (file && folder) {
        return ShellStart(*file, *folder);
    }
    return CreateProgramProcess(path, workDir);
}
