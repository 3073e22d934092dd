#pragma once

// The project's own reader of a PE file's version resource (RT_VERSION, its first name and first
// language, then VS_FIXEDFILEINFO), bounds-checked at every step: a malformed or truncated file
// gives nothing. The headers and RVAs come from TPeHeaders. No Qt here.

#include <optional>

#include "pe/pe_image.h"
#include "platform/file_version_reader.h"

std::optional<TFileVersionWords> ReadPeVersionWords(const TFileBytes& file);
