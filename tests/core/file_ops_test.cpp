#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "PeWriter.h"
#include "TempDir.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "pe/file_version.h"
#include "pe/pe_image.h"
#include "platform/file_bytes.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Copies `from` over `to` in the folder `dir` as the update does: a side file, the copy through
// the held folder, the commit.
TStepResult CopyReplacing(const TTempDir& dir, const std::string& from, const std::string& to) {
    TFolder folder;
    if (folder.Open(dir.Path()).Failed()) {
        return TStepResult::Failed("open", dir.Path());
    }
    TOutputFile copy;
    TStepResult result = copy.Create(folder, to);
    if (result.Ok()) {
        result = CopyInto(folder, from, copy);
    }
    return result.Ok() ? copy.Commit() : result;
}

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
    for (int i = 0; i < 4; ++i) {
        header[0x3C + i] = static_cast<char>((lfanew >> (8 * i)) & 0xFF);
    }
    return header;
}

const std::string kPeSignature("PE\0\0", 4);

// A symbolic link; false where the system (or its C++ library, as mingw's) makes none.
bool MakeLink(const std::string& target, const std::string& link, bool folder) {
    std::error_code error;
    if (folder) {
        fs::create_directory_symlink(target, link, error);
    } else {
        fs::create_symlink(target, link, error);
    }
    return !error;
}

void Put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

}  // namespace

// Beyond the rules every name must follow (not empty, no leading separator, no ":", no ".."
// component, "/" and "\" alike), names that Windows or Linux may read as something other than a
// file inside the folder are refused too: a final separator or "." names a folder, an empty
// component hides a separator run, Windows strips trailing dots and blanks (so "..." or ".. "
// could turn into ".."), device names open a device and control characters cut the name short
// for the system's calls. "." inside a path and dots within a name are harmless.
TEST(IsSafeRelativeName, AcceptsOnlyNamesThatStayInTheFolder) {
    struct TRow {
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
        SCOPED_TRACE("name \"" + row.name + "\"");
        EXPECT_EQ(IsSafeRelativeName(row.name), row.safe);
    }
}

TEST(IsWindowsExecutable, NeedsPeSignatureInsideTheFile) {
    struct TRow {
        const char* name;
        std::string bytes;
        bool executable;
    };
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
        {"headers only, no file header", DosHeader(64) + kPeSignature, false},
        {"no sections", DosHeader(64) + kPeSignature + std::string(20, '\0'), false},
    };
    TTempDir dir;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.File("new.exe");
        WriteWholeFile(path, row.bytes);
        EXPECT_EQ(IsWindowsExecutable(path), row.executable);
    }
    EXPECT_FALSE(IsWindowsExecutable(dir.File("missing.exe")));
    EXPECT_FALSE(IsWindowsExecutable(dir.Path()));
}

// A build cut short by a connection that closed cleanly without announcing a length still
// starts with good headers; only its section table and section data show the cut.
TEST(IsWindowsExecutable, ProvesTheWholeFileIsThere) {
    TTempDir dir;
    for (const TPeFormat format : {TPeFormat::Pe32, TPeFormat::Pe32Plus}) {
        const TPeImage image = BuildPe(TPeOptions{format});
        const std::string& bytes = image.bytes;
        struct TRow {
            const char* name;
            std::string bytes;
            bool executable;
        };
        std::string signed_ = bytes + std::string(300, 'S');
        // The certificate table: data directory 4, a file offset and a length.
        const std::size_t certificates = image.layout.resourceDirectory + 2 * 8;
        Put32(signed_, certificates, static_cast<std::uint32_t>(bytes.size()));
        Put32(signed_, certificates + 4, 300);
        const TRow rows[] = {
            {"complete", bytes, true},
            {"with bytes after the last section", bytes + std::string(1000, 'x'), true},
            {"signed, complete", signed_, true},
            {"signed, cut in its certificates", signed_.substr(0, signed_.size() - 1), false},
            {"last byte cut off", bytes.substr(0, bytes.size() - 1), false},
            {"cut in the section data", bytes.substr(0, bytes.size() / 2 + 1), false},
            {"cut in the section table", bytes.substr(0, image.layout.sectionTable + 20), false},
            {"cut in the file header", bytes.substr(0, image.layout.peHeader + 10), false},
        };
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(format == TPeFormat::Pe32 ? "PE32 " : "PE32+ ") + row.name);
            WriteWholeFile(dir.File("new.exe"), row.bytes);
            EXPECT_EQ(IsWindowsExecutable(dir.File("new.exe")), row.executable);
        }
    }
}

