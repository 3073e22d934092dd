#pragma once

// File work in the program folder. Paths are UTF-8 text. No Qt here.

#include <filesystem>
#include <string>

std::filesystem::path PathFromUtf8(const std::string& path);

// A regular file exists at `path` (links followed; a folder or a dangling link is no file).
bool FileExists(const std::string& path);

// Deletes the file at `path`; false when it is still there afterwards.
bool DeleteFileAt(const std::string& path);

// Copies `from` to `to`, replacing what is there; the copy is flushed to disk before true.
bool CopyFileReplacing(const std::string& from, const std::string& to);

// `name` is a relative path that stays inside the folder it is appended to: not empty, no
// leading separator, no ":", no ".." component; "/" and "\" both count as separators.
bool IsSafeRelativeName(const std::string& name);

// The file starts with an "MZ" header whose PE signature lies inside the file.
bool IsWindowsExecutable(const std::string& path);
