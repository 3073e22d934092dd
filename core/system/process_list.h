#pragma once

// Whether the program (or its side build) is running, under any user. No Qt here.

#include <string>

#include "UProfiles.h"

bool IsProgramRunning(const TProgramProfile& profile);

// The file name of a process matches the profile's exe or tmpExe, ASCII case ignored.
bool IsProgramFileName(const std::string& fileName, const TProgramProfile& profile);