// One header reader serves both: the version reading needs the resource tree, the executable
// check every section and the certificate table. Each row damages a field one of them must
// read in 64 bits, bound by the optional header, or ignore.
TEST(IsWindowsExecutable, ReadsTheHeadersAsTheVersionReadingDoes) {
    // The version resource itself lies whole in the file, which is all the project's reader
    // asks; the system's version API, seen under Wine, loads the image and refuses it.
#ifdef _WIN32
    const char* const kVersionOfAnImageCutShort = "";
#else
    const char* const kVersionOfAnImageCutShort = "1. 2. 3. 4";
#endif
    struct TRow {
        const char* name;
        std::function<void(std::string&, const TPeLayout&)> damage;
        bool executable;
        const char* version;
    };
    // The data directory: its count, then 8 bytes for each entry from the resources' on.
    const auto count = [](const TPeLayout& l) { return l.resourceDirectory - 2 * 8 - 4; };
    const auto certificates = [](const TPeLayout& l) { return l.resourceDirectory + 2 * 8; };
    const auto code = [](const TPeLayout& l) { return l.sectionTable; };
    const auto resources = [](const TPeLayout& l) { return l.resourceSectionHeader; };
    const TRow rows[] = {
        {"complete", [](std::string&, const TPeLayout&) {}, true, "1. 2. 3. 4"},
        {"certificates past the end",
         [&](std::string& b, const TPeLayout& l) {
             Put32(b, certificates(l), static_cast<std::uint32_t>(b.size()));
             Put32(b, certificates(l) + 4, 8);
         },
         false, "1. 2. 3. 4"},
        {"certificates wrapping round 4 GiB",
         [&](std::string& b, const TPeLayout& l) {
             Put32(b, certificates(l), 0xFFFFFF00u);
             Put32(b, certificates(l) + 4, 0x200);
         },
         false, "1. 2. 3. 4"},
        {"certificate entry of length zero at a wild offset",
         [&](std::string& b, const TPeLayout& l) { Put32(b, certificates(l), 0xFFFFFF00u); }, true,
         "1. 2. 3. 4"},
        {"certificates past the end beyond the declared entries",
         [&](std::string& b, const TPeLayout& l) {
             Put32(b, count(l), 4);
             Put32(b, certificates(l), 0xFFFFFF00u);
             Put32(b, certificates(l) + 4, 0x200);
         },
         true, "1. 2. 3. 4"},
        {"resources beyond the declared entries",
         [&](std::string& b, const TPeLayout& l) { Put32(b, count(l), 2); }, true, ""},
        {"optional header of an unknown kind",
         [&](std::string& b, const TPeLayout& l) {
             Put16(b, l.optionalHeader, 0x107);
             Put32(b, certificates(l), 0xFFFFFF00u);
             Put32(b, certificates(l) + 4, 0x200);
         },
         true, ""},
        {"code section's raw data wrapping round 4 GiB",
         [&](std::string& b, const TPeLayout& l) { Put32(b, code(l) + 20, 0xFFFFFF00u); }, false,
         "1. 2. 3. 4"},
        {"code section of raw size zero at a wild offset",
         [&](std::string& b, const TPeLayout& l) {
             Put32(b, code(l) + 16, 0);
             Put32(b, code(l) + 20, 0xFFFFFF00u);
         },
         true, "1. 2. 3. 4"},
        {"resource section's raw size past the end",
         [&](std::string& b, const TPeLayout& l) { Put32(b, resources(l) + 16, 0x10000); }, false,
         kVersionOfAnImageCutShort},
        {"resources mapped by an earlier section at the same address",
         [&](std::string& b, const TPeLayout& l) {
             Put32(b, code(l) + 12, Get32(b, resources(l) + 12));
         },
         true, ""},
        {"no sections", [](std::string& b, const TPeLayout& l) { Put16(b, l.peHeader + 6, 0); },
         false, ""},
        {"section table past the end",
         [](std::string& b, const TPeLayout& l) { Put16(b, l.peHeader + 6, 0xFFFF); }, false, ""},
    };
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    for (const TPeFormat format : {TPeFormat::Pe32, TPeFormat::Pe32Plus}) {
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(format == TPeFormat::Pe32 ? "PE32 " : "PE32+ ") + row.name);
            TPeImage image = BuildPe(TPeOptions{format});
            row.damage(image.bytes, image.layout);
            WriteWholeFile(dir.File("new.exe"), image.bytes);
            EXPECT_EQ(IsWindowsExecutable(dir.File("new.exe")), row.executable);
            EXPECT_EQ(IsWindowsExecutable(folder, "new.exe"), row.executable);
            EXPECT_EQ(GetFileVersionText(dir.File("new.exe")), row.version);
        }
    }
}

