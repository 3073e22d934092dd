/*
 * Decides whether a process's file name is one of a profile's two executables, exe or tmpExe,
 * ignoring the case of A to Z only.
 */
#include "process_list.h"

namespace {

char AsciiLower(char c) {
    // Other bytes pass unchanged, so accented UTF-8 letters must match in case too.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsProgramFileName(const std::string& fileName, const TProgramProfile& profile) {
    // A process without a name never matches, not even a profile left empty.
    if (fileName.empty()) {
        return false;
    }
    return EqualsIgnoringAsciiCase(fileName, profile.exe) ||
           EqualsIgnoringAsciiCase(fileName, profile.tmpExe);
}
