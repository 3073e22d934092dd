#pragma once

// Small Windows executables for the version reader: valid PE32 and PE32+ files with a chosen file
// version, and damaged ones a reader has to survive.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum class TPeFormat { Pe32, Pe32Plus };

// The four 16-bit parts of a file version, most significant first.
using TPeVersion = std::array<std::uint16_t, 4>;

struct TPeOptions {
    TPeFormat format = TPeFormat::Pe32Plus;
    bool resourceSection = true;
    // One language entry of the version resource for each, in this order; none leaves only a
    // manifest resource in the file.
    std::vector<TPeVersion> versions = {{1, 2, 3, 4}};
    // The key of the version block; its length moves the fixed part that follows it.
    std::string versionKey = "VS_VERSION_INFO";
};

// File offsets of the structures in a written file, for damaging them on purpose.
struct TPeLayout {
    std::size_t peHeader = 0;           // "PE\0\0"
    std::size_t optionalHeader = 0;     // its magic
    std::size_t resourceDirectory = 0;  // the data directory entry for resources
    std::size_t sectionTable = 0;
    std::size_t resourceSectionHeader = 0;
    std::size_t resourceRoot = 0;
    // Along the path to the first version resource; 0 when there is none.
    std::size_t versionTypeEntry = 0;
    std::size_t versionNameDirectory = 0;
    std::size_t versionNameEntry = 0;
    std::size_t versionLanguageDirectory = 0;
    std::size_t versionLanguageEntry = 0;
    std::size_t versionDataEntry = 0;
    std::size_t versionBlock = 0;
    std::size_t fixedFileInfo = 0;
    std::size_t versionBlockEnd = 0;
};

struct TPeImage {
    std::string bytes;
    TPeLayout layout;
};

TPeImage BuildPe(const TPeOptions& options);

// A valid executable of `format` whose file version is `version`.
std::string MakePe(TPeFormat format, TPeVersion version);

// Damage done to a valid PE file holding a version resource; each one leaves the version
// unreadable.
enum class TPeDamage {
    DosMagic,
    LfanewPastEnd,
    LfanewHuge,
    LfanewAtZero,
    PeSignature,
    OptionalMagic,
    OptionalHeaderTooSmall,
    TooFewDataDirectories,
    NoResourceDirectory,
    ResourceRvaUnmapped,
    NoSections,
    SectionCountHuge,
    SectionRawDataOutsideFile,
    RootEntryCountHuge,
    TypeEntryIsLeaf,
    TypeDirectoryOutsideSection,
    NameDirectoryEmpty,
    CyclicTypeDirectory,
    CyclicNameDirectory,
    LanguageEntryIsSubdirectory,
    DataRvaOutsideFile,
    DataRvaWrapsAround,
    DataSizeHuge,
    DataCrossesSectionEnd,
    DataSizeBelowFixedPart,
    KeyWithoutTerminator,
};

struct TPeDamageCase {
    TPeDamage damage;
    const char* name;
};

const std::vector<TPeDamageCase>& AllPeDamages();

// A valid file of `format` with version 1.2.3.4, then damaged.
std::string DamagedPe(TPeDamage damage, TPeFormat format);

// The first `length` bytes of `bytes`.
std::string TruncatedPe(const std::string& bytes, std::size_t length);

void WritePeFile(const std::string& path, const std::string& bytes);
