#include "system/launcher.h"

#include <filesystem>
#include <system_error>

#include "files/file_ops.h"

namespace fs = std::filesystem;

namespace {

bool IsWinePrefix(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder / "drive_c", error) &&
           fs::is_regular_file(folder / "system.reg", error);
}

}  // namespace

std::optional<std::string> FindWinePrefix(const std::string& folder) {
    std::error_code error;
    fs::path current = fs::absolute(PathFromUtf8(folder), error).lexically_normal();
    if (error) {
        return std::nullopt;
    }
    // "/a/b/" and "/a/b" name the same folder; start from the one without the separator.
    if (!current.has_filename() && current.has_relative_path()) {
        current = current.parent_path();
    }
    for (;;) {
        if (IsWinePrefix(current)) {
            return Utf8FromPath(current);
        }
        const fs::path parent = current.parent_path();
        if (parent == current) {
            return std::nullopt;
        }
        current = parent;
    }
}
