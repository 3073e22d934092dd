#include "interrupt.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<DWORD> gEvent{0};
std::atomic<bool> gSeen{false};

BOOL WINAPI NoteConsoleEvent(DWORD event) {
    gEvent = event;
    gSeen = true;
    // The console's close gives the process a few seconds; the release uses them to clean up.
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
