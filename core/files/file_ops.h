#pragma once

// File work in the program folder. Paths are UTF-8 text. No Qt here.

#include <string>

#include "files/paths.h"
#include "platform/file_bytes.h"
#include "step_result.h"

class TFolder;
class TOutputFile;

// A regular file exists at `path` (links followed; a folder or a dangling link is no file).
bool FileExists(const std::string& path);

// Copies the file `name` of `folder` into `copy`, created but not yet written, and finishes it;
// the caller commits or drops it. A link at `name` is followed only with TLinkRule::Follow.
// Never waits on a FIFO or device: what is not a regular file is refused.
TStepResult CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy,
                     TLinkRule links = TLinkRule::Refuse);

// `name` is a relative path that stays inside the folder it is appended to: not empty, no
// leading separator, no ":", no ".." component; "/" and "\" both count as separators.
// Also refused, as Windows or Linux could read them as something else than a file of the
// folder: control characters, empty components (a final separator names a folder), a final
// "." component, components of dots and blanks only other than ".", and device names. A file
// named like the updater's own side files is refused too: the next update would remove it.
bool IsSafeRelativeName(const std::string& name);
