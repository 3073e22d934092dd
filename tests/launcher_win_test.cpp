// Starting the new build through the shell, under Wine: a real Windows program records where
// and how it was started.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RecordingOpener.h"
#include "TempDir.h"
#include "file_ops.h"
#include "launcher.h"

namespace fs = std::filesystem;

namespace {

TEST(StartProgram, StartsTheProgramInItsFolderWithoutArguments) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    // The second name brings spaces, parentheses and letters beyond ASCII into both the program
    // path and the working folder.
    for (const char* folderName : {"Dulmaron", "Řemplík 3 (nová verze)"}) {
        SCOPED_TRACE(folderName);
        // Both rounds share one record file, so without this the second could pass on the record
        // of the first. Where no file exists yet, remove returns false without an error.
        fs::remove(PathFromUtf8(dir.File("record.txt")));
        const std::string folder = dir.File(folderName);
        fs::create_directories(PathFromUtf8(folder));
        WriteWholeFile(folder + "/dulmarona.exe", RecordingProgram());

        ASSERT_TRUE(StartProgram(folder + "/dulmarona.exe", folder + "/"));

        const std::optional<TRecord> record = recorder.WaitForRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "dulmarona.exe");
        EXPECT_TRUE(record->arguments.empty());
        // Compares the folders themselves, not their spelling, so a work directory written with
        // other separators still matches.
        EXPECT_EQ(fs::equivalent(PathFromUtf8(record->workDir), PathFromUtf8(folder)), true)
            << record->workDir;
    }
}

TEST(StartProgram, FailsWhenTheProgramCannotBeStarted) {
    TTempDir dir;
    TRecordingOpeners recorder(dir.File("bin"), dir.File("record.txt"));
    // The working folder exists, so the missing program is the only reason to fail.
    fs::create_directories(PathFromUtf8(dir.File("folder")));
    EXPECT_FALSE(StartProgram(dir.File("folder/missing.exe"), dir.File("folder/")));
    EXPECT_FALSE(recorder.Recorded());
}

}  // namespace
