#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RecordingOpener.h"
#include "TempDir.h"
#include "system/launcher.h"

namespace fs = std::filesystem;

namespace {

class StartProgramTest : public testing::Test {
  protected:
    StartProgramTest() : record_(dir_.File("record.txt")), openers_(dir_.File("bin"), record_) {}

    std::string PathWithStandIns() const { return openers_.PathWithStandIns(); }
    std::optional<TRecord> WaitForRecord() const { return openers_.WaitForRecord(); }

    // A program folder holding the new build; returns the folder with a final separator.
    std::string MakeProgramFolder(const std::string& folder) const {
        fs::create_directories(folder);
        // The openers get this file as an argument, so two bytes of content are enough.
        WriteWholeFile(folder + "/dulmarona.exe", "MZ");
        return folder + "/";
    }

    // The session id in /proc/PID/stat: the fourth field after the command in parentheses.
    static long SessionOf(const std::string& stat) {
        // The command may itself contain blanks and parentheses, so the fields are counted from
        // the last ")". From "7 (a) b) S 1 7 7 0" the rest is " S 1 7 7 0", which gives state S,
        // parent 1, group 7 and session 7.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long parent = 0, group = 0, session = 0;
        fields >> state >> parent >> group >> session;
        return session;
    }

    static void ExpectNoChildLeft() {
        // Cleared so that an ECHILD left by an earlier call cannot satisfy the second check.
        // waitpid gives -1 with ECHILD when this process has no children at all; a running child
        // would give 0 and an ended one not yet waited for would give its pid. A detached opener
        // must therefore not remain a direct child of the test.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // The order of these members matters: record_ takes its path from dir_, and openers_ is built
    // from both. Destruction runs the other way, so the folder goes last.
    TTempDir dir_;
    const std::string record_;
    TRecordingOpeners openers_;
};

}  // namespace

TEST_F(StartProgramTest, ProgramInWinePrefixRunsUnderWineWithThatPrefix) {
    const std::string prefix = dir_.File("wine prefix");
    fs::create_directories(prefix + "/drive_c");
    WriteWholeFile(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
    // The blank and the two-byte UTF-8 letter must reach wine unchanged and within a single
    // argument.
    const std::string folder = MakeProgramFolder(prefix + "/drive_c/Program Files/D\xC5\xAFlmaron");
    TScopedEnv path("PATH", PathWithStandIns());
    // An inherited prefix that differs from the program's own shows that the one found from the
    // path wins.
    TScopedEnv oldPrefix("WINEPREFIX", dir_.File("another prefix"));

    ASSERT_TRUE(StartProgram(folder + "dulmarona.exe", folder).Ok());
    ExpectNoChildLeft();

    const std::optional<TRecord> record = WaitForRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "wine");
    EXPECT_EQ(record->arguments, std::vector<std::string>{folder + "dulmarona.exe"});
    // The folder string ends in a separator and may run through links, so it is compared in
    // canonical form.
    EXPECT_EQ(record->workDir, fs::canonical(folder).string());
    EXPECT_EQ(record->winePrefix, prefix);
    EXPECT_EQ(record->stdinTarget, "/dev/null");
    // A session of its own keeps the opener apart from the terminal session of the process that
    // started it.
    EXPECT_NE(SessionOf(record->stat), static_cast<long>(getsid(0)));
}

TEST_F(StartProgramTest, ProgramOutsideAPrefixGoesToTheDesktopOpener) {
    // The ";" and the blanks would split this path if it were pasted into a shell command line;
    // the opener has to receive it whole, as one argument.
    const std::string folder = MakeProgramFolder(dir_.File("programs/dulmaron; echo hacked"));
    // A drive_c without system.reg does not make a prefix.
    fs::create_directories(dir_.File("programs/drive_c"));
    TScopedEnv path("PATH", PathWithStandIns());
    TScopedEnv noPrefix("WINEPREFIX", std::nullopt);

    ASSERT_TRUE(StartProgram(folder + "dulmarona.exe", folder).Ok());
    ExpectNoChildLeft();

    const std::optional<TRecord> record = WaitForRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "xdg-open");
    EXPECT_EQ(record->arguments, std::vector<std::string>{folder + "dulmarona.exe"});
    EXPECT_EQ(record->workDir, fs::canonical(folder).string());
    EXPECT_EQ(record->winePrefix, "(unset)");
    EXPECT_EQ(record->stdinTarget, "/dev/null");
}

