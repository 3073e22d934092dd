/*
 * Exercises the file helpers on real files in a temporary folder: which relative names are
 * accepted, what passes for a Windows executable, and how copying, deleting and existence checks
 * behave. The name check works on text alone; the others build their files first and then look at
 * the disk. Contents come from small builders for random bytes and executable headers. Where a
 * copy is tested, the folder's list of names is compared too, so that a leftover working file
 * shows up as well as wrong content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "TempDir.h"
#include "file_ops.h"

namespace fs = std::filesystem;

namespace {

// Lists one level only, without descending into folders. A set is used because the order in which
// a directory is iterated is unspecified.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The seed is fixed, so runs repeat exactly and each call starts the same sequence: a shorter
// result is the beginning of a longer one. Contents made by two calls therefore differ by their
// length alone.
std::string RandomBytes(std::size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    return bytes;
}

// "MZ", e_lfanew at 0x3C (little endian), the rest of the 64-byte DOS header zero.
std::string DosHeader(std::uint32_t lfanew) {
    std::string header(64, '\0');
    header[0] = 'M';
    header[1] = 'Z';
    // Lowest byte first: 128 is stored as 80 00 00 00 and 4096 as 00 10 00 00, in hexadecimal.
    for (int i = 0; i < 4; ++i) {
        header[0x3C + i] = static_cast<char>((lfanew >> (8 * i)) & 0xFF);
    }
    return header;
}

// The length is given because the signature ends in two zero bytes; without it the string would
// stop after "PE".
const std::string kPeSignature("PE\0\0", 4);

}  // namespace

// Beyond the rules every name must follow (not empty, no leading separator, no ":", no ".."
// component, "/" and "\" alike), names that Windows or Linux may read as something other than a
// file inside the folder are refused too: a final separator or "." names a folder, an empty
// component hides a separator run, Windows strips trailing dots and blanks (so "..." or ".. "
// could turn into ".."), device names open a device and control characters cut the name short
// for the system's calls. "." inside a path and dots within a name are harmless.
TEST(IsSafeRelativeName, AcceptsOnlyNamesThatStayInTheFolder) {
    struct TRow {
        // A std::string, not a char pointer, so that the last row can carry a zero byte: its 14
        // characters include what follows the zero, which a C string would drop.
        std::string name;
        bool safe;
    };
    const TRow rows[] = {
        {"x.dll", true},
        {"sub/x.dll", true},
        {"sub\\deeper\\x.dll", true},
        {"./x.dll", true},
        {"sub/./x.dll", true},
        {"a..b", true},
        {"x.dll.", true},
        {"my file \xC4\x8D.dll", true},
        {"null.dll", true},
        {"com10.dll", true},
        {"..\\y.dll", false},
        {"../y.dll", false},
        {"a/../b", false},
        {"a\\..", false},
        {"..", false},
        {"/abs", false},
        {"\\abs", false},
        {"\\\\server\\share\\x.dll", false},
        {"C:x", false},
        {"c:\\x", false},
        {"x.dll:stream", false},
        {"", false},
        {"...", false},
        {".. ", false},
        {"a/. ./b", false},
        {" ", false},
        {".", false},
        {"sub/.", false},
        {"sub/", false},
        {"sub\\", false},
        {"a//b", false},
        {"NUL", false},
        {"con.txt", false},
        {"sub/Com1.dll", false},
        {"lpt9", false},
        {"aux .dll", false},
        {"CONOUT$", false},
        {"x.dll\n", false},
        {std::string("x.dll\0/../../y", 14), false},
    };
    for (const TRow& row : rows) {
        // The name is quoted in the trace so that rows differing only by a blank, or the empty
        // one, can be told apart in the output.
        SCOPED_TRACE("name \"" + row.name + "\"");
        EXPECT_EQ(IsSafeRelativeName(row.name), row.safe);
    }
}

// The check has to follow e_lfanew to the signature and stay within the file at each step; the MZ
// at the start is not enough.
TEST(IsWindowsExecutable, NeedsPeSignatureInsideTheFile) {
    struct TRow {
        const char* name;
        std::string bytes;
        bool executable;
    };
    // The offsets are chosen around the file's end. DosHeader(64) plus "PE" is 66 bytes where the
    // signature needs 68. With 0xFFFFFFFE, adding the four signature bytes in 32 bits wraps to 2
    // and would seem to fit. Cutting the header to 62 bytes leaves only half of e_lfanew, which
    // fills bytes 60 to 63. In the last row, 64 header bytes and 64 stub bytes put the signature
    // at 128.
    const TRow rows[] = {
        {"html page", "<!DOCTYPE html><html><body>Not found</body></html>" + std::string(64, ' '),
         false},
        {"MZ only", "MZ", false},
        {"empty", "", false},
        {"DOS header cut short", DosHeader(64).substr(0, 62), false},
        {"e_lfanew past the end", DosHeader(4096) + kPeSignature, false},
        {"signature cut by the end", DosHeader(64) + "PE", false},
        {"e_lfanew wrapping round 4 GiB", DosHeader(0xFFFFFFFEu) + kPeSignature, false},
        {"wrong signature", DosHeader(64) + std::string("PE\0\1", 4), false},
        {"lower-case mz", "mz" + DosHeader(64).substr(2) + kPeSignature, false},
        {"minimal PE header", DosHeader(64) + kPeSignature, true},
        {"PE header after a DOS stub",
         DosHeader(128) + std::string(64, '\x90') + kPeSignature + std::string(200, '\0'), true},
    };
    TTempDir dir;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one path, so each relies on the write replacing the previous content: the
        // two bytes of "MZ" follow a much longer page.
        const std::string path = dir.File("new.exe");
        WriteWholeFile(path, row.bytes);
        EXPECT_EQ(IsWindowsExecutable(path), row.executable);
    }
    EXPECT_FALSE(IsWindowsExecutable(dir.File("missing.exe")));
    // A folder can be named where a file is expected, and the answer must be a plain false.
    EXPECT_FALSE(IsWindowsExecutable(dir.Path()));
}

TEST(CopyFileReplacing, ReplacesExistingFileByteForByte) {
    TTempDir dir;
    // 716803 bytes, three more than a whole number of KiB, so a copy made in blocks has to handle
    // a short last one.
    const std::string content = RandomBytes(700 * 1024 + 3);
    WriteWholeFile(dir.File("dulmaron.exe"), content);
    // The old backup is longer than the new content, so any tail left from it would show in the
    // comparison.
    WriteWholeFile(dir.File("dulmaron.exe.bak"), RandomBytes(900 * 1024));

    ASSERT_TRUE(CopyFileReplacing(dir.File("dulmaron.exe"), dir.File("dulmaron.exe.bak")));
    EXPECT_EQ(ReadWholeFile(dir.File("dulmaron.exe.bak")), content);
    EXPECT_EQ(ReadWholeFile(dir.File("dulmaron.exe")), content);
    // Only the two files may remain; a temporary file used on the way must be gone by the time the
    // copy returns.
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"dulmaron.exe", "dulmaron.exe.bak"}));
}

// With nothing to copy, the destination must still be created, so its existence is checked apart
// from its content.
TEST(CopyFileReplacing, CreatesNewFileAndCopiesEmptyOne) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "");
    ASSERT_TRUE(CopyFileReplacing(dir.File("x.dll"), dir.File("x.dll.old")));
    EXPECT_TRUE(FileExists(dir.File("x.dll.old")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "");
}

// A copy that truncates the destination first would destroy a file copied onto itself.
TEST(CopyFileReplacing, FileCopiedOntoItselfKeepsItsContent) {
    TTempDir dir;
    const std::string content = RandomBytes(10000);
    WriteWholeFile(dir.File("x.dll"), content);
    EXPECT_TRUE(CopyFileReplacing(dir.File("x.dll"), dir.File("x.dll")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), content);
}

// Failures that hold for root as well, for whom a read-only folder is no obstacle.
TEST(CopyFileReplacing, FailsCleanlyWhereNoFileCanBeWritten) {
    TTempDir dir;
    WriteWholeFile(dir.File("dulmaron.exe"), RandomBytes(50000));
    WriteWholeFile(dir.File("plain-file"), "not a folder");
    fs::create_directory(dir.File("taken"));
    WriteWholeFile(dir.File("taken/inside.txt"), "kept");
    // Taken after all the setup, so each failed copy can be compared with it: no copy.exe and no
    // partial file may appear.
    const std::set<std::string> before = NamesIn(dir.Path());

    // Each row breaks one end of the copy. Every failure comes from the kind or absence of a path,
    // not from permissions.
    struct TRow {
        const char* name;
        std::string from;
        std::string to;
    };
    const TRow rows[] = {
        {"destination is a folder", dir.File("dulmaron.exe"), dir.File("taken")},
        {"destination's parent is a file", dir.File("dulmaron.exe"), dir.File("plain-file/x")},
        {"destination's parent is missing", dir.File("dulmaron.exe"), dir.File("none/x")},
        {"source is missing", dir.File("missing.exe"), dir.File("copy.exe")},
        {"source is a folder", dir.File("taken"), dir.File("copy.exe")},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(CopyFileReplacing(row.from, row.to));
        EXPECT_EQ(NamesIn(dir.Path()), before);
    }
    // The comparison in the loop sees only the top level, so the folder named as a destination is
    // looked into separately.
    EXPECT_EQ(NamesIn(dir.File("taken")), std::set<std::string>{"inside.txt"});
    EXPECT_EQ(ReadWholeFile(dir.File("plain-file")), "not a folder");
}

// Success means that no such file is left, so a name that was never there counts as deleted.
TEST(DeleteFileAt, RemovesFilesAndLinksButNoFolder) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "x");
    fs::create_directory(dir.File("folder"));
    // The link's target is never created, so deleting must act on the link itself instead of
    // following it.
    fs::create_symlink(dir.File("missing"), dir.File("dangling"));

    EXPECT_TRUE(DeleteFileAt(dir.File("x.dll")));
    EXPECT_FALSE(fs::exists(dir.File("x.dll")));
    EXPECT_TRUE(DeleteFileAt(dir.File("dangling")));
    // fs::exists follows links and would report false for a dangling one even if it were still
    // there; is_symlink looks at the link.
    EXPECT_FALSE(fs::is_symlink(dir.File("dangling")));
    EXPECT_TRUE(DeleteFileAt(dir.File("never-there")));
    // The folder is empty on purpose: the standard remove functions can delete an empty folder on
    // Linux, so this shows that folders are turned down as such.
    EXPECT_FALSE(DeleteFileAt(dir.File("folder")));
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
}

// A link counts as what it leads to, so one to a file exists while one to a folder, or to nothing,
// does not.
TEST(FileExists, TrueOnlyForRegularFilesLinksFollowed) {
    TTempDir dir;
    WriteWholeFile(dir.File("file"), "x");
    fs::create_directory(dir.File("folder"));
    fs::create_symlink(dir.File("missing"), dir.File("dangling"));
    fs::create_symlink(dir.File("file"), dir.File("link-to-file"));
    fs::create_symlink(dir.File("folder"), dir.File("link-to-folder"));

    struct TRow {
        const char* name;
        bool exists;
    };
    // "file/below" treats a regular file as a folder on the way, which the system reports as an
    // error other than a plain missing name; the answer is still false.
    const TRow rows[] = {
        {"file", true},        {"link-to-file", true},    {"folder", false},
        {"dangling", false},   {"link-to-folder", false}, {"missing", false},
        {"file/below", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FileExists(dir.File(row.name)), row.exists);
    }
}
