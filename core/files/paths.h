#pragma once

// Paths as UTF-8 text, and the two kinds of separator: a listed name's (from the server, the
// same on every system) and this system's own. No Qt here.

#include <filesystem>
#include <string>

// "/" and "\" both separate the components of a name the update document lists.
inline bool IsListedNameSeparator(char c) {
    return c == '/' || c == '\\';
}

// "/" here; "\" and "/" on Windows.
bool IsSystemPathSeparator(char c);

// Whether this system takes two names that differ only in ASCII letter case for one file.
bool FileNamesIgnoreCase();

// The folder part of `path`, up to and including its last separator (empty for a bare name),
// and the name after it.
std::string FolderOfPath(const std::string& path);
std::string NameOfPath(const std::string& path);

std::filesystem::path PathFromUtf8(const std::string& path);
std::string Utf8FromPath(const std::filesystem::path& path);
