#pragma once

// The flushes and renames the system itself was asked for, as a test sees them on Linux: the
// test executable is linked with -Wl,--wrap for fsync, fdatasync and renameat
// (tests/CMakeLists.txt), so every call the code under test makes passes through a recorder
// before the real one. Files and folders are known by device and inode, as the disk knows
// them, not by the names or the events the code reports itself.

#include <string>
#include <vector>

// TFileIdentity: the core's own device and inode of a file.
#include "native_handles.h"

struct TSyncCall {
    enum class TKind { Flushed, Renamed };
    TKind kind = TKind::Flushed;
    // The file or folder flushed; for a rename, the file renamed.
    TFileIdentity file;
    // For a rename: the folder that holds the new name, and the two names.
    TFileIdentity folder;
    std::string from;
    std::string to;
};

// Records every call that succeeded, from any thread, while it lives.
class TScopedSyncCalls {
  public:
    TScopedSyncCalls();
    ~TScopedSyncCalls();
    TScopedSyncCalls(const TScopedSyncCalls&) = delete;
    TScopedSyncCalls& operator=(const TScopedSyncCalls&) = delete;

    // The calls so far, in the order they returned.
    std::vector<TSyncCall> Calls() const;
};

// The identity of the file or folder at `path`, not following a final link.
TFileIdentity IdentityOf(const std::string& path);