TEST(IsWindowsExecutable, InAFolderOnlyARegularFileOfItCounts) {
    TTempDir dir;
    WriteWholeFile(dir.File("good.exe"), BuildPe(TPeOptions{}).bytes);
    fs::create_directory(dir.File("sub"));
    WriteWholeFile(dir.File("sub/inner.exe"), BuildPe(TPeOptions{}).bytes);
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    EXPECT_TRUE(IsWindowsExecutable(folder, "good.exe"));
    EXPECT_TRUE(IsWindowsExecutable(folder, "sub/inner.exe"));
    EXPECT_FALSE(IsWindowsExecutable(folder, "missing.exe"));
    EXPECT_FALSE(IsWindowsExecutable(folder, "sub"));
    // A link in the file's place is refused, whatever it points at.
    if (!MakeLink(dir.File("good.exe"), dir.File("link.exe"), false)) {
        GTEST_SKIP() << "this platform's std::filesystem cannot make symbolic links";
    }
    EXPECT_FALSE(IsWindowsExecutable(folder, "link.exe"));
    EXPECT_FALSE(IsWindowsExecutable(dir.File("link.exe")));
    EXPECT_TRUE(IsWindowsExecutable(dir.File("good.exe")));
}

#ifndef _WIN32
// A FIFO without a writer blocks a plain open for reading until a writer comes. Each check runs
// in a thread so that a hang fails the test instead of stopping the run; opening the writer end
// then releases it.
TEST(IsWindowsExecutable, RefusesAFifoWithoutWaitingForAWriter) {
    TTempDir dir;
    const std::string fifo = dir.File("new.exe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    const std::function<bool()> checks[] = {
        [&] { return IsWindowsExecutable(fifo); },
        [&] { return IsWindowsExecutable(folder, "new.exe"); },
    };
    for (const std::function<bool()>& check : checks) {
        std::packaged_task<bool()> task(check);
        std::future<bool> result = task.get_future();
        std::thread worker(std::move(task));
        const bool returned =
            result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!returned) {
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            worker.join();
            close(writer);
        } else {
            worker.join();
        }
        EXPECT_TRUE(returned) << "the check was still waiting on the FIFO after 60 s";
        EXPECT_FALSE(result.get());
    }
}
#endif

TEST(CopyInto, ReplacesExistingFileByteForByte) {
    TTempDir dir;
    const std::string content = RandomBytes(700 * 1024 + 3);
    WriteWholeFile(dir.File("dulmaron.exe"), content);
    WriteWholeFile(dir.File("dulmaron.exe.bak"), RandomBytes(900 * 1024));

    ASSERT_TRUE(CopyReplacing(dir, "dulmaron.exe", "dulmaron.exe.bak").Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("dulmaron.exe.bak")), content);
    EXPECT_EQ(ReadWholeFile(dir.File("dulmaron.exe")), content);
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"dulmaron.exe", "dulmaron.exe.bak"}));
}

TEST(CopyInto, CreatesNewFileAndCopiesEmptyOne) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "");
    ASSERT_TRUE(CopyReplacing(dir, "x.dll", "x.dll.old").Ok());
    EXPECT_TRUE(FileExists(dir.File("x.dll.old")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "");
}

