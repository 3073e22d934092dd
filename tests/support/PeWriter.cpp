/*
 * Builds small PE32 and PE32+ images in memory, with an optional resource section, and damages
 * them one field at a time. BuildPe() makes the resource tree first, because its size goes into
 * the headers, then lays headers, code and resources into a zero-filled buffer. While writing, it
 * notes structure offsets in TPeLayout; those from the resource section start out relative to it
 * and are shifted to file offsets. DamagedPe() builds a default image and uses that layout to find
 * the bytes to overwrite, so layout and written bytes must stay in step.
 */
#include "PeWriter.h"

#include <fstream>
#include <stdexcept>

namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kPeHeaderOffset = 0x40;
constexpr std::uint32_t kTextRva = 0x1000;
// The resource section has two addresses: RVA 0x2000 when loaded and offset 0x400 in the file.
// Data at RVA 0x20F0 therefore lies at file offset 0x4F0.
constexpr std::uint32_t kResourceRva = 0x2000;
constexpr std::uint32_t kTextFileOffset = kFileAlignment;
constexpr std::uint32_t kResourceFileOffset = 2 * kFileAlignment;
// The high bit of an entry's target says that it leads to another directory; without it the target
// is a data entry.
constexpr std::uint32_t kSubdirectory = 0x80000000;
constexpr std::uint16_t kTypeRcData = 10;
constexpr std::uint16_t kTypeVersion = 16;
constexpr std::uint16_t kTypeManifest = 24;
// Thirteen 32-bit fields, as VersionBlock() appends them: 13 * 4 = 52. The two must change
// together.
constexpr std::size_t kFixedFileInfoSize = 52;
// The product version differs from every file version the tests use, so reading the wrong
// field shows.
constexpr TPeVersion kProductVersion = {9, 8, 7, 6};

// Stores the low byte first, so 0x8664 becomes 64 86. at() throws instead of growing the string,
// so the room must exist already.
void Put16(std::string& bytes, std::size_t at, std::uint32_t value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, value >> 16);
}

void Put64(std::string& bytes, std::size_t at, std::uint64_t value) {
    Put32(bytes, at, static_cast<std::uint32_t>(value));
    Put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // bytes already gathered.
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

// Rounds up to a multiple of `alignment`: 0x19B with 0x200 gives 0x200, while 0 and exact
// multiples stay as they are.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void Append16(std::string& bytes, std::uint32_t value) {
    bytes.append(2, '\0');
    Put16(bytes, bytes.size() - 2, value);
}

void Append32(std::string& bytes, std::uint32_t value) {
    bytes.append(4, '\0');
    Put32(bytes, bytes.size() - 4, value);
}

std::uint32_t HighWord(const TPeVersion& v) {
    return (std::uint32_t{v[0]} << 16) | v[1];
}
std::uint32_t LowWord(const TPeVersion& v) {
    return (std::uint32_t{v[2]} << 16) | v[3];
}

// A version-information block: its header, key and value; `value` follows the key at the next
// 32-bit boundary, as do the children.
std::string InfoBlock(const std::string& key, std::uint32_t valueLength, bool text,
                      const std::string& value, const std::string& children) {
    std::string block;
    Append16(block, 0);  // wLength, set below
    Append16(block, valueLength);
    Append16(block, text ? 1 : 0);
    // Each key byte is widened to one UTF-16 unit, which is right for ASCII keys only.
    for (char c : key) {
        Append16(block, static_cast<unsigned char>(c));
    }
    Append16(block, 0);
    block.resize(AlignUp(static_cast<std::uint32_t>(block.size()), 4), '\0');
    block += value;
    block.resize(AlignUp(static_cast<std::uint32_t>(block.size()), 4), '\0');
    block += children;
    // The length can be set only now, as it covers the children too. For "Translation", 6 header
    // bytes and 24 key bytes are padded to 32, and the 4-byte value makes 36.
    Put16(block, 0, static_cast<std::uint32_t>(block.size()));
    return block;
}

