// The installed version read by the project's own PE reader, through POSIX file access.

#include "platform/file_version_reader.h"

#include "pe/pe_version_reader.h"
#include "platform/file_bytes.h"

std::optional<TFileVersionWords> ReadFileVersionWords(const std::string& path) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytes(path, TLinkRule::Follow);
    if (!file) {
        return std::nullopt;
    }
    return ReadPeVersionWords(*file);
}
