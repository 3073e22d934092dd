// A small Windows program for the tests under Wine. Started without arguments it writes what it
// saw (its file name, arguments and working folder) to the file AKTUALIZACE_TEST_RECORD names and
// ends; with "--wait" it only waits, so a test can find it among the running processes.

#include <windows.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

bool WriteRecord(const std::wstring& path, const std::string& text) {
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
    // The record appears whole, by a rename, so a reader never sees half of it.
    return CloseHandle(file) != 0 && ok &&
           MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"--wait") {
        Sleep(300000);
        return 0;
    }
    wchar_t record[MAX_PATH];
    if (GetEnvironmentVariableW(L"AKTUALIZACE_TEST_RECORD", record, MAX_PATH) == 0) {
        return 2;
    }
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring name(module);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);

    std::string text = "name=" + Utf8(name) + "\n";
    for (int i = 1; i < argc; ++i) {
        text += "arg=" + Utf8(argv[i]) + "\n";
    }
    text += "pwd=" + Utf8(folder) + "\nend\n";
    return WriteRecord(record, text) ? 0 : 1;
}