// VarFileInfo naming one language (US English, Unicode).
std::string TranslationBlock() {
    std::string translation;
    Append16(translation, 0x0409);
    Append16(translation, 0x04B0);
    return InfoBlock("VarFileInfo", 0, true, "",
                     InfoBlock("Translation", 4, false, translation, ""));
}

// VS_VERSIONINFO with its key and VS_FIXEDFILEINFO; returns the offset of the fixed part.
std::string VersionBlock(const TPeVersion& version, const std::string& key,
                         std::size_t& fixedOffset) {
    std::string fixed;
    Append32(fixed, 0xFEEF04BD);
    Append32(fixed, 0x00010000);
    Append32(fixed, HighWord(version));
    Append32(fixed, LowWord(version));
    Append32(fixed, HighWord(kProductVersion));
    Append32(fixed, LowWord(kProductVersion));
    Append32(fixed, 0x3F);     // dwFileFlagsMask
    Append32(fixed, 0);        // dwFileFlags
    Append32(fixed, 0x40004);  // VOS_NT_WINDOWS32
    Append32(fixed, 1);        // VFT_APP
    Append32(fixed, 0);
    Append32(fixed, 0);
    Append32(fixed, 0);
    const std::string block = InfoBlock(key, kFixedFileInfoSize, false, fixed, TranslationBlock());
    // Repeats InfoBlock()'s arithmetic for where the value starts: three 16-bit words, the key and
    // its terminator, padded to 4. The 15 characters of "VS_VERSION_INFO" give 6 + 32 = 38, so 40.
    fixedOffset = AlignUp(static_cast<std::uint32_t>(6 + 2 * (key.size() + 1)), 4);
    return block;
}

// The lowest of the three resource levels: type, then name, then language, which holds the data
// itself.
struct TLanguageNode {
    std::uint16_t language;
    std::string data;
};

struct TNameNode {
    std::uint16_t id;
    std::vector<TLanguageNode> languages;
};

struct TTypeNode {
    std::uint16_t type;
    std::vector<TNameNode> names;
};

// A directory is a 16-byte header followed by 8 bytes for each entry, so one entry takes 24 bytes.
std::size_t DirectorySize(std::size_t entries) {
    return 16 + 8 * entries;
}

void PutDirectory(std::string& bytes, std::size_t at, std::size_t idEntries) {
    // The header counts named and numbered entries separately; this writer makes numbered ones
    // only.
    Put16(bytes, at + 12, 0);
    Put16(bytes, at + 14, static_cast<std::uint32_t>(idEntries));
}

void PutEntry(std::string& bytes, std::size_t at, std::uint32_t id, std::uint32_t target) {
    Put32(bytes, at, id);
    Put32(bytes, at + 4, target);
}

