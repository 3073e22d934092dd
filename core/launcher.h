#pragma once

// Starting the new build, detached, from an argument list, never through a shell. No Qt here.

#include <optional>
#include <string>

// Starts the program at `path` with `workDir` as its working folder; false when it could not be
// started at all.
bool StartProgram(const std::string& path, const std::string& workDir);

// The Wine prefix holding `folder`: the nearest ancestor (or the folder itself) that holds
// both "drive_c" and "system.reg".
std::optional<std::string> FindWinePrefix(const std::string& folder);
