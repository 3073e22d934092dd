#pragma once

// The platform's reading of an executable's version resource, behind GetFileVersionText.

#include <cstdint>
#include <optional>
#include <string>

// dwFileVersionMS and dwFileVersionLS of the resource's fixed part.
struct TFileVersionWords {
    std::uint32_t versionMS = 0;
    std::uint32_t versionLS = 0;
};

// The file version of the regular file at `path`; nothing when it has no readable version
// resource.
std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path);
