// The selection and update procedures against a recording view and the local test server:
// each test reads as the list of what the user would have seen.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "PeWriter.h"
#include "ProgramFolder.h"
#include "RecordingOpener.h"
#include "RecordingView.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/paths.h"
#include "platform/file_bytes.h"
#include "system/event_log.h"
#include "update/procedures.h"
#include "update/update_info.h"

namespace fs = std::filesystem;

namespace {

// A plain answer that the tests then adjust, for instance with a reason phrase, a stall or a
// missing length.
TRoute Answer(int status, const std::string& body) {
    TRoute route;
    route.status = status;
    route.body = body;
    return route;
}

// The state is set up as a successful selection would leave it, so RunUpdate can be tested without
// going through SelectProgramFile. The view records what it is shown as lines of text, and the
// program folder, the server and the opener's record are checked afterwards.
class ProceduresTest : public TProgramFolderTest {
  protected:
    void SetUp() override {
        // The base class comes first because it provides `program`, which the following lines use.
        TProgramFolderTest::SetUp();
        newBuild = program->Content("new build");
        // Make returns the folder's path with its trailing separator, so the tests append file
        // names to it directly.
        folder = program->Make(dir.File("program"));
        GetProfile(0, state.FProfil);
        state.FDir = folder;
        state.FVerzeOK = true;
        state.FMajorVerze = program->Major();
    }

    // Gives names relative to the program folder with a short label for the content, such as "old
    // exe", so that whole folders can be compared as maps.
    TFolderFiles Files() const { return program->Files(folder); }

