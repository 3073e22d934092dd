// The running-instance check through the process snapshot, under Wine: a real Windows program
// runs under the names a user's program has.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "RecordingOpener.h"
#include "TempDir.h"
#include "files/file_ops.h"
#include "platform/windows_text.h"
#include "system/process_list.h"

namespace fs = std::filesystem;

namespace {

TProgramProfile Row(int index) {
    TProgramProfile profile;
    GetProfile(index, profile);
    return profile;
}

// The recording program, started under `path` with "--wait"; killed and waited for when it goes.
class TWaitingProgram {
  public:
    explicit TWaitingProgram(const std::string& path) {
        WriteWholeFile(path, RecordingProgram());
        std::wstring commandLine = L"\"" + PathFromUtf8(path).wstring() + L"\" --wait";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &started)) {
            throw std::runtime_error("cannot start " + path);
        }
        const TUniqueHandle thread(started.hThread);
        process_.reset(started.hProcess);
    }
    ~TWaitingProgram() { Stop(); }
    TWaitingProgram(const TWaitingProgram&) = delete;
    TWaitingProgram& operator=(const TWaitingProgram&) = delete;

    void Stop() {
        if (process_) {
            TerminateProcess(process_.get(), 0);
            WaitForSingleObject(process_.get(), INFINITE);
            process_.reset();
        }
    }

  private:
    TUniqueHandle process_;
};

TEST(IsProgramRunning, SeesTheProgramAndItsSideBuildUnderAnyCaseWhileTheyRun) {
    TTempDir dir;
    const TProgramProfile dulmaron = Row(0);
    // A new build an earlier test's update started may still be running out its moment.
    ASSERT_TRUE(WaitUntil([&] { return !IsProgramRunning(dulmaron); }));
    for (const char* name : {"dulmaron.exe", "DULMARONA.EXE", "Dulmarona.Exe"}) {
        SCOPED_TRACE(name);
        fs::create_directories(PathFromUtf8(dir.File(name) + ".d"));
        TWaitingProgram program(dir.File(std::string(name) + ".d/") + name);
        EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(dulmaron); }));
        program.Stop();
        EXPECT_TRUE(WaitUntil([&] { return !IsProgramRunning(dulmaron); }));
    }
}

TEST(IsProgramRunning, OtherNamesAreNotTheProgram) {
    // A new build an earlier test's update started may still be running out its moment.
    ASSERT_TRUE(WaitUntil([] { return !IsProgramRunning(Row(0)); }));
    TTempDir dir;
    TWaitingProgram other(dir.File("dulmaronb.exe"));
    TWaitingProgram ruvalky(dir.File("ruv.exe"));
    // Once the snapshot shows Růvalky's program, it shows the other one as well.
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(Row(1)); }));
    EXPECT_FALSE(IsProgramRunning(Row(0)));
}

}  // namespace