// The resource section: all directories first, then the data entries, then the data. Offsets of
// the first version resource go into `layout`, relative to the section.
std::string ResourceSection(const std::vector<TTypeNode>& types, TPeLayout& layout,
                            std::size_t versionFixedOffset) {
    // A first pass adds up all directories, so that the data entries can start right behind them.
    // With one version there are three types: 40 bytes for the root and 48 for each type make 184,
    // and three 16-byte data entries bring the string to 232.
    std::size_t size = DirectorySize(types.size());
    std::size_t leaves = 0;
    for (const TTypeNode& type : types) {
        size += DirectorySize(type.names.size());
        for (const TNameNode& name : type.names) {
            size += DirectorySize(name.languages.size());
            leaves += name.languages.size();
        }
    }
    std::size_t dataEntry = size;
    std::string bytes(size + 16 * leaves, '\0');

    PutDirectory(bytes, 0, types.size());
    std::size_t nextDirectory = DirectorySize(types.size());
    for (std::size_t t = 0; t < types.size(); ++t) {
        const TTypeNode& type = types[t];
        // Directories are handed out depth first: a type's own, then those of its names. The total
        // must equal the sum of the first pass, or directories would run into the data entries.
        const std::size_t typeDirectory = nextDirectory;
        nextDirectory += DirectorySize(type.names.size());
        PutEntry(bytes, 16 + 8 * t, type.type, kSubdirectory | typeDirectory);
        PutDirectory(bytes, typeDirectory, type.names.size());
        const bool isVersion = type.type == kTypeVersion;
        if (isVersion) {
            layout.versionTypeEntry = 16 + 8 * t;
            layout.versionNameDirectory = typeDirectory;
            layout.versionNameEntry = typeDirectory + 16;
        }
        for (std::size_t n = 0; n < type.names.size(); ++n) {
            const TNameNode& name = type.names[n];
            const std::size_t nameDirectory = nextDirectory;
            nextDirectory += DirectorySize(name.languages.size());
            PutEntry(bytes, typeDirectory + 16 + 8 * n, name.id, kSubdirectory | nameDirectory);
            PutDirectory(bytes, nameDirectory, name.languages.size());
            if (isVersion && n == 0) {
                layout.versionLanguageDirectory = nameDirectory;
                layout.versionLanguageEntry = nameDirectory + 16;
            }
            for (std::size_t l = 0; l < name.languages.size(); ++l) {
                const TLanguageNode& language = name.languages[l];
                // The target has no high bit, which marks it as a leaf. Like directory targets it
                // counts from the start of the section.
                PutEntry(bytes, nameDirectory + 16 + 8 * l, language.language, dataEntry);
                // Padding must come before the size is read, since bytes.size() is then the place
                // where the data goes. After the 6 bytes of "rcdata" at 232, the version block
                // starts at 240 rather than 238.
                bytes.resize(AlignUp(static_cast<std::uint32_t>(bytes.size()), 8), '\0');
                // Unlike the directory offsets, a data entry holds an RVA, hence the section's
                // base is added.
                Put32(bytes, dataEntry, kResourceRva + static_cast<std::uint32_t>(bytes.size()));
                Put32(bytes, dataEntry + 4, static_cast<std::uint32_t>(language.data.size()));
                if (isVersion && n == 0 && l == 0) {
                    layout.versionDataEntry = dataEntry;
                    layout.versionBlock = bytes.size();
                    layout.fixedFileInfo = bytes.size() + versionFixedOffset;
                    layout.versionBlockEnd = bytes.size() + language.data.size();
                }
                bytes += language.data;
                dataEntry += 16;
            }
        }
    }
    return bytes;
}

// Types are added in ascending id order (10, 16, 24), the order the format asks for within a
// directory. Without versions, `versionFixedOffset` is left untouched.
std::vector<TTypeNode> ResourceTree(const TPeOptions& options, std::size_t& versionFixedOffset) {
    std::vector<TTypeNode> types;
    types.push_back({kTypeRcData, {{1, {{0x0409, "rcdata"}}}}});
    if (!options.versions.empty()) {
        TNameNode name{1, {}};
        // Stepping by 4 gives each version its own language id in ascending order: 0x0405, 0x0409,
        // 0x040D and so on.
        std::uint16_t language = 0x0405;
        for (const TPeVersion& version : options.versions) {
            name.languages.push_back(
                {language, VersionBlock(version, options.versionKey, versionFixedOffset)});
            language += 4;
        }
        types.push_back({kTypeVersion, {name}});
    }
    types.push_back({kTypeManifest, {{1, {{0x0409, "<assembly/>"}}}}});
    return types;
}

void ShiftVersionLayout(TPeLayout& layout, std::size_t by) {
    for (std::size_t* field :
         {&layout.versionTypeEntry, &layout.versionNameDirectory, &layout.versionNameEntry,
          &layout.versionLanguageDirectory, &layout.versionLanguageEntry, &layout.versionDataEntry,
          &layout.versionBlock, &layout.fixedFileInfo, &layout.versionBlockEnd}) {
        // Zero stands for "no version resource" and must survive the shift. No real offset is zero
        // here, because even the first type entry lies 16 bytes into the section.
        if (*field != 0) {
            *field += by;
        }
    }
}

