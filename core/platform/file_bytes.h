#pragma once

// The one file access behind TFileBytes: a regular file opened for reading through its own
// descriptor or handle, which is held until the reader is destroyed. Opening never blocks: a
// FIFO or device put in the file's place is refused, not waited on.

#include <memory>
#include <string>

#include "files/random_access.h"
#include "step_result.h"

class TFolder;
struct TNativeFile;

// What the system can say of a held file without reading it, since it was last asked.
enum class THeldSince {
    Untouched,  // nothing but its writer opened it, and nothing wrote it after its writer was done
    Touched,    // something did, or may have: the file is to be read again
    Unwatched,  // nothing keeps watch on it (any more): only a read tells
};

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
    // The writer has written the whole file: its size is taken afresh, and from here on a
    // write by anyone, its own writer included, counts as a change.
    virtual void EndOfOwnWrites() = 0;
    // What happened to the held bytes since the hold began (from the first call) or since the
    // call before: Untouched vouches, without a read, that they are still the ones its writer
    // wrote (as far as they were when last asked).
    virtual THeldSince Since() = 0;
};

// The regular file `name` of `folder`, held as above, never through a link; fails when it is
// missing, no regular file, or (Windows) open for writing elsewhere. It vouches at most for
// the time since the hold (Windows, where nothing can write it meanwhile), so its bytes must be
// read once through it; elsewhere it is Unwatched.
TResultOf<std::unique_ptr<THeldFile>> HoldFileIn(const TFolder& folder, const std::string& name);

// The file open as `writer` under the name `name` of `folder`, held beside its writer and
// watched from here on, so that it can vouch for what happened to it since its writer
// created it (Linux: every open and write of it is noticed). Nothing where a hold cannot be
// taken beside its writer (Windows: the writer shares reading only, the hold no writing) or
// the name leads to another file.
std::unique_ptr<THeldFile> HoldWrittenFileIn(const TFolder& folder, const std::string& name,
                                             const TNativeFile& writer);

#ifdef __linux__
// Whether a hold taken beside its writer in the folder `path` is watched there (a file system
// whose every writer this kernel hears of); elsewhere the held build is read again instead.
bool HeldFilesWatchedAt(const std::string& path);
#endif