// A program folder may hold read-only files: their backups and ".old" copies are made all the
// same and leave no side file. On Windows the copy is writable, or the next update could not
// replace it; elsewhere it keeps the source's permission bits.
TEST(CopyInto, CopiesAReadOnlyFileToAWritableCopy) {
    TTempDir dir;
    const std::string content = RandomBytes(30000);
    WriteWholeFile(dir.File("x.dll"), content);
    fs::permissions(dir.File("x.dll"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new copy" : "over the earlier copy");
        ASSERT_TRUE(CopyReplacing(dir, "x.dll", "x.dll.old").Ok());
        EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), content);
#ifdef _WIN32
        EXPECT_NE(fs::status(dir.File("x.dll.old")).permissions() & fs::perms::owner_write,
                  fs::perms::none);
#endif
        EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"x.dll", "x.dll.old"}));
    }
}

// A copy that truncates the destination first would destroy a file copied onto itself.
TEST(CopyInto, FileCopiedOntoItselfKeepsItsContent) {
    TTempDir dir;
    const std::string content = RandomBytes(10000);
    WriteWholeFile(dir.File("x.dll"), content);
    EXPECT_TRUE(CopyReplacing(dir, "x.dll", "x.dll").Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), content);
}

// Failures that hold for root as well, for whom a read-only folder is no obstacle.
TEST(CopyInto, FailsCleanlyWhereNoFileCanBeWritten) {
    TTempDir dir;
    WriteWholeFile(dir.File("dulmaron.exe"), RandomBytes(50000));
    fs::create_directory(dir.File("taken"));
    WriteWholeFile(dir.File("taken/inside.txt"), "kept");
    MAKE_SYMLINK_OR_SKIP(dir.File("dulmaron.exe"), dir.File("link.exe"));
    const std::set<std::string> before = NamesIn(dir.Path());

    struct TRow {
        const char* name;
        std::string from;
        std::string to;
    };
    const TRow rows[] = {
        {"destination is a folder", "dulmaron.exe", "taken"},
        {"source is missing", "missing.exe", "copy.exe"},
        {"source is a folder", "taken", "copy.exe"},
        {"source is a link, not followed", "link.exe", "copy.exe"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(CopyReplacing(dir, row.from, row.to).Failed());
        EXPECT_EQ(NamesIn(dir.Path()), before);
    }
    EXPECT_EQ(NamesIn(dir.File("taken")), std::set<std::string>{"inside.txt"});
}

TEST(Folder, RemovesFilesAndLinksButNoFolder) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "x");
    fs::create_directory(dir.File("folder"));
    MAKE_SYMLINK_OR_SKIP(dir.File("missing"), dir.File("dangling"));
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());

    EXPECT_TRUE(folder.Remove("x.dll").Ok());
    EXPECT_FALSE(fs::exists(dir.File("x.dll")));
    EXPECT_TRUE(folder.Remove("dangling").Ok());
    EXPECT_FALSE(fs::is_symlink(dir.File("dangling")));
    EXPECT_TRUE(folder.Remove("never-there").Ok());
    const TStepResult onFolder = folder.Remove("folder");
    EXPECT_EQ(onFolder.Text(), "remove: folder is a folder");
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
}

TEST(FileExists, TrueOnlyForRegularFilesLinksFollowed) {
    TTempDir dir;
    WriteWholeFile(dir.File("file"), "x");
    fs::create_directory(dir.File("folder"));
    MAKE_SYMLINK_OR_SKIP(dir.File("missing"), dir.File("dangling"));
    MAKE_SYMLINK_OR_SKIP(dir.File("file"), dir.File("link-to-file"));
    MAKE_SYMLINK_OR_SKIP(dir.File("folder"), dir.File("link-to-folder"));

    struct TRow {
        const char* name;
        bool exists;
    };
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

// Only the form this program makes is its own: where names keep their case, "~AKTuser1234.TMP"
// belongs to someone else; Windows takes either case for the same name.
TEST(SideFileName, ShortFixedPatternRecognisedInTheSystemsCase) {
    const std::string name = NewSideFileName();
    EXPECT_EQ(name.size(), 16u);
    EXPECT_TRUE(IsSideFileName(name));
    EXPECT_NE(NewSideFileName(), name);
    EXPECT_TRUE(IsSideFileName("~akt00000000.tmp"));
    for (const char* other : {"~AKTABCD1234.TMP", "~AKTuser1234.TMP", "~akt0000000A.tmp"}) {
        EXPECT_EQ(IsSideFileName(other), FileNamesIgnoreCase()) << other;
    }
    for (const char* other : {"~akt0000000.tmp", "~akt000000000.tmp", "~akt0000_000.tmp",
                              "x.dll.old.AbC123", "akt00000000.tmp~", "~akt00000000.tmp.old"}) {
        EXPECT_FALSE(IsSideFileName(other)) << other;
    }
    EXPECT_FALSE(IsSafeRelativeName(name));
    EXPECT_FALSE(IsSafeRelativeName("sub/" + name));
    EXPECT_TRUE(IsSafeRelativeName(name + "/x.dll"));
}

TEST(OutputFile, TheFinalNameChangesOnlyAtTheCommit) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "previous");
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    {
        TOutputFile file;
        ASSERT_TRUE(file.Create(folder, "x.dll").Ok());
        ASSERT_TRUE(file.Write("new", 3).Ok());
        ASSERT_TRUE(file.Finish().Ok());
        EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "previous");
        EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"x.dll", file.SideName()}));
        ASSERT_TRUE(file.Commit().Ok());
    }
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "new");
    {
        TOutputFile dropped;
        ASSERT_TRUE(dropped.Create(folder, "x.dll").Ok());
        ASSERT_TRUE(dropped.Write("partial", 7).Ok());
    }
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "new");
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"x.dll"});

    fs::create_directory(dir.File("taken"));
    TOutputFile onFolder;
    EXPECT_TRUE(onFolder.Create(folder, "taken").Failed());
    EXPECT_TRUE(onFolder.Create(dir.File("missing/x.dll")).Failed());
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"taken", "x.dll"}));
}

