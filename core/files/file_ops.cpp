#include "files/file_ops.h"

#include <array>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "ascii.h"
#include "files/folder.h"
#include "files/paths.h"
#include "platform/file_bytes.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> SplitAtSeparators(std::string_view name) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsListedNameSeparator(name[i])) {
            components.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return components;
}

bool HasControlCharacter(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32) {
            return true;
        }
    }
    return false;
}

// Windows drops trailing dots and blanks, so "...", ". ." or ".. " may end up as "." or "..".
bool IsDotsAndBlanksOnly(std::string_view component) {
    return component.find_first_not_of(". ") == std::string_view::npos;
}

// "NUL", "con.txt", "COM1 .dll" and the like open a device on Windows, not a file.
bool IsWindowsDeviceName(std::string_view component) {
    std::string stem(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = AsciiLower(c);
    }
    static constexpr std::array<std::string_view, 6> kNames{"con", "prn",    "aux",
                                                            "nul", "conin$", "conout$"};
    for (const std::string_view device : kNames) {
        if (stem == device) {
            return true;
        }
    }
    if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) {
        return false;
    }
    const std::string_view number = std::string_view(stem).substr(3);
    // A digit, or the superscripts one to three that Windows also takes for ports.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool IsSafeComponent(std::string_view component, bool isLast) {
    if (component.empty() || IsWindowsDeviceName(component)) {
        return false;
    }
    if (component == ".") {
        return !isLast;
    }
    return !IsDotsAndBlanksOnly(component);
}

}  // namespace

bool FileExists(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(PathFromUtf8(path), error);
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || IsListedNameSeparator(name.front()) ||
        name.find(':') != std::string::npos || HasControlCharacter(name)) {
        return false;
    }
    const std::vector<std::string_view> components = SplitAtSeparators(name);
    if (IsSideFileNameInAnyCase(components.back())) {
        return false;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!IsSafeComponent(components[i], i + 1 == components.size())) {
            return false;
        }
    }
    return true;
}