void PutSectionHeader(std::string& bytes, std::size_t at, const char* name,
                      std::uint32_t virtualSize, std::uint32_t rva, std::uint32_t rawSize,
                      std::uint32_t rawOffset, std::uint32_t characteristics) {
    // A name of eight characters fills the field without a terminator; a shorter one relies on the
    // buffer being zeroed.
    for (std::size_t i = 0; name[i] != '\0' && i < 8; ++i) {
        bytes.at(at + i) = name[i];
    }
    Put32(bytes, at + 8, virtualSize);
    Put32(bytes, at + 12, rva);
    Put32(bytes, at + 16, rawSize);
    Put32(bytes, at + 20, rawOffset);
    Put32(bytes, at + 36, characteristics);
}

// The optional header from its magic on; the data directory table comes last.
void PutOptionalHeader(std::string& bytes, std::size_t at, bool plus, std::uint32_t imageSize,
                       std::uint32_t resourceSize) {
    Put16(bytes, at, plus ? 0x20B : 0x10B);
    bytes.at(at + 2) = 2;                  // linker version
    Put32(bytes, at + 4, kFileAlignment);  // SizeOfCode
    // Initialized data counts the resource section as it lies in the file, padded to the file
    // alignment.
    Put32(bytes, at + 8, resourceSize == 0 ? 0 : AlignUp(resourceSize, kFileAlignment));
    Put32(bytes, at + 16, kTextRva);  // AddressOfEntryPoint
    Put32(bytes, at + 20, kTextRva);  // BaseOfCode
    std::size_t field = at + 24;
    // PE32+ has no BaseOfData and uses its 4 bytes to widen the image base to 64 bits, so both
    // branches advance by 8 and the fields after them line up again.
    if (plus) {
        Put64(bytes, field, 0x140000000);
        field += 8;
    } else {
        Put32(bytes, field, kResourceRva);  // BaseOfData
        Put32(bytes, field + 4, 0x400000);
        field += 8;
    }
    Put32(bytes, field, kSectionAlignment);
    Put32(bytes, field + 4, kFileAlignment);
    Put16(bytes, field + 8, 6);   // operating system version
    Put16(bytes, field + 16, 6);  // subsystem version
    Put32(bytes, field + 24, imageSize);
    Put32(bytes, field + 28, kFileAlignment);  // SizeOfHeaders
    Put16(bytes, field + 36, 2);               // Windows GUI
    field += 40;
    // Reserve and commit sizes, for the stack and then the heap. They take 32 bytes in PE32+ and
    // 16 in PE32, which is the whole difference between the two header sizes.
    const std::uint64_t stackAndHeap[] = {0x100000, 0x1000, 0x100000, 0x1000};
    for (std::uint64_t value : stackAndHeap) {
        if (plus) {
            Put64(bytes, field, value);
            field += 8;
        } else {
            Put32(bytes, field, static_cast<std::uint32_t>(value));
            field += 4;
        }
    }
    field += 4;               // LoaderFlags
    Put32(bytes, field, 16);  // NumberOfRvaAndSizes
    if (resourceSize != 0) {
        // Skips the 4-byte count and two 8-byte directories, as resources are the third. BuildPe()
        // finds the same place from the header's end.
        Put32(bytes, field + 4 + 2 * 8, kResourceRva);
        Put32(bytes, field + 4 + 2 * 8 + 4, resourceSize);
    }
}

}  // namespace