// A name of 250 characters exists already; its ".old" and its side file must fit as well.
TEST(CopyInto, LongNamesFitTheirSideFiles) {
    TTempDir dir;
    const std::string name(250, 'n');
    WriteWholeFile(dir.File(name), "content");
    WriteWholeFile(dir.File(std::string(255, 'm')), "other");
    ASSERT_TRUE(CopyReplacing(dir, name, name + ".old").Ok());
    EXPECT_EQ(ReadWholeFile(dir.File(name + ".old")), "content");
    ASSERT_TRUE(CopyReplacing(dir, name, std::string(255, 'm')).Ok());
    EXPECT_EQ(ReadWholeFile(dir.File(std::string(255, 'm'))), "content");
}

TEST(CopyInto, ReadOnlySourceGivesACopyThatCanBeReplacedAndDeleted) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "read only");
    fs::permissions(dir.File("x.dll"), fs::perms::owner_read | fs::perms::group_read);
    ASSERT_TRUE(CopyReplacing(dir, "x.dll", "x.dll.old").Ok());
    ASSERT_TRUE(CopyReplacing(dir, "x.dll", "x.dll.old").Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "read only");
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir.File("x.dll.old")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);
#endif
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    EXPECT_TRUE(folder.Remove("x.dll.old").Ok());
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"x.dll"});
}

TEST(Folder, OpensBelowOnlyThroughRealFolders) {
    TTempDir dir;
    TTempDir outside;
    fs::create_directories(dir.File("sub/deeper"));
    if (!MakeLink(outside.Path(), dir.File("linked"), true) ||
        !MakeLink(dir.File("sub"), dir.File("sub/deeper/back"), true)) {
        GTEST_SKIP() << "no symbolic links on this system";
    }
    WriteWholeFile(dir.File("sub/file"), "x");
    TFolder base;
    ASSERT_TRUE(base.Open(dir.Path() + "/").Ok());
    EXPECT_EQ(base.Path(), dir.Path() + "/");

    struct TRow {
        std::vector<std::string> components;
        bool opens;
        int error;  // the system's reason for a refusal, on POSIX
    };
    const TRow rows[] = {
        {{}, true, 0},
        {{"sub"}, true, 0},
        {{"sub", "deeper"}, true, 0},
        {{"linked"}, false, ENOTDIR},
        {{"sub", "deeper", "back"}, false, ENOTDIR},
        {{"missing"}, false, ENOENT},
        {{"sub", "file"}, false, ENOTDIR},
    };
    for (const TRow& row : rows) {
        std::string joined;
        for (const std::string& component : row.components) {
            joined += component + "/";
        }
        SCOPED_TRACE(joined);
        TFolder below;
        const TStepResult opened = below.OpenBelow(base, row.components);
        EXPECT_EQ(opened.Ok(), row.opens) << opened;
        if (row.opens) {
            EXPECT_EQ(below.Path(), base.Path() + joined);
        } else {
            // The refusal names its own cause, not whatever the system did last.
            EXPECT_EQ(opened.Step(), "open folder");
            EXPECT_FALSE(opened.Reason().empty());
#ifndef _WIN32
            EXPECT_EQ(opened.Reason(), SystemErrorText(row.error));
#endif
        }
    }
}

