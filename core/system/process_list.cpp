#include "system/process_list.h"

bool IsProgramFileName(const std::string& fileName, const TProgramProfile& profile) {
    // A process without a name never matches, not even a profile left empty.
    if (fileName.empty()) {
        return false;
    }
    return EqualsIgnoringAsciiCase(fileName, profile.exe) ||
           EqualsIgnoringAsciiCase(fileName, profile.tmpExe);
}
