// The new build a Windows update starts, for the window's test under Wine: it writes where it
// was started (its file name and working folder) to the file AKTUALIZACE_TEST_RECORD names, then
// shows a window of its own that takes the foreground and the keyboard, as a real program does
// at start, and stays until it is closed. Three seconds later it writes the title of the
// window that has the foreground then to the same name with ".foreground" added.

#include <windows.h>

#include <string>

#include "TestRecordWin.h"
#include "platform/windows_text.h"

namespace {

constexpr UINT_PTR kForegroundTimer = 1;

void Record(const std::wstring& suffix, const std::string& text) {
    wchar_t name[MAX_PATH];
    if (GetEnvironmentVariableW(L"AKTUALIZACE_TEST_RECORD", name, MAX_PATH) == 0) {
        return;
    }
    WriteRecord(name + suffix, text);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kForegroundTimer) {
        KillTimer(window, kForegroundTimer);
        wchar_t title[256] = L"";
        if (const HWND foreground = GetForegroundWindow()) {
            GetWindowTextW(foreground, title, 256);
        }
        Record(L".foreground", "foreground=" + Utf8FromWide(title) + "\n");
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring name(module);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    Record(L"", "name=" + Utf8FromWide(name) + "\npwd=" + Utf8FromWide(folder) + "\nend\n");

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"StartedBuild";
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, L"StartedBuild", L"Started build", WS_OVERLAPPEDWINDOW,
                                        200, 200, 320, 200, nullptr, nullptr, instance, nullptr);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
    SetTimer(window, kForegroundTimer, 3000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
