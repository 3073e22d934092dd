#include "files/file_events.h"

#include <mutex>

namespace {

// Recursive: a sink may itself do file work that reports again.
std::recursive_mutex sinkMutex;
TFileEventSink* currentSink = nullptr;

}  // namespace

void NoteFileEvent(TFileEventKind kind, const std::string& folder, const std::string& name,
                   const std::string& to) {
    const std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    if (currentSink != nullptr) {
        currentSink->Seen(TFileEvent{kind, folder, name, to});
    }
}

TScopedFileEventSink::TScopedFileEventSink(TFileEventSink& sink) {
    const std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    previous_ = currentSink;
    currentSink = &sink;
}

TScopedFileEventSink::~TScopedFileEventSink() {
    const std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    currentSink = previous_;
}
