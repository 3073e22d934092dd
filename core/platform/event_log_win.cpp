#include <windows.h>

#include "platform/windows_text.h"
#include "system/event_log.h"

namespace {

// An unregistered source still reaches the Application log; the viewer then only notes that
// the message file is missing and shows the text as it is.
class TEventLog final : public TLogSink {
  public:
    TEventLog() : source_(RegisterEventSourceW(nullptr, L"Aktualizace")) {}
    ~TEventLog() override {
        if (source_ != nullptr) {
            DeregisterEventSource(source_);
        }
    }
    TEventLog(const TEventLog&) = delete;
    TEventLog& operator=(const TEventLog&) = delete;

    void Write(TLogLevel level, const std::string& line) override {
        if (source_ == nullptr) {
            return;
        }
        const std::wstring text = WideFromUtf8(line);
        const wchar_t* strings[] = {text.c_str()};
        const WORD type =
            level == TLogLevel::Failure ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
        ReportEventW(source_, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    }

  private:
    HANDLE source_;
};

}  // namespace

TLogSink& SystemLog() {
    static TEventLog log;
    return log;
}
