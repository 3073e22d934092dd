// Starting the new build through the shell, under Wine: a real Windows program records where
// and how it was started.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "RecordingOpener.h"
#include "TempDir.h"
#include "files/file_ops.h"
#include "files/paths.h"
#include "system/launcher.h"

namespace fs = std::filesystem;

namespace {

TEST(StartProgram, StartsTheProgramInItsFolderWithoutArguments) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    // The second name has blanks, parentheses and letters outside ASCII. Paths are UTF-8 strings
    // here, so file system calls get them through PathFromUtf8.
    for (const char* folderName : {"Dulmaron", "Řemplík 3 (nová verze)"}) {
        SCOPED_TRACE(folderName);
        fs::remove(PathFromUtf8(dir.File("record.txt")));
        const std::string folder = dir.File(folderName);
        fs::create_directories(PathFromUtf8(folder));
        // The shell starts this very file, so it has to be a real program that writes the record.
        WriteWholeFile(folder + "/dulmarona.exe", RecordingProgram());

        ASSERT_TRUE(StartProgram(folder + "/dulmarona.exe", folder + "/").Ok());

        const std::optional<TRecord> record = recorder.WaitForRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "dulmarona.exe");
        EXPECT_TRUE(record->arguments.empty());
        // Compares the folders themselves, so another spelling of the same path still passes.
        EXPECT_EQ(fs::equivalent(PathFromUtf8(record->workDir), PathFromUtf8(folder)), true)
            << record->workDir;
    }
}

TEST(StartProgram, FailsWhenTheProgramCannotBeStarted) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    // The working folder exists, so the missing program is the reason for the failure.
    fs::create_directories(PathFromUtf8(dir.File("folder")));
    EXPECT_TRUE(StartProgram(dir.File("folder/missing.exe"), dir.File("folder/")).Failed());
    EXPECT_FALSE(recorder.Recorded());
}

// Whether two paths lead to the same folder, whatever form each is written in.
bool SameFolder(const std::string& a, const std::string& b) {
    // Names a folder by its volume serial number and file index, or gives an empty string when it
    // cannot be opened or queried. Access 0 is enough to query a handle, and CreateFileW opens a
    // folder only with FILE_FLAG_BACKUP_SEMANTICS.
    const auto identity = [](const std::string& path) {
        const HANDLE handle =
            CreateFileW(PathFromUtf8(ExtendedForm(path)).c_str(), 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool read =
            handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        return read ? std::to_string(info.dwVolumeSerialNumber) + ":" +
                          std::to_string(info.nFileIndexHigh) + ":" +
                          std::to_string(info.nFileIndexLow)
                    : std::string();
    };
    const std::string first = identity(a);
    // Two unreadable folders would both give an empty identity, which must not count as a match.
    return !first.empty() && first == identity(b);
}

std::string CurrentFolder() {
    // With no buffer the call returns the length including the final null, the second call the
    // length without it. For "C:\work" that is 8, then 7, so the resize drops the null.
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return Utf8FromPath(fs::path(folder));
}

// A program folder past MAX_PATH, where every file lands through extended paths: the new build
// starts there too, under its own name and in that folder, and this process keeps its own
// working folder.
TEST(StartProgram, StartsAProgramInAFolderPastMaxPath) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    const std::string top = dir.File("Program Files Of A Very Long Name That Keeps Going On");
    std::string folder = top + "/Řemplík a spol — zákaznická instalace číslo sedm";
    // The length is counted in UTF-16 units, as MAX_PATH (260) is, and not in UTF-8 bytes.
    while (PathFromUtf8(folder).wstring().size() < 327) {
        folder += "/Verze pět se všemi doplňky";
    }
    fs::create_directories(PathFromUtf8(ExtendedForm(folder)));
    const std::string program = folder + "/dulmarona.exe";
    WriteWholeFile(ExtendedForm(program), RecordingProgram());
    const std::string ownFolder = CurrentFolder();

    // StartProgram gets the plain path, although the files were created through the extended one.
    // Its result is only stored here: a failed ASSERT returns at once and would skip the
    // RemoveTree below.
    const TStepResult started = StartProgram(program, folder + "/");
    // After a failed start no record will come, so there is no waiting for one.
    const std::optional<TRecord> record =
        started.Ok() ? recorder.WaitForRecord() : std::optional<TRecord>();
    // Has to run before the tree is removed, because SameFolder opens both folders.
    const bool sameFolder = record && SameFolder(record->workDir, folder);
    // The temporary folder's own clean-up cannot reach past MAX_PATH.
    RemoveTree(ExtendedForm(top));

    ASSERT_TRUE(started.Ok()) << started;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "dulmarona.exe");
    EXPECT_TRUE(record->arguments.empty());
    EXPECT_TRUE(sameFolder) << record->workDir;
    EXPECT_EQ(CurrentFolder(), ownFolder);
}

}  // namespace
