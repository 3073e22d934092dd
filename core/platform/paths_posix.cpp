#include "files/paths.h"

bool IsSystemPathSeparator(char c) {
    return c == '/';
}

bool FileNamesIgnoreCase() {
    return false;
}

std::filesystem::path PathFromUtf8(const std::string& path) {
    return std::filesystem::path(path);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}