TPeImage BuildPe(const TPeOptions& options) {
    const bool plus = options.format == TPeFormat::Pe32Plus;
    // The fixed fields take 112 or 96 bytes, and sixteen 8-byte data directories add 128.
    const std::uint32_t optionalSize = plus ? 240 : 224;
    const std::uint32_t sectionCount = options.resourceSection ? 2 : 1;

    TPeImage image;
    TPeLayout& layout = image.layout;
    std::string resources;
    if (options.resourceSection) {
        std::size_t fixedOffset = 0;
        const std::vector<TTypeNode> tree = ResourceTree(options, fixedOffset);
        resources = ResourceSection(tree, layout, fixedOffset);
        // Must happen before the layout's absolute offsets are filled in. A type entry at 24 in
        // the section becomes 0x418 in the file.
        ShiftVersionLayout(layout, kResourceFileOffset);
    }
    const auto resourceSize = static_cast<std::uint32_t>(resources.size());
    // The loaded size is rounded to whole sections: 411 bytes of resources take 0x1000, giving
    // 0x3000 in all.
    const std::uint32_t imageSize =
        kResourceRva + (options.resourceSection ? AlignUp(resourceSize, kSectionAlignment) : 0);

    std::string& bytes = image.bytes;
    // Headers and code take 0x200 bytes each, then come the padded resources. A resource size of
    // 411 makes a file of 0x600 bytes.
    bytes.assign(kResourceFileOffset + AlignUp(resourceSize, kFileAlignment), '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Put32(bytes, 0x3C, kPeHeaderOffset);

    layout.peHeader = kPeHeaderOffset;
    bytes.replace(kPeHeaderOffset, 4, std::string("PE\0\0", 4));
    const std::size_t coff = kPeHeaderOffset + 4;
    Put16(bytes, coff, plus ? 0x8664 : 0x14C);
    Put16(bytes, coff + 2, sectionCount);
    Put16(bytes, coff + 16, optionalSize);
    // Executable, relocations stripped, and 32-bit machine or large-address aware.
    Put16(bytes, coff + 18, 0x0003 | (plus ? 0x0020 : 0x0100));

    layout.optionalHeader = coff + 20;
    PutOptionalHeader(bytes, layout.optionalHeader, plus, imageSize, resourceSize);
    // Counts back over the sixteen directories and forward over two. For PE32+ that is 0x58 + 240
    // - 128 + 16 = 0xD8.
    layout.resourceDirectory = layout.optionalHeader + optionalSize - 16 * 8 + 2 * 8;

    layout.sectionTable = layout.optionalHeader + optionalSize;
    PutSectionHeader(bytes, layout.sectionTable, ".text", 0x10, kTextRva, kFileAlignment,
                     kTextFileOffset, 0x60000020);
    // xor eax, eax; ret
    bytes.replace(kTextFileOffset, 3, "\x31\xC0\xC3");
    if (options.resourceSection) {
        // A section header is 40 bytes long, so the second one follows directly.
        layout.resourceSectionHeader = layout.sectionTable + 40;
        layout.resourceRoot = kResourceFileOffset;
        PutSectionHeader(bytes, layout.resourceSectionHeader, ".rsrc", resourceSize, kResourceRva,
                         AlignUp(resourceSize, kFileAlignment), kResourceFileOffset, 0x40000040);
        // Replaces as many bytes as it inserts, so the file keeps its size and the padding behind
        // the resources stays.
        bytes.replace(kResourceFileOffset, resources.size(), resources);
    }
    return image;
}

std::string MakePe(TPeFormat format, TPeVersion version) {
    TPeOptions options;
    options.format = format;
    options.versions = {version};
    return BuildPe(options).bytes;
}

const std::vector<TPeDamageCase>& AllPeDamages() {
    // A new TPeDamage value needs a row here and a case in DamagedPe(); without the case the file
    // would come back undamaged.
    static const std::vector<TPeDamageCase> cases = {
        {TPeDamage::DosMagic, "DosMagic"},
        {TPeDamage::LfanewPastEnd, "LfanewPastEnd"},
        {TPeDamage::LfanewHuge, "LfanewHuge"},
        {TPeDamage::LfanewAtZero, "LfanewAtZero"},
        {TPeDamage::PeSignature, "PeSignature"},
        {TPeDamage::OptionalMagic, "OptionalMagic"},
        {TPeDamage::OptionalHeaderTooSmall, "OptionalHeaderTooSmall"},
        {TPeDamage::TooFewDataDirectories, "TooFewDataDirectories"},
        {TPeDamage::NoResourceDirectory, "NoResourceDirectory"},
        {TPeDamage::ResourceRvaUnmapped, "ResourceRvaUnmapped"},
        {TPeDamage::NoSections, "NoSections"},
        {TPeDamage::SectionCountHuge, "SectionCountHuge"},
        {TPeDamage::SectionRawDataOutsideFile, "SectionRawDataOutsideFile"},
        {TPeDamage::RootEntryCountHuge, "RootEntryCountHuge"},
        {TPeDamage::TypeEntryIsLeaf, "TypeEntryIsLeaf"},
        {TPeDamage::TypeDirectoryOutsideSection, "TypeDirectoryOutsideSection"},
        {TPeDamage::NameDirectoryEmpty, "NameDirectoryEmpty"},
        {TPeDamage::CyclicTypeDirectory, "CyclicTypeDirectory"},
        {TPeDamage::CyclicNameDirectory, "CyclicNameDirectory"},
        {TPeDamage::LanguageEntryIsSubdirectory, "LanguageEntryIsSubdirectory"},
        {TPeDamage::DataRvaOutsideFile, "DataRvaOutsideFile"},
        {TPeDamage::DataRvaWrapsAround, "DataRvaWrapsAround"},
        {TPeDamage::DataSizeHuge, "DataSizeHuge"},
        {TPeDamage::DataCrossesSectionEnd, "DataCrossesSectionEnd"},
        {TPeDamage::DataSizeBelowFixedPart, "DataSizeBelowFixedPart"},
        {TPeDamage::KeyWithoutTerminator, "KeyWithoutTerminator"},
    };
    return cases;
}

std::string DamagedPe(TPeDamage damage, TPeFormat format) {
    TPeOptions options;
    options.format = format;
    // The default options include a resource section and one version, so every layout offset used
    // below is set.
    TPeImage image = BuildPe(options);
    std::string& b = image.bytes;
    const TPeLayout& l = image.layout;
    const std::size_t coff = l.peHeader + 4;
    // The directory count sits just before the table, 4 + 16 bytes ahead of the resource entry:
    // 0xD8 - 0x14 = 0xC4 in PE32+.
    const std::size_t directoryCount = l.resourceDirectory - 4 - 2 * 8;
    const auto rootOffset = [&](std::size_t fileOffset) {
        return static_cast<std::uint32_t>(fileOffset - l.resourceRoot);
    };
    switch (damage) {
        case TPeDamage::DosMagic:
            b[0] = 'Z';
            b[1] = 'M';
            break;
        case TPeDamage::LfanewPastEnd:
            // Only two bytes are left at that offset, too few for the 4-byte signature.
            Put32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 2));
            break;
        case TPeDamage::LfanewHuge:
            // Adding 16 or more to this offset wraps around in 32 bits.
            Put32(b, 0x3C, 0xFFFFFFF0);
            break;
        case TPeDamage::LfanewAtZero:
            // The PE header would then start at the "MZ" mark itself.
            Put32(b, 0x3C, 0);
            break;
        case TPeDamage::PeSignature:
            b[l.peHeader + 3] = 1;
            break;
        case TPeDamage::OptionalMagic:
            Put16(b, l.optionalHeader, 0x107);
            break;
        case TPeDamage::OptionalHeaderTooSmall:
            // The resource entry of the data directory no longer lies inside it.
            Put16(b, coff + 16,
                  static_cast<std::uint32_t>(l.resourceDirectory + 8 - l.optionalHeader - 1));
            break;
        case TPeDamage::TooFewDataDirectories:
            // Two directories cover indexes 0 and 1, so the resource entry at index 2 no longer
            // counts though its bytes remain.
            Put32(b, directoryCount, 2);
            break;
        case TPeDamage::NoResourceDirectory:
            Put32(b, l.resourceDirectory, 0);
            Put32(b, l.resourceDirectory + 4, 0);
            break;
        case TPeDamage::ResourceRvaUnmapped:
            // The image ends at 0x3000, so no section covers this address.
            Put32(b, l.resourceDirectory, 0x9000);
            break;
        case TPeDamage::NoSections:
            Put16(b, coff + 2, 0);
            break;
        case TPeDamage::SectionCountHuge:
            // The table would need 65535 * 40 bytes, far more than the file holds.
            Put16(b, coff + 2, 0xFFFF);
            break;
        case TPeDamage::SectionRawDataOutsideFile:
            Put32(b, l.resourceSectionHeader + 20, 0xFFFFFE00);
            break;
        case TPeDamage::RootEntryCountHuge:
            Put16(b, l.resourceRoot + 14, 0xFFFF);
            break;
        case TPeDamage::TypeEntryIsLeaf:
            // Clearing the high bit makes a reader take the name directory for a data entry.
            Put32(b, l.versionTypeEntry + 4, Get32(b, l.versionTypeEntry + 4) & ~kSubdirectory);
            break;
        case TPeDamage::TypeDirectoryOutsideSection:
            Put32(b, l.versionTypeEntry + 4, kSubdirectory | 0x7FFFFF00);
            break;
        case TPeDamage::NameDirectoryEmpty:
            Put16(b, l.versionNameDirectory + 14, 0);
            break;
        case TPeDamage::CyclicTypeDirectory:
            // Offset 0 with the high bit set leads back to the root directory.
            Put32(b, l.versionTypeEntry + 4, kSubdirectory);
            break;
        case TPeDamage::CyclicNameDirectory:
            // The entry points at the very directory it stands in, so following it goes round in
            // place.
            Put32(b, l.versionNameEntry + 4, kSubdirectory | rootOffset(l.versionNameDirectory));
            break;
        case TPeDamage::LanguageEntryIsSubdirectory:
            Put32(b, l.versionLanguageEntry + 4,
                  Get32(b, l.versionLanguageEntry + 4) | kSubdirectory);
            break;
        case TPeDamage::DataRvaOutsideFile:
            Put32(b, l.versionDataEntry, 0x7FFF0000);
            break;
        case TPeDamage::DataRvaWrapsAround:
            // In 32 bits the end of the data would fall back below the end of the section.
            Put32(b, l.versionDataEntry + 4, 0xFFFFF000);
            break;
        case TPeDamage::DataSizeHuge:
            Put32(b, l.versionDataEntry + 4, 0xFFFFFFFF);
            break;
        case TPeDamage::DataCrossesSectionEnd:
            // The file still holds the whole block, but the section's raw data ends inside it.
            Put32(b, l.resourceSectionHeader + 16,
                  static_cast<std::uint32_t>(l.versionBlockEnd - l.resourceRoot - 1));
            break;
        case TPeDamage::DataSizeBelowFixedPart:
            // With the default key this is 40 + 52 - 1 = 91 bytes, one short of the end of the
            // fixed part.
            Put32(b, l.versionDataEntry + 4,
                  static_cast<std::uint32_t>(l.fixedFileInfo - l.versionBlock + kFixedFileInfoSize -
                                             1));
            break;
        case TPeDamage::KeyWithoutTerminator: {
            const std::size_t end = l.versionBlock + Get32(b, l.versionDataEntry + 4);
            // Starts behind the three header words and overwrites the key, its terminator and all
            // the rest, so that no zero unit is left before the block's end. For a block of 160
            // bytes that is offsets 6 to 159.
            for (std::size_t at = l.versionBlock + 6; at < end; ++at) {
                b[at] = 'A';
            }
            break;
        }
    }
    return b;
}

std::string TruncatedPe(const std::string& bytes, std::size_t length) {
    // A length beyond the end gives the whole string.
    return bytes.substr(0, length);
}

void WritePeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings out errors that buffering would hide until the destructor, which does not
    // report them. A file that failed to open is caught here as well.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}