    std::string newBuild;
    std::string folder;
    TUpdaterState state;
    TRecordingView view;
};

TEST_F(ProceduresTest, WholeUpdateShowsEachStepInOrder) {
    program->ServeDocument({"5.3.13.0", "x.dll; y.dll"});
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    const std::vector<std::string> expected = {
        "status: Kontaktuji aktualizační server...",
        "confirm: Byla nalezena nová verze programu Dulmaron.\r\nPopis: Oprava chyb\r\n"
        "Důležitost: Střední\r\nAktuální verze:  5. 3.12. 1  ->   5. 3.13. 0\r\n"
        "Chcete provést aktualizaci?",
        "status: Zálohuji program...",
        "status: Stahuji novou verzi programu...",
        "progress shown",
        "progress hidden",
        "status: Spušťuji novou verzi...",
        "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.",
    };
    EXPECT_EQ(view.seen, expected);
    // One bar for all files: it never moves back and reaches its end.
    ASSERT_FALSE(view.progressPositions.empty());
    EXPECT_TRUE(std::is_sorted(view.progressPositions.begin(), view.progressPositions.end()));
    EXPECT_EQ(view.progressPositions.back(), 100);
    const std::map<std::string, std::string> files = {
        {"dulmaron.exe", "old exe"},    {"dulmaron.exe.bak", "old exe"},
        {"dulmarona.exe", "new build"}, {"x.dll", "new x"},
        {"x.dll.old", "old x"},         {"y.dll", "new y"},
    };
    EXPECT_EQ(Files(), files);
    const std::optional<TRecord> record = openers.WaitForRecord();
    ASSERT_TRUE(record);
#ifndef _WIN32
    // The started build gets no connection to the server and nothing of the program folder.
    ASSERT_FALSE(record->inherited.empty());
    for (const std::string& target : record->inherited) {
        EXPECT_NE(target.rfind("socket:", 0), 0u) << target;
        EXPECT_NE(target.rfind(fs::weakly_canonical(folder).string(), 0), 0u) << target;
    }
#endif
}

#ifdef _WIN32
// A program folder past MAX_PATH, as Windows allows: every file lands there, then the new build
// starts there.
TEST_F(ProceduresTest, AFolderPastMaxPathIsUpdatedAndItsNewBuildStarted) {
    const std::string top = dir.File("Program Files Of A Very Long Name That Keeps Going On");
    std::string deep = top + "/Řemplík a spol — zákaznická instalace číslo sedm";
    while (PathFromUtf8(deep).wstring().size() < 327) {
        deep += "/Verze pět se všemi doplňky";
    }
    const std::string extended = program->Make(ExtendedForm(deep) + "\\");
    state.FDir = deep + "/";
    program->ServeDocument({"5.3.13.0", "x.dll; y.dll"});

    const TUpdateOutcome outcome = RunUpdate(TestLibrary(), view, state);
    const TFolderFiles files = program->Files(extended);
    const std::optional<TRecord> record = openers.WaitForRecord();
    // The temporary folder's own clean-up cannot reach past MAX_PATH.
    RemoveTree(ExtendedForm(top));

    EXPECT_EQ(outcome, TUpdateOutcome::Finished);
    EXPECT_EQ(view.seen.back(),
              "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.");
    EXPECT_EQ(files, (TFolderFiles{{"dulmaron.exe", "old exe"},
                                   {"dulmaron.exe.bak", "old exe"},
                                   {"dulmarona.exe", "new build"},
                                   {"x.dll", "new x"},
                                   {"x.dll.old", "old x"},
                                   {"y.dll", "new y"}}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "dulmarona.exe");
}
#endif

// Every way the procedure stops early: the last thing the user saw, and the files it leaves.
TEST_F(ProceduresTest, EarlyEndsShowOneMessageAndLeaveTheFolderAsTheyShould) {
    struct TCase {
        const char* name;
        TRoute info;
        bool confirm;
        std::string lastSeen;
        std::map<std::string, std::string> files;
    };
    const std::map<std::string, std::string> untouched = {{"dulmaron.exe", "old exe"},
                                                          {"x.dll", "old x"}};
    // A name is refused before anything is fetched: only the backup is new.
    const TFolderFiles backedUp = With(untouched, {{"dulmaron.exe.bak", "old exe"}});
    TRoute failing = Answer(500, "");
    failing.reason = "Broken";
    const std::vector<TCase> cases = {
        {"server error", failing, true, "status: ", untouched},
        {"same version", Answer(200, DocumentText({"5.3.12.01", "x.dll"})), true,
         "status: ", untouched},
        {"declined", Answer(200, DocumentText({"5.3.13.0", "x.dll"})), false,
         "status: ", untouched},
        {"unsafe name after a good one", Answer(200, DocumentText({"5.3.13.0", "x.dll;..\\y.dll"})),
         true, "progress hidden", backedUp},
        {"empty name between delimiters", Answer(200, DocumentText({"5.3.13.0", "x.dll;;y.dll"})),
         true, "progress hidden", backedUp},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        program->Make(folder);
        server->SetRoute(infoPath, row.info);
        view = TRecordingView();
        view.confirmAnswer = row.confirm;
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
        ASSERT_FALSE(view.seen.empty());
        EXPECT_EQ(view.seen.back(), row.lastSeen);
        EXPECT_EQ(Files(), row.files);
        EXPECT_FALSE(openers.Recorded());
    }
}

TEST_F(ProceduresTest, MessagesOfEarlyEnds) {
    struct TCase {
        const char* name;
        std::string document;
        std::string message;
        bool confirm = true;
    };
    const std::vector<TCase> cases = {
        {"same version", DocumentText({"5.3.12.1", "x.dll"}),
         "Information: Používáte nejnovější verzi programu Dulmaron."},
        // Every field counts, the last one too.
        {"a version that differs only in its last field, declined",
         DocumentText({"5.3.12.2", "x.dll"}),
         "confirm: Byla nalezena nová verze programu Dulmaron.\r\nPopis: Oprava chyb\r\n"
         "Důležitost: Střední\r\nAktuální verze:  5. 3.12. 1  ->   5. 3.12. 2\r\n"
         "Chcete provést aktualizaci?",
         false},
        {"no version on the server", DocumentText({"", "x.dll"}),
         "Error: Nepodařilo se určit verzi programu."},
        {"unsafe name", DocumentText({"5.3.13.0", "../y.dll"}),
         "Error: Nepodařilo se stáhnout soubor: ../y.dll"},
        {"empty name", DocumentText({"5.3.13.0", "a;;b"}),
         "Error: Nepodařilo se stáhnout soubor: "},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        server->SetRoute(infoPath, Answer(200, row.document));
        server->SetRoute("/data/dulmaron5/a", Answer(200, "new a"));
        view = TRecordingView();
        view.confirmAnswer = row.confirm;
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
        EXPECT_EQ(view.Lines(row.message.substr(0, row.message.find(':') + 1)),
                  std::vector<std::string>{row.message});
    }
}

TEST_F(ProceduresTest, BuildThatIsNoExecutableIsRemovedAndNeverStarted) {
    program->ServeDocument({"5.3.13.0", "x.dll"});
    server->SetRoute(buildPath, Answer(200, "<html>Maintenance</html>"));
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{
                  "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."});
    EXPECT_EQ(Files().count("dulmarona.exe"), 0u);
    EXPECT_EQ(Files().at("x.dll"), "old x");
    EXPECT_FALSE(openers.Recorded());
}

// The update's own retries: a transfer the network keeps cutting is asked for three times more,
// after pauses of 1, 2 and 4 s, and then the update fails. Each gap stays below twice its
// pause, so neither another count nor shorter or longer pauses pass; a fifth request is
// refused, which ends a loop that would ask without end.
TEST_F(ProceduresTest, ACutTransferIsAskedForAgainAfterOneTwoAndFourSeconds) {
    program->ServeDocument({"5.3.13.0", ""});
    TRoute cut = Answer(200, newBuild);
    cut.dropAfterBytes = static_cast<std::int64_t>(newBuild.size() / 2);
    TRoute cutFourTimes;
    cutFourTimes.sequence = {cut, cut, cut, cut, Answer(404, "")};
    server->SetRoute(buildPath, cutFourTimes);

    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);

    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{
                  "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."});
    std::vector<double> asked;
    for (const TLoggedRequest& request : server->Requests()) {
        if (request.rawPath == buildPath) {
            asked.push_back(request.seconds);
        }
    }
    ASSERT_EQ(asked.size(), 4u) << "the first try and three more";
    const double pauses[] = {1, 2, 4};
    for (std::size_t at = 0; at < 3; ++at) {
        SCOPED_TRACE("before try " + std::to_string(at + 2));
        const double gap = asked[at + 1] - asked[at];
        EXPECT_GE(gap, pauses[at]);
        EXPECT_LT(gap, 2 * pauses[at]);
    }
}

