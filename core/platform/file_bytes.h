#pragma once

// The one file access behind TFileBytes: a regular file opened for reading through its own
// descriptor or handle, which is held until the reader is destroyed. Opening never blocks: a
// FIFO or device put in the file's place is refused, not waited on.

#include <memory>
#include <string>

#include "files/random_access.h"
#include "step_result.h"

class TFolder;

enum class TLinkRule {
    Follow,  // a link at the path is followed, as for a file the user named
    Refuse,  // a link, junction or other reparse point is no file
};

// The regular file at `path`; nothing when it is missing, not a regular file or, with
// TLinkRule::Refuse, a link.
std::unique_ptr<TFileBytes> OpenFileBytes(const std::string& path, TLinkRule links);

// The regular file `name` of `folder`, opened through the held folder and never through a link.
std::unique_ptr<TFileBytes> OpenFileBytesIn(const TFolder& folder, const std::string& name);

// A file held open for reading from before its last check until the system has started it.
// On Windows the handle shares reading only: nothing can write or delete the file, or rename
// anything over it, while it is held, and a start still opens it for running.
class THeldFile : public TFileBytes {
  public:
    using TFileBytes::TFileBytes;
    // The name `name` of `folder` still leads to this very file.
    virtual bool IsNamed(const TFolder& folder, const std::string& name) const = 0;
};

// The regular file `name` of `folder`, held as above, never through a link; fails when it is
// missing, no regular file, or (Windows) open for writing elsewhere.
TResultOf<std::unique_ptr<THeldFile>> HoldFileIn(const TFolder& folder, const std::string& name);

// Whether a file can be held as above while its own writer still has it open. On Windows the
// writer shares reading only and a hold shares no writing, so each excludes the other.
bool CanHoldWhileWritten();
