#pragma once

// The project's one reader of a PE image's headers: the DOS header, the PE signature, the file
// header, the optional header's data directories (PE32 and PE32+) and the section table, with
// RVA-to-file-offset mapping on top. Every offset and size comes from the file, so each is
// checked before it is used, in 64-bit arithmetic so that no field near 4 GiB wraps round into
// the file. It reads through TFileBytes, so each platform supplies its own file access. No Qt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/random_access.h"

struct TPeSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

// An entry of the optional header's data directory: an RVA and a size (a file offset for the
// certificate table).
struct TPeDataDirectory {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

constexpr std::uint32_t kPeResourceDirectory = 2;
constexpr std::uint32_t kPeCertificateDirectory = 4;

class TPeHeaders {
  public:
    // The headers of `file`: "MZ", the PE signature at e_lfanew, the file header and a section
    // table of at least one section, all inside the file. An optional header that is neither
    // PE32 nor PE32+ leaves the image without data directories.
    static std::optional<TPeHeaders> Read(const TFileBytes& file);

    // Entry `index` of the data directory; nothing when the optional header declares fewer
    // entries or is too short to hold it.
    std::optional<TPeDataDirectory> DataDirectory(std::uint32_t index) const;

    // The file offset of `length` bytes at `rva`, all inside the raw data of the first section
    // that holds `rva`.
    std::optional<std::uint64_t> FileOffsetOf(std::uint64_t rva, std::uint64_t length) const;
    std::optional<TBytes> ReadRva(const TFileBytes& file, std::uint64_t rva,
                                  std::size_t length) const;

    // Every section's raw data lies inside a file of `fileSize` bytes.
    bool SectionDataInside(std::uint64_t fileSize) const;
    // The certificate table, when the image has one, lies inside a file of `fileSize` bytes.
    bool CertificateTableInside(std::uint64_t fileSize) const;

  private:
    std::vector<TPeSection> sections_;
    std::vector<TPeDataDirectory> directories_;
};

// The file is a complete Windows executable: its headers as TPeHeaders::Read wants them, every
// section's raw data and the certificate table inside the file. A body cut short fails.
bool IsCompleteWindowsExecutable(const TFileBytes& file);

std::uint16_t ReadLittleEndian16(const TBytes& bytes, std::size_t at);
std::uint32_t ReadLittleEndian32(const TBytes& bytes, std::size_t at);

class TFolder;

// The file is a complete Windows executable: an "MZ" header, the PE signature, the file
// header, the section table (at least one section) and every section's raw data lie inside
// the file, as does the certificate table when there is one. A body cut short fails. The file
// itself is never a link, and a FIFO or device in its place is refused without waiting.
bool IsWindowsExecutable(const std::string& path);
// The same for the file `name` of `folder`, opened through the held folder.
bool IsWindowsExecutable(const TFolder& folder, const std::string& name);