// Lists and folders a careless updater gets wrong: what the user is told last, what the program
// folder holds afterwards, and what lies outside it.
TEST_F(ProceduresTest, ListsAndFoldersThatMustNotLoseOrLeakAFile) {
    const std::string done =
        "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.";
    const std::string buildFails =
        "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později.";
    const std::string longName = std::string(246, 'l') + ".dll";
    using TFiles = std::map<std::string, std::string>;
    const TFiles backedUp = {
        {"dulmaron.exe", "old exe"}, {"dulmaron.exe.bak", "old exe"}, {"x.dll", "old x"}};
    const TFiles afterBuild = With(backedUp, {{"dulmarona.exe", "new build"}});
    struct TCase {
        const char* name;
        std::string soubory;
        std::function<void()> arrange;
        std::string lastMessage;
        TFiles files;
        // Besides the document. Where the update fails, downloads still running are cancelled,
        // so those may not all have been asked for.
        std::vector<std::string> requested;
        bool started;
    };
    const std::string outside = dir.File("outside");
    // Set by a row whose links this platform's library cannot make; that row is passed over.
    bool noLinks = false;
    const std::vector<TCase> cases = {
        {"a name listed again, in another case or spelling, is passed over",
         "x.dll;X.DLL;./x.dll;x.dll",
         [] {},
         done,
         {{"dulmaron.exe", "old exe"},
          {"dulmaron.exe.bak", "old exe"},
          {"dulmarona.exe", "new build"},
          {"x.dll", "new x"},
          {"x.dll.old", "old x"}},
         {buildPath, "/data/dulmaron5/x.dll"},
         true},
        {"a subfolder that is a link out of the program folder is refused",
         "sub/x.dll",
         [this, &outside, &noLinks] {
             fs::create_directories(outside);
             noLinks = !TryMakeSymlink(outside, folder + "sub");
             server->PutFile("/data/dulmaron5/sub/x.dll", "new sub x");
         },
         "Error: Nepodařilo se stáhnout soubor: sub/x.dll",
         backedUp,
         {},
         false},
        {"a final file that is a link is refused",
         "x.dll",
         [this, &outside, &noLinks] {
             fs::create_directories(outside);
             WriteWholeFile(outside + "/x.dll", "outside x");
             fs::remove(folder + "x.dll");
             noLinks = !TryMakeSymlink(outside + "/x.dll", folder + "x.dll");
         },
         "Error: Nepodařilo se stáhnout soubor: x.dll",
         {{"dulmaron.exe", "old exe"},
          {"dulmaron.exe.bak", "old exe"},
          {"../outside/x.dll", "outside x"}},  // the link, as the folder listing resolves it
         {},
         false},
        // What starts must be the build that was checked, never a file listed under its name.
        {"an extra file named like the new build is refused",
         "DULMARONA.EXE",
         [] {},
         "Error: Nepodařilo se stáhnout soubor: DULMARONA.EXE",
         backedUp,
         {},
         false},
        {"a build cut off by a clean close without a length is no build",
         "x.dll",
         [this] {
             TRoute cut = Answer(200, newBuild.substr(0, newBuild.size() * 2 / 3));
             cut.sendContentLength = false;
             server->SetRoute(buildPath, cut);
         },
         buildFails,
         backedUp,
         {buildPath, "/data/dulmaron5/x.dll"},
         false},
        {"an existing file of a 250-character name is kept as .old",
         "\"" + longName + "\"",
         [this, longName] {
             WriteWholeFile(folder + longName, "old long");
             server->PutFile("/data/dulmaron5/" + longName, "new long");
         },
         done,
         With(afterBuild, {{longName, "new long"}, {longName + ".old", "old long"}}),
         {buildPath, "/data/dulmaron5/" + longName},
         true},
        {"side files of an interrupted run go in every folder written, and only there",
         "x.dll;sub/z.dll",
         [this] {
             for (const char* below : {"", "sub/", "other/"}) {
                 fs::create_directories(folder + below);
                 WriteWholeFile(folder + below + "~aktabcd1234.tmp", "partial");
             }
             WriteWholeFile(folder + "x.dll.old.AbC123", "not ours");
             server->PutFile("/data/dulmaron5/sub/z.dll", "new z");
         },
         done,
         {{"dulmaron.exe", "old exe"},
          {"dulmaron.exe.bak", "old exe"},
          {"dulmarona.exe", "new build"},
          {"x.dll", "new x"},
          {"x.dll.old", "old x"},
          {"x.dll.old.AbC123", "not ours"},
          {"sub/z.dll", "new z"},
          {"other/~aktabcd1234.tmp", "partial"}},
         {buildPath, "/data/dulmaron5/x.dll", "/data/dulmaron5/sub/z.dll"},
         true},
        // The end state holds the ".old" copies of the files that existed before, and no other.
        {"an earlier .old without its file goes when the file arrives",
         "z.dll",
         [this] {
             WriteWholeFile(folder + "z.dll.old", "only z");
             server->PutFile("/data/dulmaron5/z.dll", "new z");
         },
         done,
         With(afterBuild, {{"z.dll", "new z"}}),
         {buildPath, "/data/dulmaron5/z.dll"},
         true},
        {"an earlier .old of a missing file taken by a folder stops before anything is fetched",
         "z.dll",
         [this] {
             fs::create_directories(folder + "z.dll.old");
             WriteWholeFile(folder + "z.dll.old/keep", "kept");
             server->PutFile("/data/dulmaron5/z.dll", "new z");
         },
         "Error: Nepodařilo se vytvořit zálohu souboru (z.dll.old).",
         With(backedUp, {{"z.dll.old/keep", "kept"}}),
         {},
         false},
        {"a linked executable is backed up as what it leads to",
         "x.dll",
         [this, &outside, &noLinks] {
             fs::create_directories(outside);
             fs::rename(folder + "dulmaron.exe", outside + "/dulmaron.exe");
             noLinks = !TryMakeSymlink(outside + "/dulmaron.exe", folder + "dulmaron.exe");
         },
         done,
         {{"../outside/dulmaron.exe", "old exe"},
          {"dulmaron.exe.bak", "old exe"},
          {"dulmarona.exe", "new build"},
          {"x.dll", "new x"},
          {"x.dll.old", "old x"}},
         {buildPath, "/data/dulmaron5/x.dll"},
         true},
        {"an earlier .old without its file is kept when the file fails",
         "z.dll",
         [this] {
             WriteWholeFile(folder + "z.dll.old", "only z");
             server->SetRoute("/data/dulmaron5/z.dll", Answer(404, "gone"));
         },
         "Error: Nepodařilo se stáhnout soubor: z.dll",
         With(backedUp, {{"z.dll.old", "only z"}}),
         {buildPath, "/data/dulmaron5/z.dll"},
         false},
        {"a file that already holds the server's content gets it as its .old too",
         "x.dll",
         [this] {
             WriteWholeFile(folder + "x.dll", "new x");
             WriteWholeFile(folder + "x.dll.old", "old x");
         },
         done,
         With(afterBuild, {{"x.dll", "new x"}, {"x.dll.old", "new x"}}),
         {buildPath, "/data/dulmaron5/x.dll"},
         true},
    };
    // A row that fails cancels requests the server may log only later: each row asks through a
    // library of its own, whose connections are all closed, and so logged, before the next row.
    std::optional<TLibraryWithKeys> rowLibrary;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        if (rowLibrary) {
            rowLibrary.reset();
            ASSERT_TRUE(server->WaitUntilClosedSinceClear()) << "the row before left a connection";
        }
        RemoveTree(outside);
        program->Make(folder);
        server->ClearRoutes();
        program->ServeDocument({"5.3.13.0", row.soubory});
        row.arrange();
        if (noLinks) {
            noLinks = false;
            continue;
        }
        server->ClearRequests();
        rowLibrary.emplace(TSigningKeys{});
        view = TRecordingView();
        RunUpdate(TestLibrary(), view, state);
        ASSERT_FALSE(view.seen.empty());
        const std::vector<std::string> messages =
            view.Lines(row.lastMessage.substr(0, row.lastMessage.find(':') + 1));
        ASSERT_FALSE(messages.empty())
            << "no message of that kind; the last seen: " << view.seen.back();
        EXPECT_EQ(messages.back(), row.lastMessage);
        EXPECT_EQ(Files(), row.files);
        std::vector<std::string> requested = server->RequestedPaths();
        ASSERT_FALSE(requested.empty());
        EXPECT_EQ(requested.front(), infoPath);
        requested.erase(requested.begin());
        std::sort(requested.begin(), requested.end());
        std::vector<std::string> expected = row.requested;
        std::sort(expected.begin(), expected.end());
        if (row.started) {
            EXPECT_EQ(requested, expected);
        } else {
            EXPECT_TRUE(
                std::includes(expected.begin(), expected.end(), requested.begin(), requested.end()))
                << "a path asked for that the row does not fetch";
        }
        if (fs::exists(outside)) {
            // What lies outside is only what the row's links lead to, as it was.
            TFiles expectedOutside;
            for (const auto& [name, content] : row.files) {
                if (name.rfind("../outside/", 0) == 0) {
                    expectedOutside[name.substr(std::string("../outside/").size())] = content;
                }
            }
            EXPECT_EQ(program->Files(outside), expectedOutside);
        }
        if (row.started) {
            EXPECT_TRUE(openers.WaitForRecord());
            fs::remove(dir.File("record.txt"));
        } else {
            EXPECT_FALSE(openers.Recorded());
        }
    }
}

