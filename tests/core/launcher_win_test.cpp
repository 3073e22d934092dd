// Starting the new build through the shell, under Wine: a real Windows program records where
// and how it was started.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "RecordingOpener.h"
#include "TempDir.h"
#include "file_ops.h"
#include "launcher.h"
#include "paths.h"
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

TEST(StartProgram, FailsWhenTheProgramCannotBeStarted) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    fs::create_directories(PathFromUtf8(dir.File("folder")));
    EXPECT_FALSE(StartProgram(dir.File("folder/missing.exe"), dir.File("folder/")));
    EXPECT_FALSE(recorder.Recorded());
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

std::string CurrentFolder() {
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return Utf8FromPath(fs::path(folder));
}

// Makes the folders of `parts` below `root` one after the other, through extended paths, until
// the path is at least `length` characters long (the last part repeated); gives the path.
std::string MakeDeepFolder(std::string root, const std::vector<std::string>& parts,
                           std::size_t length) {
    for (std::size_t i = 0; root.size() < length || i < parts.size(); ++i) {
        root += "/" + parts[std::min(i, parts.size() - 1)];
        if (!CreateDirectoryW(ExtendedPath(root).c_str(), nullptr)) {
            return {};
        }
    }
    return root;
}

// Removes what MakeDeepFolder made below `root` and the file at `program`, deepest first: the
// temporary folder's own clean-up cannot reach past MAX_PATH.
void RemoveDeepFolder(const std::string& root, std::string folder, const std::string& program) {
    WaitUntil([&] { return DeleteFileW(ExtendedPath(program).c_str()) != 0; });
    while (folder.size() > root.size()) {
        RemoveDirectoryW(ExtendedPath(folder).c_str());
        folder.resize(folder.find_last_of('/'));
    }
}

void WriteThroughExtendedPath(const std::string& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(wrote && written == bytes.size());
}

// A program folder past MAX_PATH, where every file lands through extended paths: the new build
// starts there too, under its own name and in that folder, and this process keeps its own
// working folder.
TEST(StartProgram, StartsAProgramInAFolderPastMaxPath) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    const std::string folder = MakeDeepFolder(
        dir.Path(),
        {"Program Files Of A Very Long Name That Keeps Going On And On",
         "Dulmaron Professional Edition With Many Modules Installed",
         "Řemplík a spol — zákaznická instalace číslo sedm",
         "Verze pět se všemi doplňky a rozšířeními pro celou firmu", std::string(60, 'x')},
        327);
    ASSERT_GE(folder.size(), 327u) << GetLastError();
    const std::string program = folder + "/dulmarona.exe";
    ASSERT_NO_FATAL_FAILURE(WriteThroughExtendedPath(program, RecordingProgram()));
    const std::string ownFolder = CurrentFolder();

    const TStepResult started = StartProgram(program, folder + "/");
    const std::optional<TRecord> record =
        started ? recorder.WaitForRecord() : std::optional<TRecord>();
    const bool sameFolder = record && SameFolder(record->workDir, folder);
    RemoveDeepFolder(dir.Path(), folder, program);

    ASSERT_TRUE(started) << started;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "dulmarona.exe");
    EXPECT_TRUE(record->arguments.empty());
    EXPECT_TRUE(sameFolder) << record->workDir;
    EXPECT_EQ(CurrentFolder(), ownFolder);
}

}  // namespace
