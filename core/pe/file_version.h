#pragma once

// The installed version from an executable's version resource. No Qt here.

#include <cstdint>
#include <string>

// "%d.%02d.%02d.%02d" of the file version, blank-padded; empty when there is none.
std::string GetFileVersionText(const std::string& path);

// The text for a file version given as its two 32-bit words.
std::string FormatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS);
