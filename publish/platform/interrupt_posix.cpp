#include "interrupt.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t gSignal = 0;
struct sigaction gPreviousInt {};
struct sigaction gPreviousTerm {};

extern "C" void NoteSignal(int signal) {
    gSignal = signal;
}

}  // namespace

TInterruptWatch::TInterruptWatch() {
    gSignal = 0;
    struct sigaction action {};
    action.sa_handler = &NoteSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read or write waiting on the system returns, and the loop sees the stop.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &gPreviousInt);
    sigaction(SIGTERM, &action, &gPreviousTerm);
}

TInterruptWatch::~TInterruptWatch() {
    sigaction(SIGINT, &gPreviousInt, nullptr);
    sigaction(SIGTERM, &gPreviousTerm, nullptr);
}

bool TInterruptWatch::Requested() {
    return gSignal != 0;
}

int TInterruptWatch::ExitStatus() {
    return 128 + (gSignal != 0 ? static_cast<int>(gSignal) : SIGINT);
}
