#pragma once

// The project's own reader of a PE file's version resource (RT_VERSION, its first name and first
// language, then VS_FIXEDFILEINFO), bounds-checked at every step: a malformed or truncated file
// gives nothing. It reads through TFileBytes, so each platform supplies its own file access.
// No Qt here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_version_reader.h"

using TBytes = std::vector<unsigned char>;

// Random access to one file's bytes.
class TFileBytes {
  public:
    virtual ~TFileBytes() = default;
    // Exactly `length` bytes at `offset`; nothing when any of them lies outside the file or
    // cannot be read.
    virtual std::optional<TBytes> ReadAt(std::uint64_t offset, std::size_t length) const = 0;
};

std::optional<TFileVersionWords> ReadPeVersionWords(const TFileBytes& file);
