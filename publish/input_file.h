#pragma once

// The maker's own files given on the command line: read only as regular files, piece by piece,
// with a plain reason when they cannot be. No Qt here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "step_result.h"

// Succeeds when `path` names a regular file that opens for reading; else the reason says why
// it cannot be read ("no such file", ...).
TStepResult CheckInputFile(const std::string& path);

// The size of the regular file at `path`, or why there is none.
TResultOf<std::uint64_t> InputFileSize(const std::string& path);

// Hands the file's bytes to `piece` in order, a MiB at a time, never the whole file at once.
// `piece` may stop the reading with a failure of its own, which is returned.
TStepResult ReadInPieces(
    const std::string& path,
    const std::function<TStepResult(const char* data, std::size_t size)>& piece);

// A text file of at most `limit` bytes, whole.
TResultOf<std::string> ReadInputText(const std::string& path, std::size_t limit);

// The SHA-256 of the regular file at `path` (64 lowercase hex digits), read in pieces.
TResultOf<std::string> Sha256OfInputFile(const std::string& path);
