#pragma once

// A file only its owner may read, made new: it is never created over an existing name (not even
// a dangling link), so a key already there is never lost. No Qt here.

#include <string>

#include "step_result.h"

// Creates `path` exclusively with owner-only access, writes `text`, flushes it to disk. On a
// failed write the half-written file is removed again.
TStepResult WriteNewSecretFile(const std::string& path, const std::string& text);

// Succeeds when no one but the file's owner may read or change `path`; else the reason says
// why others may (POSIX: its mode). On Windows the folder's access list decides and nothing is
// refused.
TStepResult CheckSecretFileKept(const std::string& path);