TEST(Folder, KindsAreTheNamesOwnLinksNeverFollowed) {
    TTempDir dir;
    WriteWholeFile(dir.File("file"), "x");
    fs::create_directory(dir.File("folder"));
    if (!MakeLink(dir.File("file"), dir.File("link-to-file"), false) ||
        !MakeLink(dir.File("folder"), dir.File("link-to-folder"), true)) {
        GTEST_SKIP() << "no symbolic links on this system";
    }
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    EXPECT_EQ(folder.KindOf("file"), TEntryKind::File);
    EXPECT_EQ(folder.KindOf("folder"), TEntryKind::Folder);
    EXPECT_EQ(folder.KindOf("link-to-file"), TEntryKind::Link);
    EXPECT_EQ(folder.KindOf("link-to-folder"), TEntryKind::Link);
    EXPECT_EQ(folder.KindOf("missing"), TEntryKind::Missing);

    // Replacing a link replaces the link itself, never the file it points to.
    TOutputFile file;
    ASSERT_TRUE(file.Create(folder, "link-to-file").Ok());
    ASSERT_TRUE(file.Write("new", 3).Ok());
    ASSERT_TRUE(file.Commit().Ok());
    EXPECT_EQ(folder.KindOf("link-to-file"), TEntryKind::File);
    EXPECT_EQ(ReadWholeFile(dir.File("file")), "x");
    EXPECT_TRUE(folder.Remove("link-to-folder").Ok());
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    EXPECT_TRUE(folder.Remove("folder").Failed());
}

TEST(Folder, LeftoversGoButALiveSideFileStays) {
    TTempDir dir;
    const std::string leftover = NewSideFileName();
    WriteWholeFile(dir.File(leftover), "partial copy");
    WriteWholeFile(dir.File("~AKTABCDEFGH.TMP"), "partial download");
    WriteWholeFile(dir.File("x.dll"), "kept");
    WriteWholeFile(dir.File("x.dll.old.AbC123"), "not ours");
    fs::create_directory(dir.File("~akt12345678.tmp"));
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    TOutputFile live;
    ASSERT_TRUE(live.Create(folder, "y.dll").Ok());

    folder.RemoveLeftovers();
    std::set<std::string> kept = {"x.dll", "x.dll.old.AbC123", "~akt12345678.tmp", live.SideName()};
    if (!FileNamesIgnoreCase()) {
        kept.insert("~AKTABCDEFGH.TMP");
    }
    EXPECT_EQ(NamesIn(dir.Path()), kept);
    ASSERT_TRUE(live.Commit().Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("y.dll")), "");
}

// A side file waits for its commit after it is on disk (the ".old" copy for the whole body's
// download): a cleanup by another updater meanwhile must not take it for a dead run's.
TEST(Folder, AFinishedSideFileStaysHeldUntilItsCommit) {
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    TOutputFile waiting;
    ASSERT_TRUE(waiting.Create(folder, "x.dll.old").Ok());
    ASSERT_TRUE(waiting.Write("old x", 5).Ok());
    ASSERT_TRUE(waiting.Finish().Ok());

    TFolder other;
    ASSERT_TRUE(other.Open(dir.Path()).Ok());
    other.RemoveLeftovers();
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{waiting.SideName()});
    ASSERT_TRUE(waiting.Commit().Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "old x");
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"x.dll.old"});
}

TEST(FolderLock, OneHolderAtATimeAndFreeOnceReleased) {
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    TFolder sameFolderElsewhere;
    ASSERT_TRUE(sameFolderElsewhere.Open(dir.Path() + "/.").Ok());
    // Another thread stands for another updater: a Windows mutex is its owning thread's again.
    const auto tryElsewhere = [&sameFolderElsewhere] {
        bool locked = false;
        std::thread([&] {
            TFolderLock other;
            const TResultOf<bool> taken = other.TryLock(sameFolderElsewhere);
            locked = taken.Ok() && *taken;
        }).join();
        return locked;
    };
    {
        TFolderLock first;
        const TResultOf<bool> taken = first.TryLock(folder);
        ASSERT_TRUE(taken.Ok() && *taken);
        EXPECT_TRUE(first.Held());
        EXPECT_FALSE(tryElsewhere());
    }
    EXPECT_TRUE(tryElsewhere());
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{}) << "no lock file in the folder";
}

