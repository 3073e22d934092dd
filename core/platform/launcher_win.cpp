// Starts the new build through the shell's default action, as the user would by opening it.
// The shell takes no extended ("\\?\") path, so a program folder past MAX_PATH is started
// differently: the program is created under its own name from the folder's short-name form
// where the volume keeps short names; where it does not (or the short form is still too long),
// from its extended path.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/extended_path.h"
#include "platform/windows_text.h"
#include "system/launcher.h"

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

// The folder's path with one separator at its end.
std::wstring WithSeparator(std::wstring folder) {
    if (folder.empty() || folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder;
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

// The program created as a process of its own, its command line starting with its own name.
// Both handles close on the way out: the updater never waits for the program it starts.
TStepResult CreateDetachedProcess(const std::wstring& program, std::wstring commandLine,
                                  const std::wstring& workDir) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, workDir.c_str(), &startup, &process)) {
        return FailedWithSystemError("start");
    }
    const TUniqueHandle thread(process.hThread);
    const TUniqueHandle started(process.hProcess);
    return {};
}

// The program's own file, created as a process with the folder as its working folder: the
// extended paths reach past MAX_PATH where the shell cannot.
TStepResult CreateProgramProcess(const std::string& path, const std::string& workDir) {
    const std::wstring file = ExtendedPath(path);
    const std::wstring folder = ExtendedPath(workDir);
    // The program sees its own plain name as its first argument, as when the shell starts it.
    return CreateDetachedProcess(file, L"\"" + WithoutExtendedPrefix(file) + L"\"", folder);
}

// Makes a folder this process's working folder while it lives, then puts the one before back.
// The working folder is the whole process's: only a relative path would see the change, and the
// updater uses none.
class TScopedWorkingFolder {
  public:
    explicit TScopedWorkingFolder(const std::wstring& folder) {
        std::wstring previous(GetCurrentDirectoryW(0, nullptr), L'\0');
        previous.resize(GetCurrentDirectoryW(static_cast<DWORD>(previous.size()), previous.data()));
        if (!previous.empty() && SetCurrentDirectoryW(folder.c_str())) {
            previous_ = std::move(previous);
        }
    }
    ~TScopedWorkingFolder() {
        if (previous_) {
            SetCurrentDirectoryW(previous_->c_str());
        }
    }
    TScopedWorkingFolder(const TScopedWorkingFolder&) = delete;
    TScopedWorkingFolder& operator=(const TScopedWorkingFolder&) = delete;

    bool Entered() const { return previous_.has_value(); }

  private:
    std::optional<std::wstring> previous_;
};

// The program created as ".\name" from inside `programFolder` (a form within MAX_PATH, the
// folder's short-name form past it): the system completes a relative program path from the
// working folder. Neither the shell nor a full short path would do under Wine, whose process
// creation turns the program's path back into its long form and cannot hold one past MAX_PATH.
TStepResult CreateFromFolder(const std::wstring& programFolder, const std::wstring& name,
                             const std::wstring& workDir) {
    TScopedWorkingFolder inFolder(programFolder);
    if (!inFolder.Entered()) {
        return FailedWithSystemError("start");
    }
    return CreateDetachedProcess(L".\\" + name, L"\"" + WithSeparator(programFolder) + name + L"\"",
                                 workDir);
}

// The program's folder within MAX_PATH and its own name, unchanged: the running-program check
// of the next update looks for that name.
struct TProgramWithinMaxPath {
    std::wstring folder;
    std::wstring name;
};

std::optional<TProgramWithinMaxPath> ProgramWithinMaxPath(const std::string& path) {
    const std::wstring plain = WithoutExtendedPrefix(ExtendedPath(path));
    const std::size_t nameStart = plain.find_last_of(L'\\') + 1;
    const std::optional<std::wstring> folder =
        PathWithinMaxPath(Utf8FromWide(plain.substr(0, nameStart)));
    if (!folder) {
        return std::nullopt;
    }
    TProgramWithinMaxPath program{*folder, plain.substr(nameStart)};
    if (WithSeparator(program.folder).size() + program.name.size() >= MAX_PATH) {
        return std::nullopt;
    }
    return program;
}

}  // namespace

TStepResult StartProgram(const std::string& path, const std::string& workDir) {
    if (const std::optional<std::wstring> folder = PathWithinMaxPath(workDir)) {
        const std::wstring plain = WithoutExtendedPrefix(ExtendedPath(path));
        if (plain.size() < MAX_PATH) {
            return ShellStart(plain, *folder);
        }
        if (const std::optional<TProgramWithinMaxPath> program = ProgramWithinMaxPath(path)) {
            return CreateFromFolder(program->folder, program->name, *folder);
        }
    }
    return CreateProgramProcess(path, workDir);
}
