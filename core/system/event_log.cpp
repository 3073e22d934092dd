#include "system/event_log.h"

namespace {

TLogSink* gSink = nullptr;

TLogSink& Sink() {
    return gSink != nullptr ? *gSink : SystemLog();
}

}  // namespace

void LogStep(const std::string& line) {
    Sink().Write(TLogLevel::Step, line);
}

void LogFailure(const std::string& what, const TStepResult& cause) {
    Sink().Write(TLogLevel::Failure, what + " failed: " + cause.Text());
}

TScopedLogSink::TScopedLogSink(TLogSink& sink) : previous_(gSink) {
    gSink = &sink;
}

TScopedLogSink::~TScopedLogSink() {
    gSink = previous_;
}
