#pragma once

// The record of what an update did, for whoever has to find out why it failed: the user sees
// only the fixed message, the system log gets each step and each failure with its cause. One
// English line per entry; never the document's or the user's file contents. No Qt here.

#include <string>

#include "step_result.h"

enum class TLogLevel { Step, Failure };

class TLogSink {
  public:
    virtual ~TLogSink() = default;
    virtual void Write(TLogLevel level, const std::string& line) = 0;
};

// The system's log: syslog as "aktualizace" on POSIX systems, the Application event log under
// the source "Aktualizace" on Windows.
TLogSink& SystemLog();

// Writes to the sink in force: the system log, or the one a TScopedLogSink put in its place.
void LogStep(const std::string& line);
void LogFailure(const std::string& what, const TStepResult& cause);

// Sends every entry to `sink` instead of the system log while it lives (tests).
class TScopedLogSink {
  public:
    explicit TScopedLogSink(TLogSink& sink);
    ~TScopedLogSink();
    TScopedLogSink(const TScopedLogSink&) = delete;
    TScopedLogSink& operator=(const TScopedLogSink&) = delete;

  private:
    TLogSink* previous_;
};
