// Every offset and size comes from the file itself, so each one is checked before it is used,
// and only the few structures on the way are read: a large executable is never loaded whole.

#include "pe/pe_version_reader.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace {

constexpr std::uint16_t kVersionResourceType = 16;  // RT_VERSION
// A directory of the resource tree is a header and its entries; an entry's target is another
// directory when this flag is set, else a data entry giving the resource's RVA and size.
constexpr std::size_t kResourceDirectoryHeaderSize = 16;
constexpr std::size_t kResourceEntrySize = 8;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;
constexpr std::size_t kDataEntrySize = 16;

constexpr std::size_t kFixedFileInfoSize = 52;
// The version block's own length is a 16-bit word, so its key and fixed part lie in these bytes.
constexpr std::size_t kVersionBlockLimit = 0x10000;

// The headers and where the resource tree starts.
struct TImage {
    TPeHeaders headers;
    std::uint32_t resourceRva = 0;
};

std::optional<TImage> ReadImage(const TFileBytes& file) {
    std::optional<TPeHeaders> headers = TPeHeaders::Read(file);
    if (!headers) {
        return std::nullopt;
    }
    const std::optional<TPeDataDirectory> resources = headers->DataDirectory(kPeResourceDirectory);
    // As for Windows, a zero address means the file has no resources.
    if (!resources || resources->address == 0) {
        return std::nullopt;
    }
    return TImage{std::move(*headers), resources->address};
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
    const std::optional<TBytes> raw = image.headers.ReadRva(
        file,
        image.resourceRva + offset + kResourceDirectoryHeaderSize + first * kResourceEntrySize,
        count * kResourceEntrySize);
    if (!raw) {
        return std::nullopt;
    }
    std::vector<TDirectoryEntry> entries;
    for (std::size_t at = 0; at < raw->size(); at += kResourceEntrySize) {
        entries.push_back({ReadLittleEndian32(*raw, at), ReadLittleEndian32(*raw, at + 4)});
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
        image.headers.ReadRva(file, image.resourceRva + offset, kResourceDirectoryHeaderSize);
    if (!header) {
        return std::nullopt;
    }
    return TDirectoryCounts{ReadLittleEndian16(*header, 12), ReadLittleEndian16(*header, 14)};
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
    while (at + 2 <= block.size() && ReadLittleEndian16(block, at) != 0) {
        at += 2;
    }
    if (at + 2 > block.size()) {
        return std::nullopt;
    }
    const std::size_t fixedAt = (at + 2 + 3) & ~std::size_t{3};
    if (fixedAt + kFixedFileInfoSize > block.size()) {
        return std::nullopt;
    }
    return TFileVersionWords{ReadLittleEndian32(block, fixedAt + 8),
                             ReadLittleEndian32(block, fixedAt + 12)};
}

std::optional<TFileVersionWords> ReadVersionResource(const TFileBytes& file, const TImage& image) {
    const std::optional<TDirectoryEntry> leaf = FindVersionDataEntry(file, image);
    if (!leaf) {
        return std::nullopt;
    }
    const std::optional<TBytes> dataEntry =
        image.headers.ReadRva(file, image.resourceRva + leaf->TargetOffset(), kDataEntrySize);
    if (!dataEntry) {
        return std::nullopt;
    }
    const std::uint32_t dataRva = ReadLittleEndian32(*dataEntry, 0);
    const std::uint32_t dataSize = ReadLittleEndian32(*dataEntry, 4);
    const std::optional<std::uint64_t> dataOffset = image.headers.FileOffsetOf(dataRva, dataSize);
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
    const std::optional<TImage> image = ReadImage(file);
    if (!image) {
        return std::nullopt;
    }
    return ReadVersionResource(file, *image);
}
