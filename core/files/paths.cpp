#include "files/paths.h"

namespace {

std::size_t NameStart(const std::string& path) {
    std::size_t start = path.size();
    while (start > 0 && !IsSystemPathSeparator(path[start - 1])) {
        --start;
    }
    return start;
}

}  // namespace

std::string FolderOfPath(const std::string& path) {
    return path.substr(0, NameStart(path));
}

std::string NameOfPath(const std::string& path) {
    return path.substr(NameStart(path));
}
