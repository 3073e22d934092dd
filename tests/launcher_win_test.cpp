// Starting the new build through the shell, under Wine: a real Windows program records where
// and how it was started.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "RecordingOpener.h"
#include "TempDir.h"
#include "file_ops.h"
#include "launcher.h"
#include "platform/extended_path.h"

namespace fs = std::filesystem;

namespace {

TEST(StartProgram, StartsTheProgramInItsFolderWithoutArguments) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    for (const char* folderName : {"Dulmaron", "Řemplík 3 (nová verze)"}) {
        SCOPED_TRACE(folderName);
        fs::remove(PathFromUtf8(dir.File("record.txt")));
        const std::string folder = dir.File(folderName);
        fs::create_directories(PathFromUtf8(folder));
        WriteWholeFile(folder + "/dulmarona.exe", RecordingProgram());

        ASSERT_TRUE(StartProgram(folder + "/dulmarona.exe", folder + "/"));

        const std::optional<TRecord> record = recorder.WaitForRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "dulmarona.exe");
        EXPECT_TRUE(record->arguments.empty());
        EXPECT_EQ(fs::equivalent(PathFromUtf8(record->workDir), PathFromUtf8(folder)), true)
            << record->workDir;
    }
}

// Whether two paths lead to the same folder, whatever form each is written in.
bool SameFolder(const std::string& a, const std::string& b) {
    const auto identity = [](const std::string& path) {
        const HANDLE handle = CreateFileW(
            ExtendedPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    return !first.empty() && first == identity(b);
}

// A program folder past MAX_PATH: every file lands there through extended paths, and the new
// build must start there too.
TEST(StartProgram, StartsAProgramInAFolderPastMaxPath) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    std::string folder = dir.Path();
    for (const char* part : {"/Program Files Of A Very Long Name That Keeps Going On And On",
                             "/Dulmaron Professional Edition With Many Modules Installed",
                             "/Řemplík a spol. s r. o. — zákaznická instalace číslo sedm",
                             "/Verze pět se všemi doplňky a rozšířeními pro celou firmu"}) {
        folder += part;
        ASSERT_TRUE(CreateDirectoryW(ExtendedPath(folder).c_str(), nullptr)) << GetLastError();
    }
    while (folder.size() < 327) {
        folder += "/" + std::string(std::min<std::size_t>(327 - folder.size() - 1, 60), 'x');
        ASSERT_TRUE(CreateDirectoryW(ExtendedPath(folder).c_str(), nullptr)) << GetLastError();
    }
    ASSERT_GE(folder.size(), 327u);
    const std::string program = folder + "/dulmarona.exe";
    const std::string bytes = RecordingProgram();
    const HANDLE file = CreateFileW(ExtendedPath(program).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(wrote && written == bytes.size());

    const TStepResult started = StartProgram(program, folder + "/");
    ASSERT_TRUE(started) << started;

    const std::optional<TRecord> record = recorder.WaitForRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "dulmarona.exe");
    EXPECT_TRUE(record->arguments.empty());
    EXPECT_TRUE(SameFolder(record->workDir, folder)) << record->workDir;
}

TEST(StartProgram, FailsWhenTheProgramCannotBeStarted) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    fs::create_directories(PathFromUtf8(dir.File("folder")));
    EXPECT_FALSE(StartProgram(dir.File("folder/missing.exe"), dir.File("folder/")));
    EXPECT_FALSE(recorder.Recorded());
}

}  // namespace
