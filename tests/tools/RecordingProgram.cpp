// A small Windows program for the tests under Wine. Started without arguments it writes what it
// saw (its file name, arguments and working folder) to the file AKTUALIZACE_TEST_RECORD names and
// ends; with "--wait" it only waits, so a test can find it among the running processes.

#include <windows.h>

#include <string>

#include "TestRecordWin.h"
#include "platform/windows_text.h"

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"--wait") {
        Sleep(300000);
        return 0;
    }
    wchar_t record[MAX_PATH];
    if (GetEnvironmentVariableW(L"AKTUALIZACE_TEST_RECORD", record, MAX_PATH) == 0) {
        return 2;
    }
    // A program folder may lie past MAX_PATH.
    std::wstring module(32768, L'\0');
    module.resize(GetModuleFileNameW(nullptr, module.data(), 32768));
    const std::wstring name = module.substr(module.find_last_of(L"\\/") + 1);
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));

    std::string text = "name=" + Utf8FromWide(name) + "\n";
    for (int i = 1; i < argc; ++i) {
        text += "arg=" + Utf8FromWide(argv[i]) + "\n";
    }
    text += "pwd=" + Utf8FromWide(folder) + "\nend\n";
    return WriteRecord(record, text) ? 0 : 1;
}
