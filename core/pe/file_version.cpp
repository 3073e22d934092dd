/*
 * Reads a file's version words and joins their four 16-bit halves with dots; a missing file and
 * one without version words both give empty text.
 */
#include "pe/file_version.h"

#include "UProfiles.h"
#include "files/file_ops.h"
#include "platform/file_version_reader.h"

std::string FormatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS) {
    // High half first: a versionMS of 0x0002000C gives 2, then 12.
    return std::to_string(versionMS >> 16) + "." + FormatPadded2(versionMS & 0xFFFF) + "." +
           FormatPadded2(versionLS >> 16) + "." + FormatPadded2(versionLS & 0xFFFF);
}

std::string GetFileVersionText(const std::string& path) {
    if (!FileExists(path)) {
        return "";
    }
    const std::optional<TFileVersionWords> words = ReadFileVersionWords(path);
    if (!words) {
        return "";
    }
    return FormatFileVersion(words->versionMS, words->versionLS);
}
