#pragma once

// Ctrl+C and a polite stop (SIGINT and SIGTERM; on Windows the console's Ctrl+C, Ctrl+Break
// and close) noted instead of ending the process at once, while a TInterruptWatch lives, so
// that a release removes what it made before it ends. No Qt here.

class TInterruptWatch {
  public:
    TInterruptWatch();
    ~TInterruptWatch();
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

    // Whether a stop was asked for since the watch began.
    static bool Requested();
    // The exit status a shell gives a process ended by that stop (130 for Ctrl+C).
    static int ExitStatus();
};
