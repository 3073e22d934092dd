#include "interrupt.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> gSeen{false};

BOOL WINAPI NoteConsoleEvent(DWORD event) {
    gSeen = true;
    // After a close the system ends the process once this returns, and gives it 5 s at most:
    // waiting here leaves the release most of them to remove what it made and exit itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(4500);
    }
    return TRUE;
}

}  // namespace

TInterruptWatch::TInterruptWatch() {
    gSeen = false;
    ::SetConsoleCtrlHandler(&NoteConsoleEvent, TRUE);
}

TInterruptWatch::~TInterruptWatch() {
    ::SetConsoleCtrlHandler(&NoteConsoleEvent, FALSE);
}

bool TInterruptWatch::Requested() {
    return gSeen;
}

int TInterruptWatch::ExitStatus() {
    return 130;
}
