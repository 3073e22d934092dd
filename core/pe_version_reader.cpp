// Every offset and size comes from the file itself, so each one is checked before it is used,
// and only the few structures on the way are read: a large executable is never loaded whole.

#include "pe_version_reader.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace {

constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint16_t kVersionResourceType = 16;  // RT_VERSION
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::size_t kFixedFileInfoSize = 52;
// The version block's own length is a 16-bit word, so its key and fixed part lie in these bytes.
constexpr std::size_t kVersionBlockLimit = 0x10000;

std::uint16_t ReadU16(const TBytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t ReadU32(const TBytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

struct TSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

// The parts of the headers the resource lookup needs.
struct TImage {
    std::vector<TSection> sections;
    std::uint32_t resourceRva = 0;
};

// Where the COFF header says the optional header and the section table are.
struct TCoffHeader {
    std::uint64_t optionalOffset = 0;
    std::uint16_t optionalSize = 0;
    std::uint16_t sectionCount = 0;
};

std::optional<TCoffHeader> ReadCoffHeader(const TFileBytes& file) {
    const std::optional<TBytes> dos = file.ReadAt(0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') {
        return std::nullopt;
    }
    const std::uint64_t peOffset = ReadU32(*dos, 0x3C);
    const std::optional<TBytes> pe = file.ReadAt(peOffset, 24);
    if (!pe || (*pe)[0] != 'P' || (*pe)[1] != 'E' || (*pe)[2] != 0 || (*pe)[3] != 0) {
        return std::nullopt;
    }
    return TCoffHeader{peOffset + 24, ReadU16(*pe, 4 + 16), ReadU16(*pe, 4 + 2)};
}

// The resource entry of the optional header's data directory; it has to lie inside the optional
// header and within the number of entries it declares.
std::optional<std::uint32_t> ReadResourceRva(const TFileBytes& file, const TCoffHeader& coff) {
    const std::optional<TBytes> magic = file.ReadAt(coff.optionalOffset, 2);
    if (!magic) {
        return std::nullopt;
    }
    std::size_t countAt = 0;
    if (ReadU16(*magic, 0) == kOptionalMagicPe32) {
        countAt = 92;
    } else if (ReadU16(*magic, 0) == kOptionalMagicPe32Plus) {
        countAt = 108;
    } else {
        return std::nullopt;
    }
    const std::size_t directoryAt = countAt + 4 + kResourceDirectoryIndex * 8;
    if (coff.optionalSize < directoryAt + 8) {
        return std::nullopt;
    }
    const std::optional<TBytes> optional = file.ReadAt(coff.optionalOffset, directoryAt + 8);
    if (!optional || ReadU32(*optional, countAt) <= kResourceDirectoryIndex) {
        return std::nullopt;
    }
    const std::uint32_t rva = ReadU32(*optional, directoryAt);
    // As for Windows, a zero address means the file has no resources.
    if (rva == 0) {
        return std::nullopt;
    }
    return rva;
}

std::optional<std::vector<TSection>> ReadSectionTable(const TFileBytes& file,
                                                      const TCoffHeader& coff) {
    const std::optional<TBytes> table = file.ReadAt(coff.optionalOffset + coff.optionalSize,
                                                    coff.sectionCount * kSectionHeaderSize);
    if (!table) {
        return std::nullopt;
    }
    std::vector<TSection> sections;
    for (std::size_t at = 0; at < table->size(); at += kSectionHeaderSize) {
        sections.push_back(
            {ReadU32(*table, at + 12), ReadU32(*table, at + 16), ReadU32(*table, at + 20)});
    }
    return sections;
}

std::optional<TImage> ReadImageHeaders(const TFileBytes& file) {
    const std::optional<TCoffHeader> coff = ReadCoffHeader(file);
    if (!coff) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> resourceRva = ReadResourceRva(file, *coff);
    if (!resourceRva) {
        return std::nullopt;
    }
    std::optional<std::vector<TSection>> sections = ReadSectionTable(file, *coff);
    if (!sections) {
        return std::nullopt;
    }
    return TImage{std::move(*sections), *resourceRva};
}

// The file offset of `length` bytes at `rva`, all inside the raw data of the first section that
// holds `rva`.
std::optional<std::uint64_t> FileOffsetOf(const TImage& image, std::uint64_t rva,
                                          std::uint64_t length) {
    if (rva > UINT32_MAX) {
        return std::nullopt;
    }
    for (const TSection& section : image.sections) {
        const std::uint64_t start = section.virtualAddress;
        const std::uint64_t end = start + section.rawSize;
        if (rva >= start && rva < end) {
            if (length > end - rva) {
                return std::nullopt;
            }
            return section.rawOffset + (rva - start);
        }
    }
    return std::nullopt;
}

std::optional<TBytes> ReadRva(const TFileBytes& file, const TImage& image, std::uint64_t rva,
                              std::size_t length) {
    const std::optional<std::uint64_t> offset = FileOffsetOf(image, rva, length);
    if (!offset) {
        return std::nullopt;
    }
    return file.ReadAt(*offset, length);
}

struct TDirectoryEntry {
    std::uint32_t name = 0;
    std::uint32_t target = 0;

    bool IsSubdirectory() const { return (target & kSubdirectoryFlag) != 0; }
    std::uint64_t TargetOffset() const { return target & ~kSubdirectoryFlag; }
};

// Entries of the resource directory at `offset` from the resource root: `count` of them from
// index `first`, named ones first, and only if they lie in the file.
std::optional<std::vector<TDirectoryEntry>> ReadEntries(const TFileBytes& file, const TImage& image,
                                                        std::uint64_t offset, std::size_t first,
                                                        std::size_t count) {
    const std::optional<TBytes> raw =
        ReadRva(file, image,
                image.resourceRva + offset + kDirectoryHeaderSize + first * kDirectoryEntrySize,
                count * kDirectoryEntrySize);
    if (!raw) {
        return std::nullopt;
    }
    std::vector<TDirectoryEntry> entries;
    for (std::size_t at = 0; at < raw->size(); at += kDirectoryEntrySize) {
        entries.push_back({ReadU32(*raw, at), ReadU32(*raw, at + 4)});
    }
    return entries;
}

struct TDirectoryCounts {
    std::size_t named = 0;
    std::size_t withId = 0;
};

std::optional<TDirectoryCounts> ReadDirectoryCounts(const TFileBytes& file, const TImage& image,
                                                    std::uint64_t offset) {
    const std::optional<TBytes> header =
        ReadRva(file, image, image.resourceRva + offset, kDirectoryHeaderSize);
    if (!header) {
        return std::nullopt;
    }
    return TDirectoryCounts{ReadU16(*header, 12), ReadU16(*header, 14)};
}

// The entries with an ID of the directory at `offset` (at most 65535 of them).
std::optional<std::vector<TDirectoryEntry>> IdEntries(const TFileBytes& file, const TImage& image,
                                                      std::uint64_t offset) {
    const std::optional<TDirectoryCounts> counts = ReadDirectoryCounts(file, image, offset);
    if (!counts) {
        return std::nullopt;
    }
    return ReadEntries(file, image, offset, counts->named, counts->withId);
}

// The first entry, named or with an ID, of the directory at `offset`.
std::optional<TDirectoryEntry> FirstEntry(const TFileBytes& file, const TImage& image,
                                          std::uint64_t offset) {
    const std::optional<TDirectoryCounts> counts = ReadDirectoryCounts(file, image, offset);
    if (!counts || counts->named + counts->withId == 0) {
        return std::nullopt;
    }
    const std::optional<std::vector<TDirectoryEntry>> entries =
        ReadEntries(file, image, offset, 0, 1);
    if (!entries) {
        return std::nullopt;
    }
    return entries->front();
}

// The version resource is found three levels down: its type, its first name, its first language.
// The walk always takes exactly these three steps, so a directory that points back at one above
// it cannot make it loop.
std::optional<TDirectoryEntry> FindVersionDataEntry(const TFileBytes& file, const TImage& image) {
    const std::optional<std::vector<TDirectoryEntry>> types = IdEntries(file, image, 0);
    if (!types) {
        return std::nullopt;
    }
    const auto type = std::find_if(types->begin(), types->end(), [](const TDirectoryEntry& e) {
        return (e.name & 0xFFFF) == kVersionResourceType;
    });
    if (type == types->end() || !type->IsSubdirectory()) {
        return std::nullopt;
    }
    const std::optional<TDirectoryEntry> name = FirstEntry(file, image, type->TargetOffset());
    if (!name || !name->IsSubdirectory()) {
        return std::nullopt;
    }
    const std::optional<TDirectoryEntry> language = FirstEntry(file, image, name->TargetOffset());
    if (!language || language->IsSubdirectory()) {
        return std::nullopt;
    }
    return language;
}

// The fixed part follows the block's header (three 16-bit words) and its zero-terminated UTF-16
// key, at the next 32-bit boundary, as VerQueryValueW finds it. Its signature is not checked.
std::optional<TFileVersionWords> FixedPartOf(const TBytes& block) {
    std::size_t at = 6;
    while (at + 2 <= block.size() && ReadU16(block, at) != 0) {
        at += 2;
    }
    if (at + 2 > block.size()) {
        return std::nullopt;
    }
    const std::size_t fixedAt = (at + 2 + 3) & ~std::size_t{3};
    if (fixedAt + kFixedFileInfoSize > block.size()) {
        return std::nullopt;
    }
    return TFileVersionWords{ReadU32(block, fixedAt + 8), ReadU32(block, fixedAt + 12)};
}

std::optional<TFileVersionWords> ReadVersionResource(const TFileBytes& file, const TImage& image) {
    const std::optional<TDirectoryEntry> leaf = FindVersionDataEntry(file, image);
    if (!leaf) {
        return std::nullopt;
    }
    const std::optional<TBytes> dataEntry =
        ReadRva(file, image, image.resourceRva + leaf->TargetOffset(), kDataEntrySize);
    if (!dataEntry) {
        return std::nullopt;
    }
    const std::uint32_t dataRva = ReadU32(*dataEntry, 0);
    const std::uint32_t dataSize = ReadU32(*dataEntry, 4);
    const std::optional<std::uint64_t> dataOffset = FileOffsetOf(image, dataRva, dataSize);
    if (!dataOffset) {
        return std::nullopt;
    }
    const std::optional<TBytes> block =
        file.ReadAt(*dataOffset, std::min<std::size_t>(dataSize, kVersionBlockLimit));
    if (!block) {
        return std::nullopt;
    }
    return FixedPartOf(*block);
}

}  // namespace

std::optional<TFileVersionWords> ReadPeVersionWords(const TFileBytes& file) {
    const std::optional<TImage> image = ReadImageHeaders(file);
    if (!image) {
        return std::nullopt;
    }
    return ReadVersionResource(file, *image);
}