TEST_F(ProceduresTest, SelectionOutcomes) {
    struct TCase {
        const char* name;
        std::optional<TPeVersion> installed;  // nothing: no dulmaron.exe in the folder
        std::string installedBody;            // used when there is no version
        std::vector<std::string> seen;
        bool verzeOK;
        int major;
    };
    const std::string dialog =
        "dialog: Vyberte soubor dulmaron.exe ze složky programu|Dulmaron|dulmaron.exe";
    const std::vector<TCase> cases = {
        {"supported major",
         TPeVersion{5, 3, 12, 1},
         "",
         {dialog, "installed: Verze programu: 5. 3.12. 1 (Dulmaron 5)",
          "status: Kontaktuji aktualizační server...", "latest: Nejnovější verze:  5. 3.13. 0",
          "status: "},
         true,
         5},
        {"unsupported major",
         TPeVersion{3, 10, 0, 0},
         "",
         {dialog, "installed: Verze programu: 3.10. 0. 0", "latest: Nejnovější verze: -",
          "status: Neznámá verze programu: 3.10. 0. 0. Podporované major verze: 4;5;6;7;8."},
         false,
         0},
        {"no version",
         std::nullopt,
         "not an executable",
         {dialog, "installed: Verze programu: nepodařilo se zjištit", "latest: Nejnovější verze: -",
          "status: Nepodařilo se zjištit verzi programu."},
         false,
         0},
        {"not found",
         std::nullopt,
         "",
         {dialog, "installed: Verze programu: nebyla detekována", "latest: Nejnovější verze: -",
          "status: Soubor dulmaron.exe nebyl nalezen ve zvolené složce."},
         false,
         0},
    };
    program->ServeDocument({"5.3.13.0", ""});
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(folder + "dulmaron.exe");
        if (row.installed) {
            WriteWholeFile(folder + "dulmaron.exe", MakePe(TPeFormat::Pe32Plus, *row.installed));
        } else if (!row.installedBody.empty()) {
            WriteWholeFile(folder + "dulmaron.exe", row.installedBody);
        }
        TUpdaterState chosen;
        GetProfile(0, chosen.FProfil);
        chosen.FMajorVerze = 7;
        view = TRecordingView();
        // Any file of the folder stands for the program.
        view.chosenFile = folder + "other.txt";
        EXPECT_TRUE(SelectProgramFile(TestLibrary(), view, chosen));
        EXPECT_EQ(view.seen, row.seen);
        EXPECT_EQ(chosen.FDir, folder);
        EXPECT_EQ(chosen.FVerzeOK, row.verzeOK);
        EXPECT_EQ(chosen.FMajorVerze, row.major);
    }
}

// The files of an update arrive side by side, and none of them takes its name before all have.
class SideBySideTest : public ProceduresTest {
  protected:
    // The folder of an update that stopped after the backup: nothing replaced, nothing staged.
    TFolderFiles backedUp() const {
        return {{"dulmaron.exe", "old exe"}, {"dulmaron.exe.bak", "old exe"}, {"x.dll", "old x"}};
    }

