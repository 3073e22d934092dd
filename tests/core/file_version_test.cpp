#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PeWriter.h"
#include "TempDir.h"
#include "pe/file_version.h"

namespace fs = std::filesystem;

namespace {

const char* FormatName(TPeFormat format) {
    return format == TPeFormat::Pe32 ? "PE32" : "PE32+";
}

// The two formats have optional headers of different sizes, so the directory that leads to the
// resources lies at a different offset in each; tests that loop over both cover both offsets.
const TPeFormat kFormats[] = {TPeFormat::Pe32, TPeFormat::Pe32Plus};

class FileVersionTest : public testing::Test {
  protected:
    // Writes `bytes` as an executable in the temporary folder and reads its version.
    std::string VersionOf(const std::string& bytes) {
        WritePeFile(ExePath(), bytes);
        return GetFileVersionText(ExePath());
    }

    // One fixed name, so a later VersionOf() in the same test writes to the path of the earlier
    // one.
    std::string ExePath() const { return dir_.File("program.exe"); }

    TTempDir dir_;
};

struct TVersionRow {
    TPeVersion version;
    const char* text;
};

const TVersionRow kVersionRows[] = {
    {{5, 3, 12, 1}, "5. 3.12. 1"},
    {{4, 12, 0, 10}, "4.12. 0.10"},
    {{10, 0, 0, 123}, "10. 0. 0.123"},
    {{0, 0, 0, 0}, "0. 0. 0. 0"},
    {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535"},
};

TEST_F(FileVersionTest, WritesTheFileVersionOfGeneratedExecutables) {
    for (const TVersionRow& row : kVersionRows) {
        SCOPED_TRACE(row.text);
        // Two parts share a 32-bit word, the earlier one in the high half: 5 and 3 give
        // 0x00050003, 12 and 1 give 0x000C0001. Widening before the shift keeps 65535 << 16 an
        // unsigned 0xFFFF0000.
        const std::uint32_t ms = (std::uint32_t{row.version[0]} << 16) | row.version[1];
        const std::uint32_t ls = (std::uint32_t{row.version[2]} << 16) | row.version[3];
        EXPECT_EQ(FormatFileVersion(ms, ls), row.text);
        for (TPeFormat format : kFormats) {
            SCOPED_TRACE(FormatName(format));
            EXPECT_EQ(VersionOf(MakePe(format, row.version)), row.text);
        }
    }
}

TEST_F(FileVersionTest, ReadsExecutablesMadeByARealToolchain) {
    for (const char* name : {"real_pe32plus.exe", "real_pe32.exe"}) {
        SCOPED_TRACE(name);
        // The product version (2.0.0.0) and the string table ("3.3.3.3") must not be taken.
        EXPECT_EQ(GetFileVersionText(std::string(TEST_FIXTURES_DIR) + "/pe/" + name),
                  "7. 1.20.300");
    }
}

TEST_F(FileVersionTest, ExecutablesWithoutAVersionResourceGiveNothing) {
    for (TPeFormat format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        TPeOptions onlyManifest;
        onlyManifest.format = format;
        onlyManifest.versions.clear();
        EXPECT_EQ(VersionOf(BuildPe(onlyManifest).bytes), "");

        TPeOptions noResources;
        noResources.format = format;
        noResources.resourceSection = false;
        EXPECT_EQ(VersionOf(BuildPe(noResources).bytes), "");
    }
}

TEST_F(FileVersionTest, TakesTheFirstLanguageOfTheVersionResource) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows picks the language of the version resource by the user's language";
#endif
    TPeOptions options;
    // Two versions in one resource; the reader must stop at the first instead of going on to
    // 2.7.1.8.
    options.versions = {{3, 1, 4, 1}, {2, 7, 1, 8}};
    EXPECT_EQ(VersionOf(BuildPe(options).bytes), "3. 1. 4. 1");
}

TEST_F(FileVersionTest, FindsTheFixedPartAtTheBoundaryAfterTheKey) {
    // A shorter key puts the fixed part 4 bytes earlier than after "VS_VERSION_INFO".
    TPeOptions options;
    options.versions = {{6, 2, 9, 44}};
    options.versionKey = "VS_VERSION";
    const TPeImage image = BuildPe(options);
    // The block starts with three 16-bit fields (6 bytes), then the key in UTF-16 with its
    // terminator (11 * 2 = 22). That makes 28, already a multiple of 4, so no padding follows.
    ASSERT_EQ(image.layout.fixedFileInfo - image.layout.versionBlock, 28u);
    EXPECT_EQ(VersionOf(image.bytes), "6. 2. 9.44");
}

TEST_F(FileVersionTest, UsesTheFixedPartWithoutCheckingItsSignature) {
    TPeOptions options;
    options.versions = {{8, 0, 1, 2}};
    TPeImage image = BuildPe(options);
    image.bytes.replace(image.layout.fixedFileInfo, 4, std::string(4, '\0'));
    EXPECT_EQ(VersionOf(image.bytes), "8. 0. 1. 2");
}

TEST_F(FileVersionTest, DamagedExecutablesGiveNothing) {
    for (TPeFormat format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        for (const TPeDamageCase& row : AllPeDamages()) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(VersionOf(DamagedPe(row.damage, format)), "");
        }
    }
}

