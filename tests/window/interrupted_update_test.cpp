// Updates run by the real window in a child process (tests/tools/UpdateDriver.cpp), killed at
// the moments where a careless updater loses files, then run again; and two updaters at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "PeWriter.h"
#include "ProgramFolder.h"
#include "RecordingOpener.h"
#include "TempDir.h"
#include "TestServer.h"
#include "files/folder.h"

namespace fs = std::filesystem;

namespace {

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// One updater in a child process.
class TDriver {
  public:
    TDriver(const std::string& programFile, const std::string& out,
            const std::vector<std::string>& options = {})
        : out_(out) {
        std::vector<std::string> args = {UPDATE_DRIVER, programFile, out};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(UPDATE_DRIVER, argv.data());
            _exit(127);
        }
    }
    ~TDriver() {
        if (pid_ > 0) {
            Kill();
        }
    }
    TDriver(const TDriver&) = delete;
    TDriver& operator=(const TDriver&) = delete;

    // Waits for its end (up to two minutes): its exit code, -1 if it had to be killed.
    int Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits until it stopped where its options told it to.
    bool WaitUntilStopped() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(out_ + ".stop")) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The boxes it showed, one line each.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> lines;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    std::string out_;
    pid_t pid_ = -1;
};

class InterruptedUpdateTest : public TProgramFolderTest {
  protected:
    void SetUp() override {
        TProgramFolderTest::SetUp();
        // Large enough to be cut half-way: the executable copies in several writes.
        program->SetContent("old exe",
                            MakePe(TPeFormat::Pe32Plus, {5, 3, 12, 1}) + RandomBytes(4 << 20, 1));
        program->SetContent("new build",
                            MakePe(TPeFormat::Pe32Plus, {5, 3, 13, 0}) + RandomBytes(1 << 20, 2));
        unsigned seed = 3;
        for (const char* label : {"old x", "new x", "old y", "new y"}) {
            program->SetContent(label, RandomBytes(300 << 10, seed++));
        }
        program->Install("y.dll", "old y");
        program->ServeDocument({"5.3.13.0", "x.dll;y.dll", 1});
    }

    // The folder's files by label, and the number of side files (whatever their content) under
    // "side files".
    TFolderFiles State(const std::string& folder) const {
        TFolderFiles state;
        int sideFiles = 0;
        for (const auto& [name, content] : FilesIn(folder)) {
            if (IsSideFileName(fs::path(name).filename().string())) {
                ++sideFiles;
                continue;
            }
            state[name] = program->LabelOf(content).value_or("unknown content of " +
                                                             std::to_string(content.size()));
        }
        if (sideFiles > 0) {
            state["side files"] = std::to_string(sideFiles);
        }
        return state;
    }

    int runs = 0;

    std::string NextOut() { return dir.File("run" + std::to_string(++runs) + ".txt"); }
};

const TFolderFiles kBefore = {{"dulmaron.exe", "old exe"}, {"x.dll", "old x"}, {"y.dll", "old y"}};
const TFolderFiles kBackedUp = With(kBefore, {{"dulmaron.exe.bak", "old exe"}});
const TFolderFiles kComplete = With(kBackedUp, {{"dulmarona.exe", "new build"},
                                                {"x.dll", "new x"},
                                                {"x.dll.old", "old x"},
                                                {"y.dll", "new y"},
                                                {"y.dll.old", "old y"}});
// Side files while the update stages: the new build, and each extra file's body and ".old".
const TFolderFiles kStaging = With(kBackedUp, {{"side files", "5"}});
const std::string kDone =
    "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.";

struct TKillRow {
    const char* moment;
    // Paths the server holds after so many body bytes (the kill comes once all are held), or
    // driver options that stop it.
    std::vector<std::pair<std::string, std::int64_t>> held;
    std::vector<std::string> driverOptions;
    TFolderFiles afterKill;
    // The rerun in which the server fails one file: what it says and leaves.
    std::string failedPath;
    std::string failedMessage;
    TFolderFiles afterFailedRerun;
    // What the rerun to the end leaves.
    TFolderFiles afterRerun = kComplete;
    // When set, each held answer is the second one of its path, resuming where the network cut
    // the first after this many body bytes.
    std::int64_t cutFirstAt = -1;
};

