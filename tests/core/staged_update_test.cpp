// Each stage of a staged update alone, against a real program folder and the local test
// server: what the folder holds between the stages, the order in which the commit makes its
// work durable, and what a swap by another local user at the worst moment achieves.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "ProgramFolder.h"
#include "RecordingOpener.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "files/file_events.h"
#include "files/folder.h"
#include "files/paths.h"
#include "messages.h"
#include "platform/file_bytes.h"
#include "transfer/http_request.h"
#include "update/staged_update.h"
#include "update/update_info.h"

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
int OpenDescriptors() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}
#endif

class StagedUpdateTest : public TProgramFolderTest {
  protected:
    void SetUp() override {
        TProgramFolderTest::SetUp();
        GetProfile(0, profile);
        program->SetContent("old z", "old z");
        program->SetContent("new z", "new z");
        program->Serve("sub/z.dll", "new z");
        folder = MakeFolder(dir.File("program"));
    }

    // The installed files, sub/z.dll among them.
    std::string MakeFolder(const std::string& path) const {
        const std::string made = program->Make(path);
        fs::create_directories(PathFromUtf8(made + "sub"));
        WriteWholeFile(made + "sub/z.dll", program->Content("old z"));
        return made;
    }

    // The update the server offers for `soubory`, staged on the held program folder.
    TStagedUpdate& Stage(const std::string& soubory) {
        program->ServeDocument({"5.3.13.0", soubory});
        FetchUpdateInfo(TestLibrary(), profile, program->Major(), info);
        EXPECT_EQ(info.stav, "");
        EXPECT_TRUE(held.Open(folder).Ok());
        staged.emplace(TestLibrary(), held, profile, program->Major(), info,
                       TestLibrary().Settings().signingKeys.Value());
        return *staged;
    }

    // Every stage up to the commit; false at the first that fails.
    bool StageUpToTheCommit(TStagedUpdate& update) {
        for (const auto& stage : {&TStagedUpdate::CheckNames, &TStagedUpdate::MakeOldCopies,
                                  &TStagedUpdate::CreateSideFiles}) {
            if (const TStepResult done = (update.*stage)(); done.Failed()) {
                ADD_FAILURE() << done;
                return false;
            }
        }
        const TStepResult fetched = update.Fetch({});
        EXPECT_TRUE(fetched.Ok()) << fetched;
        return fetched.Ok();
    }

    // The side file of `folderBelow` whose content has `label`, read as the update reads it (on
    // Windows a held side file shares no deletion, which a plain stream asks for).
    std::optional<std::string> SideFileWith(const std::string& folderBelow,
                                            const std::string& label) const {
        TFolder reading;
        if (reading.Open(folder + folderBelow).Failed()) {
            return std::nullopt;
        }
        for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder + folderBelow))) {
            const std::string name = Utf8FromPath(entry.path().filename());
            const std::unique_ptr<TFileBytes> file =
                IsSideFileName(name) ? OpenFileBytesIn(reading, name) : nullptr;
            const std::optional<TBytes> bytes =
                file ? file->ReadAt(0, static_cast<std::size_t>(file->Size())) : std::nullopt;
            if (bytes && program->LabelOf(std::string(bytes->begin(), bytes->end())) == label) {
                return name;
            }
        }
        return std::nullopt;
    }

    TFolderFiles Files() const { return program->Files(folder); }

    TProgramProfile profile;
    std::string folder;
    TNovaverze info;
    TFolder held;
    std::optional<TStagedUpdate> staged;
};

const TFolderFiles kInstalled = {
    {"dulmaron.exe", "old exe"}, {"x.dll", "old x"}, {"sub/z.dll", "old z"}};

