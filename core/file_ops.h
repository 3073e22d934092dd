#pragma once

// File work in the program folder. Paths are UTF-8 text. No Qt here.

#include <filesystem>
#include <string>

std::filesystem::path PathFromUtf8(const std::string& path);
std::string Utf8FromPath(const std::filesystem::path& path);

// A regular file exists at `path` (links followed; a folder or a dangling link is no file).
bool FileExists(const std::string& path);

// Deletes the file (or link) at `path`, never a folder; false when it is still there afterwards.
bool DeleteFileAt(const std::string& path);

// Copies `from` to `to`, replacing what is there; the copy is flushed to disk before true.
bool CopyFileReplacing(const std::string& from, const std::string& to);

// `name` is a relative path that stays inside the folder it is appended to: not empty, no
// leading separator, no ":", no ".." component; "/" and "\" both count as separators.
// Also refused, as Windows or Linux could read them as something else than a file of the
// folder: control characters, empty components (a final separator names a folder), a final
// "." component, components of dots and blanks only other than ".", and device names.
bool IsSafeRelativeName(const std::string& name);

// The file starts with an "MZ" header whose PE signature lies inside the file.
bool IsWindowsExecutable(const std::string& path);
