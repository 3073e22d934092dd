#pragma once

// The one file access behind TFileBytes: a regular file opened for reading through its own
// descriptor or handle, which is held until the reader is destroyed. Opening never blocks: a
// FIFO or device put in the file's place is refused, not waited on.

#include <memory>
#include <string>

#include "pe_image.h"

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
