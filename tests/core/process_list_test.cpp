#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"
#include "system/process_list.h"

namespace fs = std::filesystem;

namespace {

TProgramProfile Row(int index) {
    TProgramProfile profile;
    GetProfile(index, profile);
    return profile;
}

TProgramProfile ProfileFor(const std::string& exe, const std::string& tmpExe) {
    TProgramProfile profile;
    profile.exe = exe;
    profile.tmpExe = tmpExe;
    return profile;
}

// A forked copy of the test itself that only renames its process (comm) and waits.
pid_t StartRenamed(const std::string& name) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str());
        for (;;) {
            pause();
        }
    }
    return pid;
}

std::string CommOf(pid_t pid) {
    std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// The state letter of /proc/PID/stat, after the name in parentheses.
char StateOf(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::string CopyOfSleep(const TTempDir& dir, const std::string& name) {
    const std::string path = dir.File(name);
    CopySleepTo(path);
    return path;
}

}  // namespace

TEST(IsProgramFileName, MatchesExeOrTmpExeIgnoringAsciiCase) {
    struct TRow {
        const char* fileName;
        bool matches;
    };
    const TRow rows[] = {
        {"dulmaron.exe", true},   {"DULMARON.EXE", true},      {"Dulmarona.Exe", true},
        {"dulmaron", false},      {"dulmaron.exe.bak", false}, {"xdulmaron.exe", false},
        {"dulmaron.exe ", false}, {"dulmaronb.exe", false},    {"", false},
        {"ruv.exe", false},
    };
    const TProgramProfile dulmaron = Row(0);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.fileName);
        EXPECT_EQ(IsProgramFileName(row.fileName, dulmaron), row.matches);
    }
    // A reset profile has empty names, which no process name matches.
    EXPECT_FALSE(IsProgramFileName("", Row(ProfileCount())));
}

TEST(IsProgramRunning, SeesTheSideBuildWhileItRunsAndNotAfterItStops) {
    TTempDir dir;
    const std::string program = CopyOfSleep(dir, "DULMARONA.EXE");
    const TProgramProfile dulmaron = Row(0);

    TChild child(StartSleeper(program, program));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(dulmaron); }));

    child.Stop();
    EXPECT_FALSE(IsProgramRunning(dulmaron));
}

// A program that ended but whose parent has not reaped it yet keeps its name in /proc.
TEST(IsProgramRunning, PassesOverAnEndedProgramNotYetReaped) {
    TTempDir dir;
    const std::string program = CopyOfSleep(dir, "h4zombiea.exe");
    const TProgramProfile profile = ProfileFor("h4zombie.exe", "h4zombiea.exe");

    TChild child(StartSleeper(program, program));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(profile); }));

    kill(child.Pid(), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(child.Pid()) == 'Z'; }));
    ASSERT_EQ(CommOf(child.Pid()), "h4zombiea.exe");
    EXPECT_FALSE(IsProgramRunning(profile));
}

// Under Wine, argv[0] holds the Windows path; the executable and its name are the loader's.
TEST(IsProgramRunning, SeesWindowsPathInArgv0) {
    TTempDir dir;
    const std::string program = CopyOfSleep(dir, "h4-loader");
    const TProgramProfile dulmaron = Row(0);

    TChild child(StartSleeper(program, "C:\\prog\\Dulmaron.exe"));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(dulmaron); }));

    child.Stop();
    EXPECT_FALSE(IsProgramRunning(dulmaron));
}

TEST(IsProgramRunning, SeesProcessNameAlone) {
    const TProgramProfile profile = ProfileFor("h4named.exe", "h4nameda.exe");
    TChild child(StartRenamed("H4NAMEDA.EXE"));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(profile); }));
}

// The state is read after the last ")": a name may hold one, followed by what looks like a state.
TEST(IsProgramRunning, SeesRunningProgramWhoseNameLooksLikeAnEndedState) {
    const TProgramProfile profile = ProfileFor("h4) Z (.exe", "h4) Z (a.exe");
    TChild child(StartRenamed("h4) Z (a.exe"));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return IsProgramRunning(profile); }));
}

// The kernel keeps 15 characters of a process name: they equal a 15-character name, but a
// longer name that merely starts with them is not the process.
TEST(IsProgramRunning, CutProcessNameMatchesOnlyWhole) {
    TChild child(StartRenamed("h4longprogramname.exe"));
    ASSERT_GT(child.Pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return CommOf(child.Pid()) == "h4longprogramna"; }));

    EXPECT_FALSE(IsProgramRunning(ProfileFor("h4longprogramname.exe", "h4longprogramnamea.exe")));
    EXPECT_TRUE(IsProgramRunning(ProfileFor("h4longprogramna", "h4other.exe")));
}