    // The labels of what the side files of the program folder hold now, read as the update
    // reads them (on Windows a held side file shares no deletion, which a plain stream asks).
    std::multiset<std::string> SideFileContents() const {
        TFolder held;
        std::multiset<std::string> labels;
        if (held.Open(folder).Failed()) {
            return labels;
        }
        for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder))) {
            const std::string name = Utf8FromPath(entry.path().filename());
            const std::unique_ptr<TFileBytes> file =
                IsSideFileName(name) ? OpenFileBytesIn(held, name) : nullptr;
            const std::optional<TBytes> bytes =
                file ? file->ReadAt(0, static_cast<std::size_t>(file->Size())) : std::nullopt;
            if (bytes) {
                labels.insert(program->LabelOf(std::string(bytes->begin(), bytes->end()))
                                  .value_or("unlabelled"));
            }
        }
        return labels;
    }
};

TEST_F(SideBySideTest, AFailureOfTheThirdOfFourFilesReplacesNone) {
    for (const char* name : {"a.dll", "b.dll", "c.dll", "d.dll"}) {
        WriteWholeFile(folder + name, std::string("old ") + name);
        server->PutFile(program->FilePath(name), std::string("new ") + name);
    }
    server->SetRoute(program->FilePath("c.dll"), Answer(404, "gone"));
    program->ServeDocument({"5.3.13.0", "a.dll;b.dll;c.dll;d.dll"});
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{"Error: Nepodařilo se stáhnout soubor: c.dll"});
    TFolderFiles expected = backedUp();
    for (const char* name : {"a.dll", "b.dll", "c.dll", "d.dll"}) {
        expected[name] = std::string("old ") + name;
    }
    EXPECT_EQ(Files(), expected) << "nothing replaced, no side file left";
    EXPECT_FALSE(openers.Recorded());
}

// The new build and a file, each cut once by the network, come whole: the rest of each is
// asked for where it broke.
TEST_F(SideBySideTest, FilesCutOnceArriveWholeByTheirMissingPart) {
    for (const auto& [path, body] :
         {std::pair{buildPath, newBuild},
          std::pair{program->FilePath("x.dll"), program->Content("new x")}}) {
        TRoute whole = Answer(200, body);
        whole.headers = {{"ETag", "\"v1\""}};
        whole.ranges = true;
        TRoute cut = whole;
        cut.dropAfterBytes = static_cast<std::int64_t>(body.size() / 2);
        TRoute sequence;
        sequence.sequence = {cut, whole};
        server->SetRoute(path, sequence);
    }
    program->ServeDocument({"5.3.13.0", "x.dll"});
    server->ClearRequests();
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    EXPECT_EQ(Files(),
              With(backedUp(),
                   {{"dulmarona.exe", "new build"}, {"x.dll", "new x"}, {"x.dll.old", "old x"}}));
    int ranged = 0;
    for (const TLoggedRequest& request : server->Requests()) {
        ranged += request.Header("Range") ? 1 : 0;
    }
    EXPECT_EQ(ranged, 2);
}

// The file replaced on the server while its transfer waited to go on, by a server that ignores
// If-Range: the part of the new version is refused and the new version comes whole, never a mix
// of the two. One update a test: on Windows the new build it starts runs on for a while.
struct TValidatorChange {
    const char* name;
    std::string field;
    std::string before;
    std::string after;
};

class ReplacedDuringAPauseTest : public SideBySideTest,
                                 public testing::WithParamInterface<TValidatorChange> {};

TEST_P(ReplacedDuringAPauseTest, TheFileArrivesAsOneVersion) {
    const TValidatorChange& change = GetParam();
    // Other bytes in both halves, so a mix of the two is neither version.
    std::string replaced = program->Content("new x");
    for (const std::size_t at : {replaced.size() / 4, replaced.size() - 1}) {
        replaced[at] = static_cast<char>(~replaced[at]);
    }
    program->SetContent("replaced x", replaced);
    TRoute first = Answer(200, program->Content("new x"));
    first.headers = {{change.field, change.before}};
    first.ranges = true;
    first.dropAfterBytes = static_cast<std::int64_t>(replaced.size() / 2);
    TRoute after = Answer(200, replaced);
    after.headers = {{change.field, change.after}};
    after.ranges = true;
    after.ignoreIfRange = true;
    TRoute sequence;
    sequence.sequence = {first, after};
    server->SetRoute(program->FilePath("x.dll"), sequence);
    program->ServeDocument({"5.3.13.0", "x.dll"});
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    EXPECT_EQ(Files(), With(backedUp(), {{"dulmarona.exe", "new build"},
                                         {"x.dll", "replaced x"},
                                         {"x.dll.old", "old x"}}));
}

INSTANTIATE_TEST_SUITE_P(Validators, ReplacedDuringAPauseTest,
                         testing::Values(TValidatorChange{"ETag", "ETag", "\"v1\"", "\"v2\""},
                                         TValidatorChange{"LastModified", "Last-Modified",
                                                          "Mon, 21 Dec 2026 10:00:00 GMT",
                                                          "Tue, 22 Dec 2026 10:00:00 GMT"}),
                         [](const testing::TestParamInfo<TValidatorChange>& info) {
                             return info.param.name;
                         });

TEST_F(SideBySideTest, AHeldFileDoesNotKeepTheOthersFromArriving) {
    TRoute held;
    held.body = program->Content("new x");
    held.holdAfterBytes = 0;
    held.holdName = "x";
    server->SetRoute(program->FilePath("x.dll"), held);
    program->ServeDocument({"5.3.13.0", "x.dll;y.dll"});
    bool othersArrived = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    view.onPendingEvents = [&] {
        if (othersArrived || !server->WaitUntilHeld("x", 0)) {
            return;
        }
        const std::multiset<std::string> sides = SideFileContents();
        othersArrived = sides.count("new build") == 1 && sides.count("new y") == 1;
        if (othersArrived || std::chrono::steady_clock::now() > deadline) {
            server->Release("x");
        }
    };
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    EXPECT_TRUE(othersArrived) << "the build and y.dll waited for x.dll";
    EXPECT_EQ(view.seen.back(),
              "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.");
    EXPECT_TRUE(openers.WaitForRecord());
}

