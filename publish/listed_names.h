#pragma once

// Listed names the updater takes but that break the program folder: a maker's slip that both
// `release` (before writing) and `check` (in a served document) name. No Qt here.

#include <string>
#include <vector>

#include "UProfiles.h"
#include "step_result.h"

// Succeeds when `name` may be listed beside `listed` (the whole list, `name` among them); else
// the reason says what the update would do to the program folder with it. Names compare as
// the updater's own LocalNameKey does.
TStepResult CheckNameSparesFolder(const TProgramProfile& profile, const std::string& name,
                                  const std::vector<std::string>& listed);

// The path of the listed `listedName` below `folder`, its separators either kind.
std::string PathIn(const std::string& folder, const std::string& listedName);