#ifndef _WIN32
// A lock refused for another reason than another holder (no locks on a network share, no
// descriptor left) is a failure with the system's reason, never "another update".
TEST(FolderLock, AFolderThatCannotBeLockedGivesTheSystemsReason) {
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lowest free descriptor becomes the limit: the lock's own open finds none.
        const int lowestFree = ::open("/", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        const rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        ::setrlimit(RLIMIT_NOFILE, &none);
        TFolderLock lock;
        const TResultOf<bool> taken = lock.TryLock(folder);
        ::_exit(taken.Failed() && taken.Failure().Reason() == SystemErrorText(EMFILE) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    TFolder closed;
    EXPECT_TRUE(TFolderLock().TryLock(closed).Failed());
}

// Reading what the procedure reads never waits on what stands in a file's place: a FIFO
// without a writer would hold a plain open for good, a link would lead elsewhere.
TEST(FileReads, RefuseWhatIsNotARegularFileWithoutWaiting) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "content");
    WriteWholeFile(dir.File("target"), "elsewhere");
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.File("folder"));
    MAKE_SYMLINK_OR_SKIP(dir.File("target"), dir.File("link"));
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    struct TRow {
        const char* name;
        std::string heldReason;  // why the hold fails
    };
    const TRow rows[] = {{"fifo", "not a regular file"},
                         {"folder", "not a regular file"},
                         {"link", SystemErrorText(ELOOP)}};
    for (const TRow& row : rows) {
        const char* name = row.name;
        SCOPED_TRACE(name);
        // Run where a hang cannot take the test with it; a writer frees a stuck open.
        auto reads = std::async(std::launch::async, [&folder, name] {
            TOutputFile copy;
            const bool copied =
                copy.Create(folder, "copy").Ok() && CopyInto(folder, name, copy).Ok();
            return std::make_pair(copied, HoldFileIn(folder, name));
        });
        if (reads.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            const int writer = ::open(dir.File("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            reads.wait();
            ::close(writer);
            FAIL() << "a read of " << name << " waited";
        }
        const auto [copied, held] = reads.get();
        EXPECT_FALSE(copied);
        EXPECT_EQ(held.Failure().Text(), "open " + std::string(name) + ": " + row.heldReason);
    }
    EXPECT_EQ(CopyReplacing(dir, "fifo", "copy").Reason(), "not a regular file");
}
#endif

// The update checks each side file while it still holds it, before the commit.
TEST(OutputFile, AHeldSideFileCanBeCheckedAndCompared) {
    TTempDir dir;
    const std::string build = MakePe(TPeFormat::Pe32Plus, {5, 3, 13, 0});
    WriteWholeFile(dir.File("dulmarona.exe"), build);
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    TOutputFile side;
    ASSERT_TRUE(side.Create(folder, "dulmarona.exe").Ok());
    ASSERT_TRUE(side.Write(build.data(), build.size()).Ok());
    ASSERT_TRUE(side.Finish().Ok());
    EXPECT_TRUE(IsWindowsExecutable(folder, side.SideName()));
    ASSERT_TRUE(side.Commit().Ok());
}

#ifdef __linux__
// A side file held while it is written vouches for its bytes without a read only while nothing
// but its writer opened it and nothing wrote it after its writer was done; each check covers
// what happened since the one before, across the commit's rename.
TEST(OutputFile, AFileHeldWhileWrittenVouchesForItOnlyWhileNothingElseTouchedIt) {
    struct TRow {
        const char* name;
        bool beforeTheEnd;  // the touch comes while the writer still writes
        std::function<bool(const std::string& path, TOutputFile& writer)> touch;
        bool untouched;
    };
    const auto openFor = [](int flags) {
        return [flags](const std::string& path, TOutputFile&) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            const bool opened = fd >= 0 && (!(flags & O_WRONLY) || ::write(fd, "!", 1) == 1);
            return opened && ::close(fd) == 0;
        };
    };
    const TRow rows[] = {
        {"its own writer only", true,
         [](const std::string&, TOutputFile& writer) { return writer.Write("+", 1).Ok(); }, true},
        {"read elsewhere while written", true, openFor(O_RDONLY), false},
        {"read elsewhere once written", false, openFor(O_RDONLY), false},
        {"written elsewhere while written", true, openFor(O_WRONLY | O_APPEND), false},
        {"cut by its name, never opened", false,
         [](const std::string& path, TOutputFile&) { return ::truncate(path.c_str(), 1) == 0; },
         false},
        {"its own writer again once done", false,
         [](const std::string&, TOutputFile& writer) { return writer.Write("+", 1).Ok(); }, false},
    };
    const std::string build = MakePe(TPeFormat::Pe32Plus, {5, 3, 13, 0});
    WATCHED_FILE_SYSTEM_OR_SKIP(TTempDir().Path());
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TTempDir dir;
        TFolder folder;
        ASSERT_TRUE(folder.Open(dir.Path()).Ok());
        TOutputFile side;
        ASSERT_TRUE(side.Create(folder, "dulmarona.exe").Ok());
        const std::unique_ptr<THeldFile> held = side.HoldWhileWriting();
        ASSERT_TRUE(held);
        const std::string path = dir.File(side.SideName());
        ASSERT_TRUE(side.Write(build.data(), build.size()).Ok());
        if (row.beforeTheEnd) {
            ASSERT_TRUE(row.touch(path, side));
        }
        held->EndOfOwnWrites();
        EXPECT_TRUE(IsCompleteWindowsExecutable(*held)) << "the hold reads what was written";
        if (!row.beforeTheEnd) {
            ASSERT_TRUE(row.touch(path, side));
        }
        ASSERT_TRUE(side.Commit().Ok());
        EXPECT_TRUE(held->IsNamed(folder, "dulmarona.exe"));
        EXPECT_EQ(held->Since(), row.untouched ? THeldSince::Untouched : THeldSince::Touched);
        EXPECT_EQ(held->Since(), THeldSince::Untouched) << "nothing happened since the last check";
        const int fd = ::open(dir.File("dulmarona.exe").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(held->Since(), THeldSince::Touched) << "an open under its final name";
    }
}
#endif

