/*
 * Joins the arguments into one command line, runs it with output and error going to a file, waits,
 * and reads the file back as text. Windows hands a program a single string, so each argument is
 * quoted in a way that lets the program's own runtime split it again unchanged.
 */
#include "run_tool.h"

#include <windows.h>

#include "files/paths.h"
#include "input_file.h"

namespace {

// One argument as the C runtime's command-line reader takes it back: quoted, with the
// backslashes before a quote doubled.
std::wstring QuotedArgument(const std::wstring& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become three
        // backslashes and a quote, while those before another character stay as they are.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

TResultOf<TToolRun> RunTool(const std::vector<std::string>& args, const std::string& outputFile) {
    std::wstring commandLine;
    for (const std::string& arg : args) {
        commandLine +=
            (commandLine.empty() ? L"" : L" ") + QuotedArgument(PathFromUtf8(arg).wstring());
    }
    // TRUE makes the handle inheritable; the child can write to it only with this and the inherit
    // argument of CreateProcessW together.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output =
        ::CreateFileW(PathFromUtf8(outputFile).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        return FailedWithSystemError("create");
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    // No application name: the first word is looked up on PATH, as a shell does.
    const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    // The error is read before CloseHandle, which could replace it.
    TStepResult failure = started ? TStepResult() : FailedWithSystemError("start");
    ::CloseHandle(output);
    if (!started) {
        return TStepResult::Failed("start", args.front() + ": " + failure.Reason());
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    TToolRun run;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    run.status = static_cast<int>(code);
    const TResultOf<std::string> text = ReadInputText(outputFile, 1 << 20);
    run.output = text.Ok() ? *text : "";
    return run;
}
