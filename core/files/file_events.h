#pragma once

// A watch on the calls that make a replaced file durable: each side file's flush, each rename
// and each flush of a folder, in the order the system was asked. Nothing watches unless a test
// puts a sink in place; the file work itself never depends on it. No Qt here.

#include <string>

enum class TFileEventKind { FileFlushed, Renamed, FolderFlushed };

struct TFileEvent {
    TFileEventKind kind;
    std::string folder;  // the held folder's path, ending in a separator
    std::string name;    // the file flushed or renamed; empty for a folder's flush
    std::string to;      // a rename's new name
};

class TFileEventSink {
  public:
    virtual ~TFileEventSink() = default;
    virtual void Seen(const TFileEvent& event) = 0;
};

// Hands the event to the sink in force, if any; safe from any thread.
void NoteFileEvent(TFileEventKind kind, const std::string& folder, const std::string& name,
                   const std::string& to = {});

// Sends every event to `sink` while it lives (tests).
class TScopedFileEventSink {
  public:
    explicit TScopedFileEventSink(TFileEventSink& sink);
    ~TScopedFileEventSink();
    TScopedFileEventSink(const TScopedFileEventSink&) = delete;
    TScopedFileEventSink& operator=(const TScopedFileEventSink&) = delete;

  private:
    TFileEventSink* previous_;
};