// The first failure ends the transfers still running: the server sees the held one's client
// gone once it may send again.
TEST_F(SideBySideTest, AFailureCancelsTheTransfersStillRunning) {
    TRoute held;
    held.body = std::string(4 << 20, 'x');
    held.holdAfterBytes = 64 << 10;
    held.holdName = "x";
    server->SetRoute(program->FilePath("x.dll"), held);
    // The failure comes once x.dll is well on its way.
    TRoute failing = Answer(404, "gone");
    failing.stallBeforeHeadersSeconds = 1;
    server->SetRoute(program->FilePath("y.dll"), failing);
    program->ServeDocument({"5.3.13.0", "x.dll;y.dll"});
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    EXPECT_TRUE(server->WaitUntilHeld("x", 0)) << "x.dll was still arriving at the failure";
    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{"Error: Nepodařilo se stáhnout soubor: y.dll"});
    EXPECT_EQ(Files(), backedUp());
    int xPort = 0;
    for (const TLoggedRequest& request : server->Requests()) {
        if (request.rawPath == program->FilePath("x.dll")) {
            xPort = request.clientPort;
        }
    }
    ASSERT_NE(xPort, 0) << "x.dll was asked for";
    server->Release("x");
    bool brokenOff = false;
    for (int wait = 0; wait < 200 && !brokenOff; ++wait) {
        for (const TConnectionEvent& event : server->Connections()) {
            brokenOff = brokenOff || (!event.opened && event.clientPort == xPort && event.broken);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(brokenOff) << "the held transfer was not ended by the updater";
}

// The files' connections are made ready while the document comes, then idle through the
// question; a server restarted meanwhile (a reset) or a NAT that dropped them (silence) costs
// the update a fresh connection per file, never a failure or a time-out.
class ForgottenConnectionsTest : public SideBySideTest,
                                 public testing::WithParamInterface<TTestServer::TForgetting> {};

TEST_P(ForgottenConnectionsTest, TheUpdateFinishesOnFreshConnections) {
    program->ServeDocument({"5.3.13.0", "x.dll;y.dll"});
    view.onConfirm = [&] {
        view.KeepQuestionOpen(std::chrono::milliseconds(1200));
        server->ForgetIdleConnections(GetParam());
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "a transfer waited for a time-out";
    EXPECT_EQ(view.seen.back(),
              "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.");
    EXPECT_EQ(Files(), With(backedUp(), {{"dulmarona.exe", "new build"},
                                         {"x.dll", "new x"},
                                         {"x.dll.old", "old x"},
                                         {"y.dll", "new y"}}));
    EXPECT_TRUE(openers.WaitForRecord());
}

INSTANTIATE_TEST_SUITE_P(ResetOrSilence, ForgottenConnectionsTest,
                         testing::Values(TTestServer::TForgetting::Reset,
                                         TTestServer::TForgetting::Silence),
                         [](const testing::TestParamInfo<TTestServer::TForgetting>& info) {
                             return info.param == TTestServer::TForgetting::Reset ? "Reset"
                                                                                  : "Silence";
                         });

// The question comes as soon as the document is read and checked, before any answer to the
// requests that make the files' connections ready (held here until then); those are made
// ready while the user reads it, and the files come on them and on the document's.
TEST_F(SideBySideTest, TheQuestionDoesNotWaitForTheFilesConnections) {
    TRoute held;
    held.holdBeforeHead = true;
    held.holdName = "heads";
    // The connections are made ready with requests of the files' folder.
    const std::string aFile = program->FilePath("x.dll");
    server->SetRoute(aFile.substr(0, aFile.rfind('/')), held);
    program->ServeDocument({"5.3.13.0", "x.dll;y.dll"});
    // A library of its own has no connection an earlier test left open.
    const TLibraryWithKeys fresh{TSigningKeys{}};
    server->ClearRequests();
    view.onConfirm = [&] {
        view.KeepQuestionOpen(std::chrono::seconds(5),
                              [&] { return server->WaitUntilHeld("heads", 0); });
        server->Release("heads");
        view.KeepQuestionOpen(std::chrono::milliseconds(300));
    };
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    std::set<int> ready;
    std::set<int> carried;
    for (const TLoggedRequest& request : server->Requests()) {
        (request.method == "HEAD" || request.rawPath == infoPath ? ready : carried)
            .insert(request.clientPort);
    }
    EXPECT_EQ(ready.size(), 6u) << "the document's connection and five made ready";
    EXPECT_TRUE(std::includes(ready.begin(), ready.end(), carried.begin(), carried.end()))
        << "a file came on a connection opened after the question";
    EXPECT_TRUE(openers.WaitForRecord());
}

TEST_F(SideBySideTest, AtMostSixTransfersAtOnceEachFileAskedForOnce) {
    std::string soubory;
    std::vector<std::string> expected = {buildPath};
    for (int index = 0; index < 12; ++index) {
        const std::string name = "f" + std::to_string(index) + ".dll";
        TRoute slow;
        slow.body = "new " + name;
        slow.stallAfterBytes = 1;
        slow.stallSeconds = 0.3;
        server->SetRoute(program->FilePath(name), slow);
        soubory += (soubory.empty() ? "" : ";") + name;
        expected.push_back(program->FilePath(name));
    }
    program->ServeDocument({"5.3.13.0", soubory});
    server->ClearRequests();
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    const int most = server->MostConnectionsAtOnce();
    EXPECT_LE(most, 6);
    EXPECT_GE(most, 2) << "the files came one after another";
    std::vector<std::string> requested = server->RequestedPaths();
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), infoPath);
    requested.erase(requested.begin());
    std::sort(requested.begin(), requested.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requested, expected);
    EXPECT_TRUE(openers.WaitForRecord());
}