// The ".old" copies exist before anything is fetched, as side files that cost no copy where the
// system has second names, and no descriptor once made; a staging that goes without its commit
// leaves the folder as it was.
TEST_F(StagedUpdateTest, OldCopiesAndSideFilesComeBeforeTheFetchAndGoWithoutACommit) {
    {
        TStagedUpdate& update = Stage("x.dll;sub/z.dll;y.dll");
        ASSERT_TRUE(update.CheckNames().Ok());
#ifndef _WIN32
        const int before = OpenDescriptors();
#endif
        ASSERT_TRUE(update.MakeOldCopies().Ok());
        const std::optional<std::string> oldX = SideFileWith("", "old x");
        ASSERT_TRUE(oldX);
        ASSERT_TRUE(SideFileWith("sub/", "old z"));
        EXPECT_FALSE(SideFileWith("", "old y")) << "y.dll is not there, so it gets no .old";
#ifndef _WIN32
        EXPECT_EQ(fs::hard_link_count(folder + *oldX), 2u) << "a second name of x.dll";
        EXPECT_EQ(OpenDescriptors(), before) << "a made .old holds no descriptor";
        ASSERT_TRUE(update.CreateSideFiles().Ok());
        // The new build's side file is also held for reading, on Linux with a watch on it.
#ifdef __linux__
        constexpr int kBuild = 3;
#else
        constexpr int kBuild = 2;
#endif
        EXPECT_EQ(OpenDescriptors(), before + kBuild + 3)
            << "the new build's and one for each listed file";
#else
        ASSERT_TRUE(update.CreateSideFiles().Ok());
#endif
        staged.reset();
    }
    EXPECT_EQ(Files(), kInstalled);
}

// Every written side file is on disk before its rename, and every folder renamed in is
// flushed after its last rename: a power cut at any point leaves whole files only.
TEST_F(StagedUpdateTest, TheCommitFlushesEachFileBeforeItsRenameAndEachFolderAfter) {
    struct TEvents final : TFileEventSink {
        std::vector<TFileEvent> seen;
        void Seen(const TFileEvent& event) override { seen.push_back(event); }
    };
    TStagedUpdate& update = Stage("x.dll;sub/z.dll");
    TEvents events;
    {
        const TScopedFileEventSink watching(events);
        ASSERT_TRUE(StageUpToTheCommit(update));
        const TStepResult committed = update.Commit();
        ASSERT_TRUE(committed.Ok()) << committed;
    }
    std::map<std::string, int> renames;  // per folder
    for (std::size_t at = 0; at < events.seen.size(); ++at) {
        const TFileEvent& event = events.seen[at];
        if (event.kind != TFileEventKind::Renamed) {
            continue;
        }
        ++renames[event.folder];
        // A ".old" is a second name of a file already on disk; what was written was flushed.
        if (event.to.size() > 4 && event.to.substr(event.to.size() - 4) == ".old") {
            continue;
        }
        bool flushed = false;
        for (std::size_t before = 0; before < at; ++before) {
            flushed = flushed || (events.seen[before].kind == TFileEventKind::FileFlushed &&
                                  events.seen[before].folder == event.folder &&
                                  events.seen[before].name == event.name);
        }
        EXPECT_TRUE(flushed) << event.name << " renamed to " << event.to << " unflushed";
    }
    EXPECT_EQ(renames.size(), 2u) << "the program folder and sub/";
    for (const auto& [renamedIn, count] : renames) {
        SCOPED_TRACE(renamedIn);
        std::size_t lastRename = 0;
        std::optional<std::size_t> folderFlush;
        for (std::size_t at = 0; at < events.seen.size(); ++at) {
            if (events.seen[at].folder != renamedIn) {
                continue;
            }
            if (events.seen[at].kind == TFileEventKind::Renamed) {
                lastRename = at;
            } else if (events.seen[at].kind == TFileEventKind::FolderFlushed) {
                folderFlush = at;
            }
        }
        ASSERT_TRUE(folderFlush) << "the folder was never flushed";
        EXPECT_GT(*folderFlush, lastRename) << "a rename after the folder's last flush";
    }
    EXPECT_EQ(Files(), With(kInstalled, {{"dulmarona.exe", "new build"},
                                         {"x.dll", "new x"},
                                         {"x.dll.old", "old x"},
                                         {"sub/z.dll", "new z"},
                                         {"sub/z.dll.old", "old z"}}));
}

