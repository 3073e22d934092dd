/*
 * Writes log lines to syslog through one shared sink, which the first SystemLog() call opens.
 */
#include <syslog.h>

#include "system/event_log.h"

namespace {

class TSyslog final : public TLogSink {
  public:
    // openlog may keep the pointer itself, so the name must outlive the sink.
    TSyslog() { ::openlog("aktualizace", LOG_PID, LOG_USER); }
    ~TSyslog() override { ::closelog(); }

    void Write(TLogLevel level, const std::string& line) override {
        // The line is data, never a format.
        ::syslog(level == TLogLevel::Failure ? LOG_ERR : LOG_INFO, "%s", line.c_str());
    }
};

}  // namespace

TLogSink& SystemLog() {
    static TSyslog log;
    return log;
}