// What is renamed into place is the file that was written: a file renamed over the side file
// after it was written and checked never takes the final name. On Windows the held side file
// shares no deletion, so the swap itself fails.
TEST(OutputFile, ASideFileReplacedAfterItWasWrittenIsNeverCommitted) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "old x");
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    TOutputFile side;
    ASSERT_TRUE(side.Create(folder, "x.dll").Ok());
    ASSERT_TRUE(side.Write("new x", 5).Ok());
    ASSERT_TRUE(side.Finish().Ok());
    EXPECT_TRUE(side.StillNamed().Ok());
    WriteWholeFile(dir.File("forged"), "forged");
    std::error_code swapFailed;
    fs::rename(dir.File("forged"), dir.File(side.SideName()), swapFailed);
#ifdef _WIN32
    EXPECT_TRUE(swapFailed) << "a held side file was replaced";
    EXPECT_TRUE(side.Commit().Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "new x");
#else
    ASSERT_FALSE(swapFailed);
    EXPECT_TRUE(side.StillNamed().Failed());
    EXPECT_TRUE(side.Commit().Failed());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "old x");
#endif
}

#ifndef _WIN32
// The ".old" of a file about to be replaced is a second name of it, made without copying; when an
// earlier run already left that very name in place, the rename leaves no side file behind.
TEST(OutputFile, ALinkedCopyTakesItsNameEvenWhereTheNameIsThatFileAlready) {
    TTempDir dir;
    WriteWholeFile(dir.File("x.dll"), "old x");
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TOutputFile old;
        ASSERT_TRUE(old.CreateLinkTo(folder, "x.dll.old", "x.dll").Ok());
        ASSERT_TRUE(old.Commit().Ok());
        EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"x.dll", "x.dll.old"}));
        EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "old x");
    }
    TOutputFile fromNothing;
    EXPECT_TRUE(fromNothing.CreateLinkTo(folder, "y.dll.old", "y.dll").Failed());
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"x.dll", "x.dll.old"}));
}
#endif