// Another local user who can write the program folder renames a file of their own over a side
// file after it was written and hashed: the commit finds it and replaces nothing. On Windows the
// held side file shares no deletion, and the swap itself fails.
TEST_F(StagedUpdateTest, ASideFileSwappedAfterItsCheckReplacesNothing) {
    for (const char* label : {"new z", "new build"}) {
        SCOPED_TRACE(label);
        // The folder is made afresh only once nothing holds it.
        staged.reset();
        held = TFolder();
        folder = MakeFolder(folder);
        TStagedUpdate& update = Stage("x.dll;sub/z.dll");
        ASSERT_TRUE(StageUpToTheCommit(update));
        const std::string below = std::string(label) == "new z" ? "sub/" : "";
        const std::optional<std::string> side = SideFileWith(below, label);
        ASSERT_TRUE(side);
        WriteWholeFile(folder + below + "forged", "forged");
        std::error_code swapFailed;
        fs::rename(PathFromUtf8(folder + below + "forged"), PathFromUtf8(folder + below + *side),
                   swapFailed);
        const TStepResult committed = update.Commit();
#ifdef _WIN32
        EXPECT_TRUE(swapFailed) << "a held side file was replaced";
        EXPECT_TRUE(committed.Ok()) << committed;
#else
        ASSERT_FALSE(swapFailed);
        ASSERT_TRUE(committed.Failed());
        EXPECT_EQ(committed.UserText(), std::string(label) == "new z"
                                            ? msg::FileFailedMessage("sub/z.dll")
                                            : msg::NewBuildFailedMessage());
        staged.reset();
        EXPECT_EQ(Files(), kInstalled) << "the forged file went with the side file's name";
#endif
    }
}

// What starts is what was checked: right after the check, another local user renames a build
// of their own over the new one, or swaps the program folder for a link to a folder of theirs.
// The start refuses both, however often it is tried; on Windows neither swap gets through.
TEST_F(StagedUpdateTest, ASwapRightAfterTheCheckIsNeverStarted) {
    const std::string theirs = dir.File("theirs/");
    const std::string moved = dir.File("moved");
    fs::create_directories(theirs);
    WriteWholeFile(theirs + "dulmarona.exe", program->Content("new build"));
    struct TSwap {
        const char* name;
        std::function<bool()> swap;  // false when the system refused it
    };
    const auto rename = [](const std::string& from, const std::string& to) {
        std::error_code error;
        fs::rename(PathFromUtf8(from), PathFromUtf8(to), error);
        return !error;
    };
    const TSwap swaps[] = {
        {"the build renamed over",
         [&] {
             WriteWholeFile(folder + "forged.exe", program->Content("new build") + "forged");
             return rename(folder + "forged.exe", folder + "dulmarona.exe");
         }},
        {"the folder swapped for a link",
         [&] {
             return rename(folder.substr(0, folder.size() - 1), moved) &&
                    TryMakeSymlink(theirs, folder.substr(0, folder.size() - 1));
         }},
    };
    for (const TSwap& row : swaps) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            staged.reset();
            held = TFolder();
            fs::remove_all(PathFromUtf8(moved));
            if (fs::is_symlink(PathFromUtf8(folder.substr(0, folder.size() - 1)))) {
                fs::remove(PathFromUtf8(folder.substr(0, folder.size() - 1)));
            }
            folder = MakeFolder(folder);
            TStagedUpdate& update = Stage("x.dll");
            ASSERT_TRUE(StageUpToTheCommit(update));
            ASSERT_TRUE(update.Commit().Ok());
            ASSERT_TRUE(update.HoldNewBuild().Ok());
            // Another process of that user, on its own thread of control, right after the check.
            bool swapped = false;
            std::thread([&] { swapped = row.swap(); }).join();
            const TStepResult started = update.Start(folder);
#ifdef _WIN32
            EXPECT_FALSE(swapped);
            EXPECT_TRUE(started.Ok()) << started;
            ASSERT_TRUE(openers.WaitForRecord());
            fs::remove(dir.File("record.txt"));
#else
            ASSERT_TRUE(swapped);
            EXPECT_TRUE(started.Failed());
            EXPECT_FALSE(openers.Recorded());
#endif
        }
    }
}

}  // namespace
