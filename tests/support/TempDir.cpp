/*
 * Gives tests their scratch folders and the file work around them: making and removing trees,
 * reading and writing whole files, listing a tree, making links and waiting for a condition.
 * TTempDir owns one folder for its lifetime, while the free functions work on whatever UTF-8 path
 * they get. On Windows, RemoveTree and FilesIn first bring the path to the extended form and then
 * walk it with system calls; elsewhere they use std::filesystem. Failures mostly surface as
 * exceptions, but the TTempDir destructor drops them.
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
#include <vector>

#include "files/file_ops.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

// Draws random names until one can be created, and gives up after 100 tries, for instance when the
// temporary folder cannot be written.
TTempDir::TTempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("aktualizace-test-" + std::to_string(random()));
        std::error_code error;
        // create_directory returns false for a folder that already exists, so a name in use leads
        // to another try and the destructor never deletes a folder this object did not make.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TTempDir::~TTempDir() {
    // The error_code overloads report failures without throwing, which a destructor needs: an
    // exception escaping it would end the program.
    std::error_code error;
    // Tests may leave read-only folders (and, on Windows, read-only files, which cannot be
    // deleted) behind; give the rights back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Kept apart from `error`, which ends the loop: one entry whose rights cannot be changed
        // must not stop the walk. An entry gets its rights before increment() opens it, so a
        // locked folder can still be entered.
        std::error_code ignored;
        // fs::permissions follows symbolic links, so without this test the rights of a target
        // outside the folder would change.
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // The iterator visits what is below the folder but not the folder itself, so it gets its
    // rights here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

std::string TTempDir::File(const std::string& name) const {
    return path_ + "/" + name;
}

#ifdef _WIN32
// Windows does not normalise a path behind this prefix, so the path must be absolute and have its
// separators converted first: "C:/t/a" becomes "\\?\C:\t\a".
std::string ExtendedForm(const std::string& path) {
    if (path.starts_with("\\\\?\\")) {
        return path;
    }
    return Utf8FromPath(
        fs::path(L"\\\\?\\" + fs::absolute(PathFromUtf8(path)).make_preferred().wstring()));
}

namespace {

// The entries of a folder (not "." and ".."), read through the system's own calls: mingw's
// std::filesystem walks no folder past MAX_PATH, even in the extended form.
std::vector<WIN32_FIND_DATAW> EntriesOf(const std::wstring& folder) {
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    // A folder that cannot be listed gives the same empty result as an empty one; RemoveExtended
    // then learns of the trouble from RemoveDirectoryW.
    if (find == INVALID_HANDLE_VALUE) {
        return entries;
    }
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") {
            entries.push_back(entry);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return entries;
}

// A junction or a link to a folder carries both attributes and does not count as a folder, so the
// recursive walks here stay inside their tree.
bool IsFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Removes a file, or a folder with everything in it.
bool RemoveExtended(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path that is already gone counts as removed, so a repeated try succeeds when something
    // else finished the work. Any other error is a failure.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (IsFolder(attributes)) {
        for (const WIN32_FIND_DATAW& entry : EntriesOf(path)) {
            // The result can be dropped: an entry left behind keeps the folder from being empty,
            // so RemoveDirectoryW below fails and reports it.
            RemoveExtended(path + L"\\" + entry.cFileName);
        }
        return RemoveDirectoryW(path.c_str()) != 0;
    }
    // Windows deletes no read-only file.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != 0;
}

// The regular files below `folder` by relative path, "/" between folders.
void AddRegularFiles(const std::wstring& folder, const std::string& prefix,
                     std::vector<std::string>& names) {
    for (const WIN32_FIND_DATAW& entry : EntriesOf(folder)) {
        const std::string name = prefix + Utf8FromPath(fs::path(entry.cFileName));
        if (IsFolder(entry.dwFileAttributes)) {
            // The path to search grows with "\" while the reported name grows with "/": file b.txt
            // in subfolder a is found as folder\a\b.txt and listed as "a/b.txt".
            AddRegularFiles(folder + L"\\" + entry.cFileName, name + "/", names);
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            names.push_back(name);
        }
    }
}

// Seven is the length of "\\?\C:\", so a drive's root keeps its separator, while "\\?\C:\t\" with
// nine characters is cut to "\\?\C:\t".
std::wstring WithoutFinalSeparator(std::wstring path) {
    while (path.size() > 7 && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

}  // namespace

void RemoveTree(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::wstring extended = WithoutFinalSeparator(PathFromUtf8(ExtendedForm(path)).wstring());
    // Each try walks again what the last one left. The deadline is looked at after a failed try,
    // so at least one is made.
    while (!RemoveExtended(extended)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw fs::filesystem_error(
                "cannot remove", PathFromUtf8(path),
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
#else
void RemoveTree(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::error_code error;
        // A path that does not exist is no error to remove_all, so removing twice is fine.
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
#endif

bool TryMakeSymlink(const std::string& target, const std::string& link) {
    try {
        fs::create_symlink(PathFromUtf8(target), PathFromUtf8(link));
        return true;
    } catch (const fs::filesystem_error& error) {
        // These two codes mean that links are not supported at all. Others, such as a link name
        // already taken, reach the test as exceptions.
        if (error.code() == std::errc::function_not_supported ||
            error.code() == std::errc::operation_not_supported) {
            return false;
        }
        throw;
    }
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    // For an empty file this sets the fail bit of `content`, not of `in`; str() still gives the
    // empty string.
    content << in.rdbuf();
    return content.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << content;
    // Output is buffered, so a write error may show only at the flush; the stream's destructor
    // would swallow it. A file that did not open is caught here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::string, std::string> FilesIn(const std::string& folder,
                                           const std::map<std::string, std::string>& labels) {
    std::map<std::string, std::string> files;
    // A label replaces the content only when the whole content equals its key, so a test can
    // compare short names instead of long bytes.
    const auto add = [&](const std::string& name, const std::string& content) {
        const auto label = labels.find(content);
        files[name] = label != labels.end() ? label->second : content;
    };
#ifdef _WIN32
    const std::wstring extended =
        WithoutFinalSeparator(PathFromUtf8(ExtendedForm(folder)).wstring());
    std::vector<std::string> names;
    AddRegularFiles(extended, "", names);
    for (const std::string& name : names) {
        std::string native = name;
        // An extended path takes no "/" as a separator, so the listed name is turned back before
        // reading, while the map keeps the "/" form.
        std::replace(native.begin(), native.end(), '/', '\\');
        add(name, ReadWholeFile(Utf8FromPath(fs::path(extended)) + "\\" + native));
    }
#else
    for (const auto& entry : fs::recursive_directory_iterator(PathFromUtf8(folder))) {
        if (entry.is_regular_file()) {
            add(Utf8FromPath(fs::relative(entry.path(), PathFromUtf8(folder))),
                ReadWholeFile(Utf8FromPath(entry.path())));
        }
    }
#endif
    return files;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is asked before the clock, so even a zero timeout checks it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