// Cuts the file at `path` to every length from its own down to 0 and reads it each time.
std::vector<std::string> VersionsOfEveryTruncation(const std::string& path) {
    // One entry more than the file has bytes, since both the full length and 0 are read: a file of
    // 3 bytes gives entries 0 to 3.
    std::vector<std::string> versions(fs::file_size(path) + 1);
    // Going down means each resize only cuts. Growing the file again would fill it with zeros
    // instead of the lost bytes. The file is empty afterwards.
    for (std::size_t length = versions.size(); length-- > 0;) {
        fs::resize_file(path, length);
        versions[length] = GetFileVersionText(path);
    }
    return versions;
}

TEST_F(FileVersionTest, ATruncatedExecutableGivesNothingUntilItsVersionBlockIsWhole) {
    for (TPeFormat format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        TPeOptions options;
        options.format = format;
        options.versions = {{5, 3, 12, 1}};
        const TPeImage image = BuildPe(options);
        WritePeFile(ExePath(), image.bytes);
        const std::vector<std::string> versions = VersionsOfEveryTruncation(ExePath());
        for (std::size_t length = 0; length < versions.size(); ++length) {
            // The expected text switches exactly at the end of the version block: one byte less
            // gives nothing, and bytes after it do not matter.
            const std::string expected = length >= image.layout.versionBlockEnd ? "5. 3.12. 1" : "";
            ASSERT_EQ(versions[length], expected) << "cut at " << length;
        }
    }
}

TEST_F(FileVersionTest, ATruncatedRealExecutableNeverGivesAnotherVersion) {
    fs::copy_file(std::string(TEST_FIXTURES_DIR) + "/pe/real_pe32plus.exe", ExePath());
    const std::vector<std::string> versions = VersionsOfEveryTruncation(ExePath());
    // Empty while something the lookup needs is cut off, the version from then on.
    std::size_t firstRead = 0;
    while (firstRead < versions.size() && versions[firstRead].empty()) {
        ++firstRead;
    }
    // Without this check a reader that returned nothing at every length would pass, as the loop
    // below would have no entries to look at.
    ASSERT_LT(firstRead, versions.size());
    EXPECT_GT(firstRead, 1024u);
    for (std::size_t length = firstRead; length < versions.size(); ++length) {
        ASSERT_EQ(versions[length], "7. 1.20.300") << "cut at " << length;
    }
}

TEST_F(FileVersionTest, OnlyARegularFileHasAVersion) {
    const std::string good = dir_.File("good.exe");
    WritePeFile(good, MakePe(TPeFormat::Pe32Plus, {5, 3, 12, 1}));
    fs::create_directory(dir_.File("folder.exe"));
    MAKE_SYMLINK_OR_SKIP(good, dir_.File("link.exe"));
    MAKE_SYMLINK_OR_SKIP(dir_.File("missing.exe"), dir_.File("dangling.exe"));

    // A link is followed to its target, so it counts as the regular file behind it; the dangling
    // one counts as missing.
    EXPECT_EQ(GetFileVersionText(dir_.File("link.exe")), "5. 3.12. 1");
    EXPECT_EQ(GetFileVersionText(dir_.File("missing.exe")), "");
    EXPECT_EQ(GetFileVersionText(dir_.File("folder.exe")), "");
    EXPECT_EQ(GetFileVersionText(dir_.File("dangling.exe")), "");
    EXPECT_EQ(GetFileVersionText(""), "");
}

TEST_F(FileVersionTest, AFileThatIsNoExecutableGivesNothing) {
    EXPECT_EQ(VersionOf(""), "");
    EXPECT_EQ(VersionOf("MZ"), "");
    EXPECT_EQ(VersionOf("<html><body>Not found</body></html>"), "");
}

}  // namespace
