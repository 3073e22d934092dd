#pragma once

// Windows only: paths in the form that lifts the 260-character limit, and what a file must
// lose before it can be replaced. No Qt here.

#include <string>
#include <string_view>

// The UTF-8 `path` as the file API's extended wide path: made absolute against the working
// folder, "/" turned into "\", "." and ".." resolved, then "\\?\" put before a drive path and
// "\\?\UNC\" before a \\server\share path. An extended or device path is kept as it is.
std::wstring ExtendedPath(std::string_view path);

// Clears the read-only attribute of the regular file at `path` (never through a reparse point),
// which would stop its replacement or deletion.
void ClearReadOnly(const std::wstring& path);