#ifndef _WIN32
// A disk that fills up while the files arrive: nothing is replaced and no side file stays.
TEST_F(SideBySideTest, AFullDiskWhileStagingReplacesNothing) {
    server->PutFile(program->FilePath("big.dll"), std::string(3 << 20, 'b'));
    program->ServeDocument({"5.3.13.0", "x.dll;big.dll"});
    // The process may write no file past 1 MiB; the write fails instead of killing it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit full{1 << 20, limit.rlim_max};
    setrlimit(RLIMIT_FSIZE, &full);
    const TUpdateOutcome outcome = RunUpdate(TestLibrary(), view, state);
    setrlimit(RLIMIT_FSIZE, &limit);
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(outcome, TUpdateOutcome::Stopped);
    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{"Error: Nepodařilo se stáhnout soubor: big.dll"});
    EXPECT_EQ(Files(), backedUp());
    EXPECT_FALSE(openers.Recorded());
}
#endif

#ifndef _WIN32
// Runs `body` in a child process and gives its exit status; the child shares nothing with the
// test's own limits afterwards.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// An update of 2,000 existing files under the usual soft limit of 1,024 open files: each staged
// file holds one descriptor at most, and the update raises the soft limit to the hard one,
// which here leaves no room for two per file.
TEST_F(SideBySideTest, TwoThousandFilesUnderTheUsualLimitOfOpenFiles) {
    constexpr int kFiles = 2000;
    std::vector<std::string> names;
    for (int index = 0; index < kFiles; ++index) {
        const std::string name = "f" + std::to_string(index) + ".dll";
        WriteWholeFile(folder + name, "old " + name);
        server->PutFile(program->FilePath(name), "new " + name);
        names.push_back(name);
    }
    program->ServeDocument({"5.3.13.0", ListedNamesText(names)});
    const int status = InChild([this] {
        const rlimit usual{1024, 2600};
        if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) {
            return 2;
        }
        const TUpdateOutcome outcome = RunUpdate(TestLibrary(), view, state);
        const bool finished = outcome == TUpdateOutcome::Finished &&
                              view.seen.back() ==
                                  "Information: Aktualizace dokončena. Nová verze "
                                  "programu Dulmaron byla spuštěna.";
        // The child's own output is the only account of what it saw.
        if (!finished) {
            for (const std::string& seen : view.seen) {
                std::fprintf(stderr, "the update showed: %s\n", seen.c_str());
            }
        }
        return finished ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    const TFolderFiles files = Files();
    EXPECT_EQ(files.size(), 4u + 2u * kFiles);
    for (const std::string& name : names) {
        ASSERT_EQ(files.at(name), "new " + name);
        ASSERT_EQ(files.at(name + ".old"), "old " + name);
    }
    EXPECT_TRUE(openers.WaitForRecord());
}

// A lock refused for another reason than another update (no locks on a network share, no
// descriptor left) is named as such, with the system's reason in the log.
TEST_F(ProceduresTest, AFolderThatCannotBeLockedSaysSo) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' checks of virtual calls open descriptors of their own, which this test
    // leaves none of; file_ops_test covers the lock's failure under them.
    GTEST_SKIP() << "needs a process without sanitizers";
#endif
    program->ServeDocument({"5.3.13.0", "x.dll"});
    const int status = InChild([this] {
        struct TLog final : TLogSink {
            std::vector<std::string> failures;
            void Write(TLogLevel level, const std::string& line) override {
                if (level == TLogLevel::Failure) {
                    failures.push_back(line);
                }
            }
        } log;
        const TScopedLogSink scoped(log);
        // Room for the program folder's descriptor, none for the lock's own.
        const int lowestFree = ::open("/", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        const rlimit tight{static_cast<rlim_t>(lowestFree + 1),
                           static_cast<rlim_t>(lowestFree + 1)};
        ::setrlimit(RLIMIT_NOFILE, &tight);
        const TUpdateOutcome outcome = RunUpdate(TestLibrary(), view, state);
        const bool told = view.seen == std::vector<std::string>{
                                           "Error: Nepodařilo se uzamknout složku programu "
                                           "pro aktualizaci (" +
                                           folder + ")."};
        const bool logged = log.failures.size() == 1 &&
                            log.failures[0].find(SystemErrorText(EMFILE)) != std::string::npos;
        return outcome == TUpdateOutcome::Stopped && told && logged ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Files(), (TFolderFiles{{"dulmaron.exe", "old exe"}, {"x.dll", "old x"}}));
}
#endif

// What the user is not told reaches the system log: each step, and each failure with the
// system's own reason. Never the document's texts.
TEST_F(ProceduresTest, EachStepAndEachFailureWithItsCauseIsLogged) {
    struct TLog final : TLogSink {
        std::vector<std::pair<TLogLevel, std::string>> lines;
        void Write(TLogLevel level, const std::string& line) override {
            lines.emplace_back(level, line);
        }
        std::vector<std::string> Failures() const {
            std::vector<std::string> failures;
            for (const auto& [level, line] : lines) {
                if (level == TLogLevel::Failure) {
                    failures.push_back(line);
                }
            }
            return failures;
        }
    };
    TRoute missing = Answer(404, "gone");
    missing.reason = "Not Here";
    server->SetRoute(program->FilePath("y.dll"), missing);
    program->ServeDocument({"5.3.13.0", "x.dll;y.dll"});
    TLog log;
    {
        const TScopedLogSink scoped(log);
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    }
    EXPECT_EQ(log.Failures(),
              std::vector<std::string>{"download of " + server->Url(program->FilePath("y.dll")) +
                                       " failed: HTTP status: 404 Not Here"});
    std::vector<std::string> steps;
    for (const auto& [level, line] : log.lines) {
        EXPECT_EQ(line.find("Oprava chyb"), std::string::npos) << line;
        // The pool may hold a connection to an earlier test's server, which a request then
        // meets closed (under Wine often unseen until it sends) and makes again.
        if (line.find("on a fresh connection") == std::string::npos) {
            steps.push_back(line);
        }
    }
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps.front(), "update of Dulmaron in " + folder + " started");
    EXPECT_EQ(steps[1], "the user confirmed version  5. 3.13. 0");
    EXPECT_EQ(steps[2], "backup made: dulmaron.exe.bak");

    // A failed backup says which step failed and why.
    log.lines.clear();
    program->Make(folder);
    fs::create_directories(folder + "dulmaron.exe.bak/keep");
    {
        const TScopedLogSink scoped(log);
        RunUpdate(TestLibrary(), view, state);
    }
    EXPECT_EQ(log.Failures(),
              std::vector<std::string>{"backup of dulmaron.exe failed: create side file: a folder "
                                       "stands under the name dulmaron.exe.bak"});

    // A failed fetch of the document is logged once, with its English cause.
    log.lines.clear();
    fs::remove_all(folder + "dulmaron.exe.bak");
    TRoute gone = Answer(404, "gone");
    gone.reason = "Not Here";
    server->SetRoute(infoPath, gone);
    {
        const TScopedLogSink scoped(log);
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    }
    EXPECT_EQ(log.Failures(), std::vector<std::string>{"fetch of the update document failed: "
                                                       "fetch: HTTP 404: Not Here"});
}

// Everything the update writes goes through the folder it locked: a program folder swapped for a
// link during the second fetch cannot take the backup, or any other file, elsewhere, and what
// would be started there is not.
TEST_F(ProceduresTest, AFolderSwappedForALinkMeanwhileTakesNothingElsewhere) {
    const std::string elsewhere = dir.File("elsewhere/");
    const std::string moved = dir.File("moved/");
    fs::create_directories(elsewhere);
    WriteWholeFile(elsewhere + "dulmaron.exe", program->Content("old exe"));
    if (!TryMakeSymlink(elsewhere, dir.File("probe-link"))) {
        GTEST_SKIP() << "no symbolic links on this system";
    }
    TRoute held;
    held.body = DocumentText({"5.3.13.0", "x.dll"});
    held.holdAfterBytes = 0;
    held.holdName = "document";
    server->SetRoute(infoPath, held);
    std::thread swap([&] {
        if (server->WaitUntilHeld("document")) {
            fs::rename(folder, moved.substr(0, moved.size() - 1));
            TryMakeSymlink(elsewhere, folder.substr(0, folder.size() - 1));
        }
        server->Release("document");
    });
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    swap.join();
    EXPECT_EQ(program->Files(elsewhere), (TFolderFiles{{"dulmaron.exe", "old exe"}}));
    EXPECT_EQ(program->Files(moved), (TFolderFiles{{"dulmaron.exe", "old exe"},
                                                   {"dulmaron.exe.bak", "old exe"},
                                                   {"dulmarona.exe", "new build"},
                                                   {"x.dll", "new x"},
                                                   {"x.dll.old", "old x"}}));
    EXPECT_EQ(view.seen.back(),
              "Warning: Aktualizace dokončena, ale novou verzi programu Dulmaron "
              "se nepodařilo spustit (dulmarona.exe).");
    EXPECT_FALSE(openers.Recorded());
}

// Side files of an interrupted run go with the next run that takes the lock, however it ends.
TEST_F(ProceduresTest, LeftoversGoEvenWhenTheProgramIsUpToDate) {
    fs::create_directories(folder + "sub");
    WriteWholeFile(folder + "~aktabcd1234.tmp", "partial");
    WriteWholeFile(folder + "sub/~aktabcd1234.tmp", "partial");
    program->ServeDocument({"5.3.12.1", "x.dll;sub/z.dll"});
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    EXPECT_EQ(
        view.Lines("Information:"),
        std::vector<std::string>{"Information: Používáte nejnovější verzi programu Dulmaron."});
    EXPECT_EQ(Files(), (TFolderFiles{{"dulmaron.exe", "old exe"}, {"x.dll", "old x"}}));
}

// The window is served through every wait of a transfer, the new build's included: an answer
// that sends its headers and then pauses does not freeze it.
TEST_F(ProceduresTest, TheWindowIsServedWhileAnAnswerPauses) {
    TRoute paused;
    paused.body = program->Content("new build");
    paused.holdAfterBytes = 0;
    paused.holdName = "build";
    server->SetRoute(buildPath, paused);
    program->ServeDocument({"5.3.13.0", ""});
    int servedWhileHeld = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    view.onPendingEvents = [&] {
        if (server->WaitUntilHeld("build", 0) &&
            (++servedWhileHeld == 5 || std::chrono::steady_clock::now() > deadline)) {
            server->Release("build");
        }
    };
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    EXPECT_GE(servedWhileHeld, 5);
    EXPECT_TRUE(openers.WaitForRecord());
}

TEST_F(ProceduresTest, CancelledDialogChangesNothing) {
    TUpdaterState before = state;
    view.chosenFile.reset();
    EXPECT_FALSE(SelectProgramFile(TestLibrary(), view, state));
    EXPECT_EQ(state.FDir, before.FDir);
    EXPECT_EQ(state.FVerzeOK, before.FVerzeOK);
    EXPECT_EQ(state.FMajorVerze, before.FMajorVerze);
    EXPECT_EQ(view.seen.size(), 1u);
}

// The leading space of the padded form is accepted. Without a dot there is no major version, so
// "5" gives nothing instead of 5.
TEST(MajorVersionTest, NumberBeforeTheFirstDot) {
    EXPECT_EQ(MajorVersionOf(" 5. 3.12. 1"), 5);
    EXPECT_EQ(MajorVersionOf("12.0"), 12);
    EXPECT_EQ(MajorVersionOf("5"), std::nullopt);
}

}  // namespace