TEST_F(StartProgramTest, FailsWhenTheProgramCannotBeStarted) {
    const std::string folder = MakeProgramFolder(dir_.File("dulmaron"));
    const std::string empty = dir_.File("empty-bin");
    fs::create_directory(empty);
    {
        SCOPED_TRACE("no opener on PATH");
        TScopedEnv path("PATH", empty);
        EXPECT_TRUE(StartProgram(folder + "dulmarona.exe", folder).Failed());
    }
    {
        SCOPED_TRACE("working folder missing");
        TScopedEnv path("PATH", PathWithStandIns());
        EXPECT_TRUE(StartProgram(folder + "dulmarona.exe", dir_.File("gone/")).Failed());
    }
    {
        SCOPED_TRACE("opener found but not executable as a program");
        const std::string broken = dir_.File("broken-bin");
        fs::create_directory(broken);
        // The literal is split because "E" is a hexadecimal digit and would be read as part of the
        // \x7f escape. The length 11 is that one byte plus the ten characters after it.
        WriteWholeFile(broken + "/xdg-open", std::string("\x7f"
                                                         "ELF broken",
                                                         11));
        // With the execute permission set, the failure comes from the file's content and not from
        // its mode.
        fs::permissions(broken + "/xdg-open", fs::perms::owner_all);
        TScopedEnv path("PATH", broken);
        EXPECT_TRUE(StartProgram(folder + "dulmarona.exe", folder).Failed());
    }
    ExpectNoChildLeft();
    EXPECT_FALSE(fs::exists(record_));
}

// How the opener ends within 2 s decides the result: a failure status or a signal is a failed
// start; an opener still running by then has started (wine runs until the program ends).
TEST_F(StartProgramTest, OpenerEndingDecidesWhetherTheStartCounts) {
    const std::string folder = MakeProgramFolder(dir_.File("dulmaron"));
    TScopedEnv path("PATH", PathWithStandIns());
    TScopedEnv noPrefix("WINEPREFIX", std::nullopt);
    struct TRow {
        const char* name;
        const char* ending;
        bool started;
        bool keepsRunning;
    };
    // In the third row the opener ends after half a second, inside the 2 s, so its status 4 still
    // counts as a failed start. In the last row exec replaces the shell with sleep under the same
    // pid, so the recorded pid is that of the process that goes on running.
    const TRow rows[] = {
        {"exits with 0", "exit 0", true, false},
        {"no method available", "exit 3", false, false},
        {"the action failed after a while", "sleep 0.5; exit 4", false, false},
        {"killed by a signal", "kill -TERM $$", false, false},
        {"still running after 2 s", "exec sleep 60", true, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, WaitForRecord could return the record of the row before. Removing a file
        // that does not exist is no error, which covers the first row.
        fs::remove(record_);
        openers_.EndWith(row.ending);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(StartProgram(folder + "dulmarona.exe", folder).Ok(), row.started);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the updater waits for the opener only briefly";
        ExpectNoChildLeft();

        // A record is expected in the failing rows too: there the opener did run and only its
        // ending was bad.
        const std::optional<TRecord> record = WaitForRecord();
        ASSERT_TRUE(record);
        if (row.keepsRunning) {
            TChild opener(record->pid);
            // Signal 0 delivers nothing and only tests whether the process exists.
            EXPECT_EQ(kill(record->pid, 0), 0) << "the opener goes on running, detached";
            EXPECT_NE(SessionOf(ReadWholeFile("/proc/" + std::to_string(record->pid) + "/stat")),
                      static_cast<long>(getsid(0)));
        }
    }
}

TEST(FindWinePrefix, FindsNearestFolderWithDriveCAndSystemReg) {
    TTempDir dir;
    const auto makePrefix = [&](const std::string& name) {
        fs::create_directories(dir.File(name + "/drive_c"));
        // An empty system.reg is enough, so the lookup goes by the file's presence and not by its
        // content.
        WriteWholeFile(dir.File(name + "/system.reg"), "");
    };
    makePrefix("outer");
    makePrefix("outer/drive_c/inner");
    fs::create_directories(dir.File("outer/drive_c/Program Files/Dulmaron"));
    fs::create_directories(dir.File("outer/drive_c/inner/drive_c/app"));
    // From here on each tree lacks one condition: "half" has no system.reg, "wrong" has a folder
    // of that name, and "file-drive" has a plain file called drive_c.
    fs::create_directories(dir.File("half/drive_c/app"));
    fs::create_directories(dir.File("wrong/drive_c/app"));
    fs::create_directories(dir.File("wrong/system.reg"));
    fs::create_directories(dir.File("file-drive/app"));
    WriteWholeFile(dir.File("file-drive/drive_c"), "");
    WriteWholeFile(dir.File("file-drive/system.reg"), "");

    struct TRow {
        std::string folder;
        std::optional<std::string> prefix;
    };
    // The search begins at the folder itself and goes up, so "outer" finds itself, while the app
    // below "inner" has two prefixes above it and gets the nearer one. A folder that does not
    // exist yet still finds the prefix above it, and a final separator changes nothing.
    const TRow rows[] = {
        {"outer/drive_c/Program Files/Dulmaron/", dir.File("outer")},
        {"outer/drive_c/Program Files/Dulmaron", dir.File("outer")},
        {"outer", dir.File("outer")},
        {"outer/", dir.File("outer")},
        {"outer/drive_c/inner/drive_c/app/", dir.File("outer/drive_c/inner")},
        {"outer/drive_c/not-created-yet/", dir.File("outer")},
        {"half/drive_c/app/", std::nullopt},
        {"wrong/drive_c/app/", std::nullopt},
        {"file-drive/app/", std::nullopt},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(FindWinePrefix(dir.File(row.folder)), row.prefix);
    }
}
