// Only the headers are read, a few hundred bytes besides the section table: a large executable
// is never loaded whole.

#include "pe/pe_image.h"

#include <algorithm>

#include "platform/file_bytes.h"

namespace {

struct TFileHeader {
    std::uint64_t optionalOffset = 0;
    std::uint16_t optionalSize = 0;
    std::uint16_t sectionCount = 0;
};

// The DOS header names where the PE signature is; the 20-byte file header follows it.
std::optional<TFileHeader> ReadFileHeader(const TFileBytes& file) {
    constexpr std::size_t kDosHeaderSize = 64;
    constexpr std::size_t kLfanewOffset = 0x3C;
    constexpr std::size_t kPeHeaderSize = 4 + 20;
    const std::optional<TBytes> dos = file.ReadAt(0, kDosHeaderSize);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') {
        return std::nullopt;
    }
    const std::uint64_t peOffset = ReadLittleEndian32(*dos, kLfanewOffset);
    const std::optional<TBytes> pe = file.ReadAt(peOffset, kPeHeaderSize);
    if (!pe || (*pe)[0] != 'P' || (*pe)[1] != 'E' || (*pe)[2] != 0 || (*pe)[3] != 0) {
        return std::nullopt;
    }
    return TFileHeader{.optionalOffset = peOffset + kPeHeaderSize,
                       .optionalSize = ReadLittleEndian16(*pe, 4 + 16),
                       .sectionCount = ReadLittleEndian16(*pe, 4 + 2)};
}

// The section table follows the optional header, whatever size the file header gives it.
std::optional<std::vector<TPeSection>> ReadSectionTable(const TFileBytes& file,
                                                        const TFileHeader& header) {
    constexpr std::size_t kSectionHeaderSize = 40;
    const std::optional<TBytes> table = file.ReadAt(header.optionalOffset + header.optionalSize,
                                                    header.sectionCount * kSectionHeaderSize);
    if (!table) {
        return std::nullopt;
    }
    std::vector<TPeSection> sections(header.sectionCount);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t at = i * kSectionHeaderSize;
        sections[i].virtualAddress = ReadLittleEndian32(*table, at + 12);
        sections[i].rawSize = ReadLittleEndian32(*table, at + 16);
        sections[i].rawOffset = ReadLittleEndian32(*table, at + 20);
    }
    return sections;
}

// The entries the optional header both declares and holds; none for a kind other than PE32
// and PE32+, whose layout is unknown. Windows reads no more than 16.
std::vector<TPeDataDirectory> DataDirectoriesOf(const TBytes& optional) {
    constexpr std::uint16_t kMagicPe32 = 0x10B;
    constexpr std::uint16_t kMagicPe32Plus = 0x20B;
    constexpr std::size_t kEntrySize = 8;
    constexpr std::size_t kMaxEntries = 16;
    if (optional.size() < 2) {
        return {};
    }
    // Where the count of entries sits; the entries follow it.
    const std::uint16_t magic = ReadLittleEndian16(optional, 0);
    const std::size_t countAt = magic == kMagicPe32 ? 92 : magic == kMagicPe32Plus ? 108 : 0;
    if (countAt == 0 || optional.size() < countAt + 4) {
        return {};
    }
    const std::size_t held = (optional.size() - countAt - 4) / kEntrySize;
    const std::size_t count =
        std::min<std::size_t>({ReadLittleEndian32(optional, countAt), held, kMaxEntries});
    std::vector<TPeDataDirectory> directories(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = countAt + 4 + i * kEntrySize;
        directories[i].address = ReadLittleEndian32(optional, at);
        directories[i].size = ReadLittleEndian32(optional, at + 4);
    }
    return directories;
}

}  // namespace

std::uint16_t ReadLittleEndian16(const TBytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t ReadLittleEndian32(const TBytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::optional<TPeHeaders> TPeHeaders::Read(const TFileBytes& file) {
    const std::optional<TFileHeader> header = ReadFileHeader(file);
    if (!header || header->sectionCount == 0) {
        return std::nullopt;
    }
    std::optional<std::vector<TPeSection>> sections = ReadSectionTable(file, *header);
    if (!sections) {
        return std::nullopt;
    }
    // The optional header lies before the section table, so it is inside the file too.
    const std::optional<TBytes> optional =
        file.ReadAt(header->optionalOffset, header->optionalSize);
    if (!optional) {
        return std::nullopt;
    }
    TPeHeaders headers;
    headers.sections_ = std::move(*sections);
    headers.directories_ = DataDirectoriesOf(*optional);
    return headers;
}

std::optional<TPeDataDirectory> TPeHeaders::DataDirectory(std::uint32_t index) const {
    if (index >= directories_.size()) {
        return std::nullopt;
    }
    return directories_[index];
}

std::optional<std::uint64_t> TPeHeaders::FileOffsetOf(std::uint64_t rva,
                                                      std::uint64_t length) const {
    if (rva > UINT32_MAX) {
        return std::nullopt;
    }
    for (const TPeSection& section : sections_) {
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

std::optional<TBytes> TPeHeaders::ReadRva(const TFileBytes& file, std::uint64_t rva,
                                          std::size_t length) const {
    const std::optional<std::uint64_t> offset = FileOffsetOf(rva, length);
    if (!offset) {
        return std::nullopt;
    }
    return file.ReadAt(*offset, length);
}

bool TPeHeaders::SectionDataInside(std::uint64_t fileSize) const {
    return std::all_of(sections_.begin(), sections_.end(), [fileSize](const TPeSection& section) {
        return section.rawSize == 0 ||
               std::uint64_t{section.rawOffset} + section.rawSize <= fileSize;
    });
}

// A signed build ends in its certificate table, the one data directory that gives a file offset:
// a signed build cut within it has complete sections and still is not whole.
bool TPeHeaders::CertificateTableInside(std::uint64_t fileSize) const {
    const std::optional<TPeDataDirectory> table = DataDirectory(kPeCertificateDirectory);
    return !table || table->size == 0 || std::uint64_t{table->address} + table->size <= fileSize;
}

bool IsCompleteWindowsExecutable(const TFileBytes& file) {
    const std::optional<TPeHeaders> headers = TPeHeaders::Read(file);
    return headers && headers->SectionDataInside(file.Size()) &&
           headers->CertificateTableInside(file.Size());
}

bool IsWindowsExecutable(const std::string& path) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytes(path, TLinkRule::Refuse);
    return file && IsCompleteWindowsExecutable(*file);
}

bool IsWindowsExecutable(const TFolder& folder, const std::string& name) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, name);
    return file && IsCompleteWindowsExecutable(*file);
}