// After every kill each file is whole under its own name (its content before or after), every
// ".old" is a whole copy, and whatever is not yet committed sits only in side files: before
// the commit, the folder is as it was besides the backup. A rerun removes the side files and
// completes; one whose server fails a file leaves every file as the kill left it.
TEST_F(InterruptedUpdateTest, KillAtAnyMomentThenRunAgain) {
    const std::string xPath = program->FilePath("x.dll");
    const std::string yPath = program->FilePath("y.dll");
    const std::string buildFails =
        "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později.";
    const std::string xFails = "Error: Nepodařilo se stáhnout soubor: x.dll";
    const std::string yFails = "Error: Nepodařilo se stáhnout soubor: y.dll";
    const auto stopAt = [](const std::string& step) {
        return std::vector<std::string>{"--stop-at-step", step};
    };
    const TKillRow rows[] = {
        {"during the backup copy",
         {},
         {"--file-size-limit", std::to_string(1 << 20)},
         With(kBefore, {{"side files", "1"}}),
         buildPath,
         buildFails,
         kBackedUp},
        {"during the new build's body, the extra files side by side",
         {{buildPath, 512 << 10}},
         {},
         kStaging,
         buildPath,
         buildFails,
         kBackedUp},
        {"while x.dll and y.dll are both in flight",
         {{xPath, 150 << 10}, {yPath, 100 << 10}},
         {},
         kStaging,
         xPath,
         xFails,
         kBackedUp},
        {"while x.dll resumes after a cut",
         {{xPath, 50 << 10}},
         {},
         kStaging,
         xPath,
         xFails,
         kBackedUp,
         kComplete,
         100 << 10},
        {"every file arrived, before the commit",
         {},
         stopAt("every file has arrived"),
         kStaging,
         yPath,
         yFails,
         kBackedUp},
        {"during the commit, after the first .old",
         {},
         stopAt("renamed into place: x.dll.old"),
         With(kBackedUp, {{"x.dll.old", "old x"}, {"side files", "4"}}),
         yPath,
         yFails,
         With(kBackedUp, {{"x.dll.old", "old x"}})},
        // The rerun finds x.dll already new: like every file that is there, it becomes its own
        // ".old", and the previous x.dll lives on only until that commit.
        {"during the commit, after the first extra file",
         {},
         stopAt("renamed into place: x.dll"),
         With(kBackedUp, {{"x.dll", "new x"},
                          {"x.dll.old", "old x"},
                          {"y.dll.old", "old y"},
                          {"side files", "2"}}),
         yPath,
         yFails,
         With(kBackedUp, {{"x.dll", "new x"}, {"x.dll.old", "old x"}, {"y.dll.old", "old y"}}),
         With(kComplete, {{"x.dll.old", "new x"}})},
    };
    int row = 0;
    for (const TKillRow& kill : rows) {
        SCOPED_TRACE(kill.moment);
        const std::string folder = program->Make(dir.File("program" + std::to_string(++row)));
        server->ClearRoutes();
        std::vector<std::string> holds;
        for (const auto& [path, afterBytes] : kill.held) {
            TRoute held;
            held.bodyFile = server->RootDir() + path;
            held.holdAfterBytes = afterBytes;
            held.holdName = "row" + std::to_string(row) + "-" + std::to_string(holds.size());
            holds.push_back(held.holdName);
            if (kill.cutFirstAt < 0) {
                server->SetRoute(path, held);
                continue;
            }
            held.headers = {{"ETag", "\"v1\""}};
            held.ranges = true;
            TRoute cut = held;
            cut.holdAfterBytes = -1;
            cut.dropAfterBytes = kill.cutFirstAt;
            TRoute sequence;
            sequence.sequence = {cut, held};
            server->SetRoute(path, sequence);
        }
        {
            TDriver first(folder + "dulmaron.exe", NextOut(), kill.driverOptions);
            if (holds.empty()) {
                ASSERT_TRUE(first.WaitUntilStopped());
            }
            for (const std::string& hold : holds) {
                ASSERT_TRUE(server->WaitUntilHeld(hold));
            }
            first.Kill();
            for (const std::string& hold : holds) {
                server->Release(hold);
            }
        }
        EXPECT_EQ(State(folder), kill.afterKill);

        // The same state twice: one rerun to the end, one with the cut file failing.
        const std::string again = folder.substr(0, folder.size() - 1) + "-again/";
        fs::copy(folder, again, fs::copy_options::recursive);
        server->ClearRoutes();
        TDriver complete(folder + "dulmaron.exe", NextOut());
        EXPECT_EQ(complete.Wait(), 0);
        EXPECT_EQ(complete.Boxes().back(), kDone);
        EXPECT_EQ(State(folder), kill.afterRerun);

        TRoute failing;
        failing.status = 404;
        server->SetRoute(kill.failedPath, failing);
        TDriver failed(again + "dulmaron.exe", NextOut());
        EXPECT_EQ(failed.Wait(), 1);
        EXPECT_EQ(failed.Boxes().back(), kill.failedMessage);
        EXPECT_EQ(State(again), kill.afterFailedRerun);
    }
}

TEST_F(InterruptedUpdateTest, SecondUpdaterOfTheSameFolderWaitsItsTurn) {
    const std::string folder = program->Make(dir.File("program"));
    // Only the first updater's build is held: a second one that went ahead anyway would not
    // wait for the release, and the test would fail at once instead of at a time-out.
    TRoute whole;
    whole.bodyFile = server->RootDir() + buildPath;
    TRoute held = whole;
    held.holdAfterBytes = 512 << 10;
    held.holdName = "first";
    TRoute sequence;
    sequence.sequence = {held, whole};
    server->SetRoute(buildPath, sequence);
    TDriver first(folder + "dulmaron.exe", NextOut());
    ASSERT_TRUE(server->WaitUntilHeld("first")) << testing::PrintToString(first.Boxes());
    const TFolderFiles during = State(folder);
    server->ClearRequests();

    TDriver second(folder + "dulmaron.exe", NextOut());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(
        second.Boxes(),
        std::vector<std::string>{
            "Warning: Aktualizace programu Dulmaron již probíhá. Počkejte na její dokončení."});
    EXPECT_EQ(State(folder), during) << "the second updater changed nothing, not even side files";
    // The selection's look at the latest version, and nothing of the update.
    EXPECT_EQ(server->RequestedPaths(), std::vector<std::string>{program->InfoPath()});

    server->Release("first");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(first.Boxes().back(), kDone);
    EXPECT_EQ(State(folder), kComplete);
}

}  // namespace
