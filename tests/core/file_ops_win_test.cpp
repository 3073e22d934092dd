// What only the Windows file layer does, under Wine: program folders whose paths pass the old
// 260-character limit, and read-only files about to be replaced (Windows refuses to replace
// one; Wine does not, so the attribute is checked as it stands just before the system's call).

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "PeWriter.h"
#include "TempDir.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "pe/file_version.h"

namespace fs = std::filesystem;

namespace {

fs::path Extended(const std::string& path) {
    return PathFromUtf8(ExtendedForm(path));
}

void WriteLong(const std::string& path, const std::string& content) {
    WriteWholeFile(Utf8FromPath(Extended(path)), content);
}

std::string ReadLong(const std::string& path) {
    return ReadWholeFile(Utf8FromPath(Extended(path)));
}

DWORD AttributesOf(const std::string& path) {
    return GetFileAttributesW(Extended(path).c_str());
}

void MakeReadOnly(const std::string& path) {
    ASSERT_TRUE(
        SetFileAttributesW(Extended(path).c_str(), AttributesOf(path) | FILE_ATTRIBUTE_READONLY));
}

bool IsReadOnly(const std::string& path) {
    const DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A folder below `dir` whose path is well past 260 characters, in components of 60 (each under
// the 255 a name may have), one of them Czech.
std::string DeepFolder(const TTempDir& dir) {
    std::string path = dir.File("Řemplík 3 – " + std::string(40, 'r'));
    while (path.size() < 400) {
        path += "/" + std::string(60, 'd');
    }
    fs::create_directories(Extended(path));
    return path;
}

TEST(WindowsLongPaths, APastTheLimitFolderIsWorkedInLikeAnyOther) {
    TTempDir dir;
    const std::string deep = DeepFolder(dir);
    ASSERT_GT(deep.size(), 400u);
    WriteLong(deep + "/remplik.exe", MakePe(TPeFormat::Pe32Plus, {3, 1, 0, 0}));
    WriteLong(deep + "/ceník.txt", "previous");
    fs::create_directory(Extended(deep + "/data"));

    TFolder folder;
    ASSERT_TRUE(folder.Open(deep).Ok());
    EXPECT_EQ(folder.KindOf("ceník.txt"), TEntryKind::File);
    EXPECT_EQ(folder.KindOf("data"), TEntryKind::Folder);
    EXPECT_EQ(folder.KindOf("missing"), TEntryKind::Missing);
    TFolder below;
    EXPECT_TRUE(below.OpenBelow(folder, {"data"}).Ok());
    TFolderLock lock;
    const TResultOf<bool> locked = lock.TryLock(folder);
    EXPECT_TRUE(locked.Ok() && *locked) << locked.Failure();

    // The ".old" copy, the new body through a side file, then the backup of the executable.
    TOutputFile oldCopy;
    ASSERT_TRUE(oldCopy.Create(folder, "ceník.txt.old").Ok());
    ASSERT_TRUE(CopyInto(folder, "ceník.txt", oldCopy).Ok());
    ASSERT_TRUE(oldCopy.Commit().Ok());
    TOutputFile body;
    ASSERT_TRUE(body.Create(folder, "ceník.txt").Ok());
    ASSERT_TRUE(body.Write("Ceník 2027", 11).Ok());
    ASSERT_TRUE(body.Finish().Ok());
    ASSERT_TRUE(body.Commit().Ok());
    EXPECT_EQ(ReadLong(deep + "/ceník.txt"), "Ceník 2027");
    EXPECT_EQ(ReadLong(deep + "/ceník.txt.old"), "previous");
    TOutputFile backup;
    ASSERT_TRUE(backup.Create(folder, "remplik.exe.bak").Ok());
    ASSERT_TRUE(CopyInto(folder, "remplik.exe", backup).Ok());
    ASSERT_TRUE(backup.Commit().Ok());
    EXPECT_EQ(ReadLong(deep + "/remplik.exe.bak"), MakePe(TPeFormat::Pe32Plus, {3, 1, 0, 0}));
    EXPECT_EQ(GetFileVersionText(deep + "/remplik.exe"), "3. 1. 0. 0");

    EXPECT_TRUE(folder.Remove("ceník.txt.old").Ok());
    EXPECT_EQ(folder.KindOf("ceník.txt.old"), TEntryKind::Missing);
    // A relative spelling with "..", made absolute against the working folder.
    const fs::path previous = fs::current_path();
    fs::current_path(PathFromUtf8(dir.Path()));
    TFolder relative;
    EXPECT_TRUE(relative.Open(deep.substr(dir.Path().size() + 1) + "/data/../").Ok());
    EXPECT_EQ(relative.KindOf("remplik.exe.bak"), TEntryKind::File);
    fs::current_path(previous);
}

TEST(WindowsReadOnly, TheFileAboutToBeReplacedLosesTheAttributeFirst) {
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    WriteWholeFile(dir.File("x.dll.old"), "previous");
    MakeReadOnly(dir.File("x.dll.old"));
    ASSERT_TRUE(IsReadOnly(dir.File("x.dll.old")));

    // The system's call fails here (the source is held by a reader that shares no deletion),
    // so what stands is what the code did before it.
    WriteWholeFile(dir.File("held"), "new");
    const HANDLE reader = CreateFileW(Extended(dir.File("held")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(folder.Rename("held", "x.dll.old").Failed());
    CloseHandle(reader);
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "previous");
    EXPECT_FALSE(IsReadOnly(dir.File("x.dll.old")));

    // And the whole replace of a read-only file, as an update makes it.
    MakeReadOnly(dir.File("x.dll.old"));
    TOutputFile copy;
    ASSERT_TRUE(copy.Create(folder, "x.dll.old").Ok());
    ASSERT_TRUE(copy.Write("new", 3).Ok());
    ASSERT_TRUE(copy.Commit().Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll.old")), "new");
    WriteWholeFile(dir.File("x.exe"), "new build");
    WriteWholeFile(dir.File("x.exe.bak"), "old backup");
    MakeReadOnly(dir.File("x.exe.bak"));
    TOutputFile backup;
    ASSERT_TRUE(backup.Create(folder, "x.exe.bak").Ok());
    ASSERT_TRUE(CopyInto(folder, "x.exe", backup).Ok());
    ASSERT_TRUE(backup.Commit().Ok());
    EXPECT_EQ(ReadWholeFile(dir.File("x.exe.bak")), "new build");
}

TEST(WindowsReadOnly, AReadOnlyFileIsRemoved) {
    TTempDir dir;
    TFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()).Ok());
    WriteWholeFile(dir.File("x.exe.bak"), "old backup");
    MakeReadOnly(dir.File("x.exe.bak"));
    EXPECT_TRUE(folder.Remove("x.exe.bak").Ok());
    EXPECT_EQ(folder.KindOf("x.exe.bak"), TEntryKind::Missing);
}

}  // namespace
