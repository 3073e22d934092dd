#pragma once

// Starting the new build, detached, from an argument list, never through a shell. No Qt here.

#include <optional>
#include <string>

#include "step_result.h"

// Starts the program at `path` with `workDir` as its working folder; fails when it could not be
// started at all. The program inherits no descriptor or handle of the updater.
TStepResult StartProgram(const std::string& path, const std::string& workDir);

// The Wine prefix holding `folder`: the nearest ancestor (or the folder itself) that holds
// both "drive_c" and "system.reg".
std::optional<std::string> FindWinePrefix(const std::string& folder);
