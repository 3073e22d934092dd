#pragma once

// A file only its owner may read, made new: it is never created over an existing name (not even
// a dangling link), so a key already there is never lost. No Qt here.

#include <string>

#include "step_result.h"

// Creates `path` exclusively with owner-only access, writes `text`, flushes it to disk. On a
// failed write the half-written file is removed again.
TStepResult WriteNewSecretFile(const std::string& path, const std::string& text);
