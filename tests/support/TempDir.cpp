/*
 * Gives tests their own temporary folder and the file helpers they use in it. Reading, writing and
 * listing throw on failure, while the folder's destructor swallows errors. Removal and waiting
 * poll against a steady clock, so a change of the system time does not shorten or stretch them.
 */
#include "TempDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "file_ops.h"

namespace fs = std::filesystem;

TTempDir::TTempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("aktualizace-test-" + std::to_string(random()));
        std::error_code error;
        // True only when this call made the folder. A name that already exists gives false, so
        // another test's folder is never taken over, and the next random number is tried.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TTempDir::~TTempDir() {
    std::error_code error;
    // Tests may leave read-only folders (and, on Windows, read-only files, which cannot be
    // deleted) behind; give the rights back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // A separate error code, because the loop ends when its own is set; one entry that refuses
        // the change must not stop the walk.
        std::error_code ignored;
        // Changing rights follows a symbolic link, which could lead to a file outside this folder.
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // The walk visits only what lies below the folder, so the folder itself needs its rights back
    // here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

std::string TTempDir::File(const std::string& name) const {
    return path_ + "/" + name;
}

void RemoveTree(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::error_code error;
        // A folder that does not exist is no error, so the function returns at once.
        fs::remove_all(PathFromUtf8(path), error);
        if (!error) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw fs::filesystem_error("cannot remove", PathFromUtf8(path), error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TryMakeSymlink(const std::string& target, const std::string& link) {
    try {
        fs::create_symlink(PathFromUtf8(target), PathFromUtf8(link));
        return true;
    } catch (const fs::filesystem_error& error) {
        // Only these two codes mean that links are not supported; a missing parent folder or an
        // existing link name, for instance, is thrown on.
        if (error.code() == std::errc::function_not_supported ||
            error.code() == std::errc::operation_not_supported) {
            return false;
        }
        throw;
    }
}

std::string ReadWholeFile(const std::string& path) {
    // Binary mode keeps line ends and executable bytes unchanged on Windows.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing brings out a failure of the buffered write here, where it can be thrown; the
    // stream's destructor would hide it. A file that could not be opened fails here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::string, std::string> FilesIn(const std::string& folder,
                                           const std::map<std::string, std::string>& labels) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(PathFromUtf8(folder))) {
        // Folders are not listed, so an empty one leaves no trace in the result.
        if (entry.is_regular_file()) {
            const std::string content = ReadWholeFile(Utf8FromPath(entry.path()));
            const auto label = labels.find(content);
            std::string name = Utf8FromPath(fs::relative(entry.path(), PathFromUtf8(folder)));
#ifdef _WIN32
            std::replace(name.begin(), name.end(), '\\', '/');
#endif
            files[name] = label != labels.end() ? label->second : content;
        }
    }
    return files;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock, so it is checked at least once even with a timeout
    // of zero, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
