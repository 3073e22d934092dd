#pragma once

// Earlier versions of what a release publishes, as `--previous` gives them: an earlier build,
// an earlier version of one listed file (NAME=PATH), or a folder holding an earlier release or
// an installed program. Both `release` (to make patches) and `check` (to apply them) read
// them. No Qt here.

#include <string>
#include <vector>

#include "UProfiles.h"
#include "step_result.h"

// One earlier version of a file of the release.
struct TEarlierFile {
    std::string name;  // the profile's tmpExe name for the build, else the listed name
    std::string path;  // the maker's file
};

// The earlier files that the `--previous` values `given` name for the program `profile` at
// `major` whose release lists `listed`, in the order given; or the refusal, as the maker reads
// it, in the failure's reason. A value that names an existing file or folder is that path;
// otherwise it is NAME=PATH, NAME listed.
TResultOf<std::vector<TEarlierFile>> FindEarlierFiles(const std::vector<std::string>& given,
                                                      const TProgramProfile& profile, int major,
                                                      const std::vector<std::string>& listed);
