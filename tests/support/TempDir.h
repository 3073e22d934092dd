#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#ifdef __linux__
#include "platform/file_bytes.h"
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // The folder's path, without a final separator.
    const std::string& Path() const { return path_; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const;

  private:
    std::string path_;
};

// Paths are UTF-8 on every platform.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

// Every regular file below `folder` by its relative path ("/" between folders), with its
// content, or the label that `labels` gives that content.
std::map<std::string, std::string> FilesIn(const std::string& folder,
                                           const std::map<std::string, std::string>& labels = {});

// Polls `condition` every 10 ms until it holds or `timeout` has passed; a process just started
// needs a moment to show under its own name.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Removes the folder and everything in it (on Windows past MAX_PATH too, and read-only files).
// On Windows a program a test has just started holds its file until it has ended, so the
// removal is tried again for a while.
void RemoveTree(const std::string& path);

#ifdef _WIN32
// The tests' own way past MAX_PATH, independent of the code under test: "\\?\" before the
// absolute path, "\" between its parts; an extended path as it is. std::filesystem and the
// helpers here take it (but mingw's std::filesystem walks no folder past MAX_PATH).
std::string ExtendedForm(const std::string& path);
#endif

// Makes a symbolic link; false where the platform's library cannot (mingw's std::filesystem
// answers "Function not implemented"), so the test can skip with a reason. Other failures throw.
bool TryMakeSymlink(const std::string& target, const std::string& link);

#define MAKE_SYMLINK_OR_SKIP(target, link) \
    if (!TryMakeSymlink(target, link))     \
    GTEST_SKIP() << "this platform's std::filesystem cannot make symbolic links"

#ifdef __linux__
// Where the update trusts a watch on a held file instead of reading it again; elsewhere (an
// overlay, a network file system) it reads the file again, as it should.
#define WATCHED_FILE_SYSTEM_OR_SKIP(path) \
    if (!HeldFilesWatchedAt(path))        \
    GTEST_SKIP() << "the temporary folder's file system is not one the update watches"
#endif
