#include "files/paths.h"

bool IsSystemPathSeparator(char c) {
    return c == '\\' || c == '/';
}

// std::filesystem would read a narrow text in the ANSI code page.
bool FileNamesIgnoreCase() {
    return true;
}

std::filesystem::path PathFromUtf8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
