#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "ChildProcess.h"
#include "ModalAnswer.h"
#include "PeWriter.h"
#include "ProgramFolder.h"
#include "RecordingOpener.h"
#include "TempDir.h"
#include "TestServer.h"
#include "UMain.h"
#include "WindowControls.h"
#include "files/file_ops.h"

namespace fs = std::filesystem;

namespace {

// Writes a file, making its folder first.
void WriteFileIn(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, content);
}

// Counts how often a widget is shown.
class TShowCounter : public QObject {
  public:
    int shown = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            ++shown;
        }
        // The base returns false, so the event still reaches the widget and counting does not
        // change how it behaves.
        return QObject::eventFilter(watched, event);
    }
};

// Fixture with a shown window, a chosen program and a newer version on offer. A test that needs
// another document, route or folder changes it in its own body, before the click.
class UpdateTest : public TProgramFolderTest {
  public:
    // For the failure rows, which arrange their cases from outside.
    using TProgramFolderTest::buildPath;
    using TProgramFolderTest::infoPath;
    using TProgramFolderTest::program;
    using TProgramFolderTest::server;

    // The base goes first because program and server are used right after it. The third value of
    // the document is the importance: 1 shows as "Vysoká" in kConfirmation.
    void SetUp() override {
        TProgramFolderTest::SetUp();
        folder = program->Make(dir.File("program"));
        program->ServeDocument({"5.3.13.0", "x.dll; y.dll", 1});

        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        bar = Control<QProgressBar>(form, "pbProgress");
        // The filter is installed after the window is shown, so barShows leaves out events from
        // form.show() and counts from the selection on.
        bar->installEventFilter(&barShows);
        Select();
    }

    // Chooses dulmaron.exe in the current folder, so a test that moves folder has to call this
    // again. The names are appended directly, which means folder must end with a slash.
    void Select() {
        ASSERT_TRUE(ShowAndChooseProgram(form, answers, folder + "dulmaron.exe"));
        ASSERT_TRUE(form.VerzeOK()) << "the selection must enable the update";
        // Choosing the program comes before this, so the requests a test reads later are those of
        // the click alone.
        server->ClearRequests();
    }

    std::string Status() const { return Control<QLabel>(form, "lblStatus")->text().toStdString(); }

    // The program folder's files and their contents.
    TFolderFiles Files() const { return program->Files(folder); }

    std::string folder;
    TModalAnswers answers;
    TFormMain form;
    // Points into form, which owns the bar, so it is not deleted here.
    QProgressBar* bar = nullptr;
    TShowCounter barShows;
};

const std::string kConfirmation =
    "Byla nalezena nová verze programu Dulmaron.\r\n"
    "Popis: Oprava chyb\r\n"
    "Důležitost: Vysoká\r\n"
    "Aktuální verze:  5. 3.12. 1  ->   5. 3.13. 0\r\n"
    "Chcete provést aktualizaci?";

TEST_F(UpdateTest, FullRunInstallsEverythingStartsTheNewBuildAndEnds) {
    answers.ThenPress(QMessageBox::Yes);
    answers.ThenPress(QMessageBox::Ok);
    ASSERT_TRUE(ClickUpdate(form)) << "the update ends the application";
    ASSERT_TRUE(answers.AllAnswered());

    const TShownBox& confirm = answers.Boxes().at(0);
    EXPECT_EQ(confirm.title, "Confirm");
    EXPECT_EQ(confirm.text.toStdString(), kConfirmation);
    const TShownBox& done = answers.Boxes().at(1);
    EXPECT_EQ(done.title, "Information");
    EXPECT_EQ(done.text.toStdString(),
              "Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.");

    // The new build arrives under its own name, so dulmaron.exe stays beside its backup. x.dll was
    // there before and leaves x.dll.old; y.dll is new to the folder and has no old copy.
    const std::map<std::string, std::string> expected = {
        {"dulmaron.exe", "old exe"},    {"dulmaron.exe.bak", "old exe"},
        {"dulmarona.exe", "new build"}, {"x.dll", "new x"},
        {"x.dll.old", "old x"},         {"y.dll", "new y"},
    };
    EXPECT_EQ(Files(), expected);
    // The document first; the files side by side, in whichever order their connections won.
    std::vector<std::string> requested = server->RequestedPaths();
    // An empty list has to stop the test here, since front() and begin() + 1 below need at least
    // one element.
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), infoPath);
    // Sorting starts after the first element, so the document's place at the front is still
    // checked while the order of the downloads is not.
    std::sort(requested.begin() + 1, requested.end());
    EXPECT_EQ(requested, (std::vector<std::string>{infoPath, buildPath, "/data/dulmaron5/x.dll",
                                                   "/data/dulmaron5/y.dll"}));

    const std::optional<TRecord> started = openers.WaitForRecord();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->name, "xdg-open");
    EXPECT_EQ(started->arguments, std::vector<std::string>{folder + "dulmarona.exe"});
    // folder ends with a slash and may run through a symbolic link; canonical() gives the plain
    // resolved path to compare with the recorded working directory.
    EXPECT_EQ(started->workDir, fs::canonical(folder).string());

    EXPECT_FALSE(form.isVisible()) << "the window closes";
    EXPECT_FALSE(bar->isVisible());
    // One Show event for the whole run: the bar is not hidden and shown again between the new
    // build and the extra files.
    EXPECT_EQ(barShows.shown, 1);
    EXPECT_EQ(Status(), "Spušťuji novou verzi...");
}

// Lays out a folder below drive_c, with system.reg next to drive_c, and expects "wine" with that
// prefix in place of the "xdg-open" of the full run.
TEST_F(UpdateTest, ProgramInsideAWinePrefixStartsUnderWine) {
    const std::string prefix = dir.File("prefix");
    fs::create_directories(prefix + "/drive_c/Dulmaron");
    WriteWholeFile(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
    folder = prefix + "/drive_c/Dulmaron/";
    WriteWholeFile(folder + "dulmaron.exe", program->Content("old exe"));
    // Repeats the selection made in SetUp, because folder now names another place.
    Select();
    answers.ThenPress(QMessageBox::Yes);
    answers.ThenPress(QMessageBox::Ok);
    ASSERT_TRUE(ClickUpdate(form));

    const std::optional<TRecord> started = openers.WaitForRecord();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->name, "wine");
    EXPECT_EQ(started->arguments, std::vector<std::string>{folder + "dulmarona.exe"});
    EXPECT_EQ(started->winePrefix, prefix);
    EXPECT_EQ(started->workDir, fs::canonical(folder).string());
}

// The last box tells whether the new build started: an opener failing within 2 s (xdg-open's 3,
// "no method available") is a failed start; one still running by then has started.
TEST_F(UpdateTest, TheLastBoxSaysWhetherTheNewBuildStarted) {
    struct TRow {
        const char* ending;
        bool keepsRunning;
        const char* title;
        const char* text;
    };
    // The first opener exits at once with 3 and gives the warning. The second is still asleep when
    // the 2 s are over and counts as started.
    const TRow rows[] = {
        {"exit 3", false, "Warning",
         "Aktualizace dokončena, ale novou verzi programu Dulmaron se nepodařilo spustit "
         "(dulmarona.exe)."},
        {"exec sleep 60", true, "Information",
         "Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna."},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.ending);
        // The rows share one record file; a record left by the previous row would satisfy
        // WaitForRecord() before this row's opener has written its own.
        fs::remove(dir.File("record.txt"));
        openers.EndWith(row.ending);
        Select();
        // A new set of answers for each row, so that box 0 is this row's question and box 1 its
        // result.
        TModalAnswers boxes;
        boxes.ThenPress(QMessageBox::Yes);
        boxes.ThenPress(QMessageBox::Ok);
        EXPECT_TRUE(ClickUpdate(form)) << "the update ends the application either way";
        ASSERT_TRUE(boxes.AllAnswered());
        EXPECT_EQ(boxes.Boxes().at(1).title.toStdString(), row.title);
        EXPECT_EQ(boxes.Boxes().at(1).text.toStdString(), row.text);

        const std::optional<TRecord> started = openers.WaitForRecord();
        ASSERT_TRUE(started);
        // The sleeping opener is still alive here, so its pid is handed to a TChild. The one that
        // exited has no process left to hand over, hence -1.
        const TChild opener(row.keepsRunning ? started->pid : -1);
        // The files are installed before the start is tried, so a failed start still leaves the
        // new build in the folder.
        EXPECT_EQ(Files().at("dulmarona.exe"), "new build");
    }
}

TEST_F(UpdateTest, RunningInstanceStopsBeforeAnythingIsTouched) {
    // The upper-case name checks that a running instance is recognised whatever the case of its
    // file name.
    const std::string sleeper = dir.File("DULMARONA.EXE");
    CopySleepTo(sleeper);
    TChild running(StartSleeper(sleeper, sleeper));
    // A new process takes a moment to become visible under its name; clicking earlier could miss
    // it and let the update go on.
    ASSERT_TRUE(WaitUntil([this] { return IsProgramRunning(form.Profil()); }));
    const auto before = Files();

    answers.ThenPress(QMessageBox::Ok);
    EXPECT_FALSE(ClickUpdate(form));
    ASSERT_TRUE(answers.AllAnswered());
    EXPECT_EQ(answers.Boxes().at(0).title, "Warning");
    EXPECT_EQ(answers.Boxes().at(0).text.toStdString(),
              "Nalezeny spuštěné instance programu Dulmaron. Pro dokončení aktualizace je prosím "
              "ukončete a akci spusťte znovu.");
    EXPECT_EQ(Files(), before);
    // Not even the document was asked for, so the check for running instances comes before the
    // first contact with the server.
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(UpdateTest, SameVersionAfterNormalisingIsTheLatest) {
    // The installed version is 5.3.12.1. The last part "01" reads as 1, so the versions are equal
    // although their texts differ.
    program->ServeDocument({"5.3.12.01", "x.dll"});
    const auto before = Files();
    answers.ThenPress(QMessageBox::Ok);
    EXPECT_FALSE(ClickUpdate(form));
    ASSERT_TRUE(answers.AllAnswered());
    EXPECT_EQ(answers.Boxes().at(0).title, "Information");
    EXPECT_EQ(answers.Boxes().at(0).text.toStdString(),
              "Používáte nejnovější verzi programu Dulmaron.");
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(server->RequestedPaths(), std::vector<std::string>{infoPath});
}

TEST_F(UpdateTest, AnyOtherVersionIsOfferedAndOnlyYesGoesOn) {
    struct TCase {
        const char* verze;
        int dulezitost;
        const char* importance;
        const char* line;
        std::function<void(TModalAnswers&)> answer;
    };
    const TCase cases[] = {
        {"5.3.11.0", 2, "Střední", "Aktuální verze:  5. 3.12. 1  ->   5. 3.11. 0",
         [](TModalAnswers& a) { a.ThenPress(QMessageBox::No); }},
        {"5.3.12", 7, "Nízká", "Aktuální verze:  5. 3.12. 1  ->   5. 3.12",
         [](TModalAnswers& a) { a.ThenEscape(); }},
        {"6.0", 0, "Nízká", "Aktuální verze:  5. 3.12. 1  ->   6. 0",
         [](TModalAnswers& a) { a.ThenCloseBox(); }},
    };
    const auto before = Files();
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.verze);
        program->ServeDocument({row.verze, "x.dll", row.dulezitost});
        TModalAnswers boxes;
        row.answer(boxes);
        EXPECT_FALSE(ClickUpdate(form));
        ASSERT_TRUE(boxes.AllAnswered());
        const std::string text = boxes.Boxes().at(0).text.toStdString();
        // The line breaks on both sides make the whole line match. Without the last one, the
        // version line for 5.3.12 would also be found inside one ending in " 5. 3.12. 0".
        EXPECT_NE(text.find(std::string("\r\nDůležitost: ") + row.importance + "\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("\r\n") + row.line + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(UpdateTest, ShortListIsIgnoredAndNamesArriveEncoded) {
    program->ServeDocument({"5.3.13.0", "ab"});
    answers.ThenPress(QMessageBox::Yes);
    answers.ThenPress(QMessageBox::Ok);
    ASSERT_TRUE(ClickUpdate(form));
    EXPECT_EQ(server->RequestedPaths(), (std::vector<std::string>{infoPath, buildPath}));

    server->ClearRequests();
    fs::remove(folder + "dulmarona.exe");
    program->ServeDocument({"5.3.13.0", "\"my file \xC4\x8D.dll\""});
    server->PutFile("/data/dulmaron5/my file \xC4\x8D.dll", "encoded");
    Select();
    TModalAnswers more;
    more.ThenPress(QMessageBox::Yes);
    more.ThenPress(QMessageBox::Ok);
    ASSERT_TRUE(ClickUpdate(form));
    // The files come side by side, in no fixed order, after the document.
    std::vector<std::string> requested = server->RequestedPaths();
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), infoPath);
    std::sort(requested.begin() + 1, requested.end());
    EXPECT_EQ(requested, (std::vector<std::string>{infoPath, buildPath,
                                                   "/data/dulmaron5/my%20file%20%C4%8D.dll"}));
    EXPECT_EQ(ReadWholeFile(folder + "my file \xC4\x8D.dll"), "encoded");
}

TEST_F(UpdateTest, TheButtonWorksAgainAfterAFailure) {
    TRoute failing;
    failing.status = 404;
    server->SetRoute(buildPath, failing);
    answers.ThenPress(QMessageBox::Yes);
    answers.ThenPress(QMessageBox::Ok);
    EXPECT_FALSE(ClickUpdate(form));
    ASSERT_TRUE(answers.AllAnswered());
    EXPECT_EQ(answers.Boxes().back().text.toStdString(),
              "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.");

    // Takes the 404 away, so the second click gets the build. There is no new Select(): the
    // selection has to survive the failure.
    server->ClearRoutes();
    TModalAnswers again;
    again.ThenPress(QMessageBox::Yes);
    again.ThenPress(QMessageBox::Ok);
    ASSERT_TRUE(ClickUpdate(form));
    ASSERT_TRUE(again.AllAnswered());
    EXPECT_EQ(Files().at("dulmarona.exe"), "new build");
    // The failed run had already made the backup, so the second one has to cope with
    // dulmaron.exe.bak being there.
    EXPECT_EQ(Files().at("dulmaron.exe.bak"), "old exe");
    EXPECT_TRUE(openers.WaitForRecord());
}

TEST_F(UpdateTest, ClosingWhileItRunsWaitsForTheEnd) {
    TRoute failing;
    failing.status = 404;
    // The build's 404 makes the procedure end in an error box, which gives the test a late moment
    // at which to look at the window.
    server->SetRoute(buildPath, failing);
    answers.Then([this](QWidget* box) {
        // The request reaches the window at the procedure's next event processing.
        QMetaObject::invokeMethod(&form, "close", Qt::QueuedConnection);
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click();
    });
    bool openAtTheError = false;
    answers.Then([this, &openAtTheError](QWidget* box) {
        openAtTheError = form.isVisible();
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
    });
    ClickUpdate(form);
    ASSERT_TRUE(answers.AllAnswered());
    EXPECT_TRUE(openAtTheError) << "the window stayed while the procedure ran";
    // The folder has no backup at the start and gets one after the question is answered, so its
    // presence shows that the steps after the close request were carried out.
    EXPECT_EQ(Files().count("dulmaron.exe.bak"), 1u) << "the procedure went on after the request";
    EXPECT_FALSE(form.isVisible()) << "the window closed once the procedure had ended";
}

// The folder as SetUp leaves it. kBackedUp and kFailures are built from this one during static
// initialisation, which follows the order in the file, so the three must stay in this order.
const TFolderFiles kUntouched = {{"dulmaron.exe", "old exe"}, {"x.dll", "old x"}};
const TFolderFiles kBackedUp = With(kUntouched, {{"dulmaron.exe.bak", "old exe"}});

// One failure: how to cause it and what it leaves behind. The id becomes part of the test's name,
// so it must be unique and made of letters and digits. status is the text left in lblStatus, which
// tells the last step reached.
struct TFailureCase {
    const char* id;
    std::function<void(UpdateTest&)> arrange;
    const char* message;
    const char* status;
    TFolderFiles files;  // the program folder afterwards
    bool barShown;
    bool confirmed = true;  // the user was asked before the failure
};

// Each row is a test of its own, with a new folder, server state and window from SetUp.
class UpdateFailureTest : public UpdateTest, public testing::WithParamInterface<TFailureCase> {};

// Replaces the document from SetUp but keeps its version, so the update is still offered and the
// run gets as far as the list.
void SetFiles(UpdateTest& t, const std::string& soubory) {
    t.program->ServeDocument({"5.3.13.0", soubory});
}

// The body is a page like those servers send with an error, so a run that saved it regardless
// would show up as an extra file in the folder.
void Fail(UpdateTest& t, const std::string& path, int status, const std::string& reason) {
    TRoute failing;
    failing.status = status;
    failing.reason = reason;
    failing.body = "<html>error</html>";
    t.server->SetRoute(path, failing);
}

TEST_P(UpdateFailureTest, EndsWithItsMessageAndLeavesTheFolderAsSaid) {
    const TFailureCase& row = GetParam();
    // Runs after SetUp, so the program is already chosen and the arranged fault meets the click,
    // not the selection.
    row.arrange(*this);
    if (row.confirmed) {
        answers.ThenPress(QMessageBox::Yes);
    }
    answers.ThenPress(QMessageBox::Ok);
    EXPECT_FALSE(ClickUpdate(form)) << "a failure leaves the application running";
    ASSERT_TRUE(answers.AllAnswered());
    // The error is the last box: the second after a confirmation, the first where the failure came
    // before the question.
    const TShownBox& error = answers.Boxes().back();
    EXPECT_EQ(error.title, "Error");
    EXPECT_EQ(error.text.toStdString(), row.message);
    EXPECT_EQ(Status(), row.status);
    EXPECT_EQ(Files(), row.files);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(barShows.shown, row.barShown ? 1 : 0);
    EXPECT_FALSE(openers.Recorded()) << "nothing was started";
    // The window stays open with its selection intact, so the user can try again at once.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.VerzeOK());
    EXPECT_EQ(form.Dir(), folder);
}

// The rows follow the order of the steps. The document was already fetched once for the selection,
// so the 503 hits the fetch made by the click. A backup is made to fail by a folder of the same
// name holding a file, which a copy of the program cannot replace. The bar appears with the
// downloads, so it stays hidden in the first two rows.
const TFailureCase kFailures[] = {
    {"SecondFetchFails", [](UpdateTest& t) { Fail(t, t.infoPath, 503, "Service Unavailable"); },
     "Nepodařilo se kontaktovat aktualizační server: HTTP 503: Service Unavailable", "", kUntouched,
     false, false},
    {"BackupFails", [](UpdateTest& t) { WriteFileIn(t.folder + "dulmaron.exe.bak/keep", "kept"); },
     "Nepodařilo se vytvořit zálohu programu (dulmaron.exe.bak).", "Zálohuji program...",
     With(kUntouched, {{"dulmaron.exe.bak/keep", "kept"}}), false},
    {"NewBuildFails", [](UpdateTest& t) { Fail(t, t.buildPath, 404, ""); },
     "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.",
     "Stahuji novou verzi programu...", kBackedUp, true},
    {"NewBuildIsAnErrorPageWithSuccess",
     [](UpdateTest& t) { t.server->PutFile(t.buildPath, "<html><body>Maintenance</body></html>"); },
     "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.",
     "Stahuji novou verzi programu...", kBackedUp, true},
    // Nothing is replaced before every file has arrived: a failure leaves the folder as it
    // was, besides the backup.
    {"ExtraFileFails",
     [](UpdateTest& t) {
         // With an old y.dll in place, the expected files show that it was neither renamed nor
         // overwritten. x.dll can be fetched, yet there is no x.dll.old either.
         WriteWholeFile(t.folder + "y.dll", "old y");
         Fail(t, "/data/dulmaron5/y.dll", 404, "");
     },
     "Nepodařilo se stáhnout soubor: y.dll", "Stahuji novou verzi programu...",
     With(kBackedUp, {{"y.dll", "old y"}}), true},
    {"OldCopyOfExtraFileFails",
     [](UpdateTest& t) { WriteFileIn(t.folder + "x.dll.old/keep", "kept"); },
     "Nepodařilo se vytvořit zálohu souboru (x.dll.old).", "Stahuji novou verzi programu...",
     With(kBackedUp, {{"x.dll.old/keep", "kept"}}), true},
    // Every listed name is checked before the first file is asked for.
    {"NameClimbingOut", [](UpdateTest& t) { SetFiles(t, "x.dll;..\\y.dll"); },
     "Nepodařilo se stáhnout soubor: ..\\y.dll", "Stahuji novou verzi programu...", kBackedUp,
     true},
    {"EmptyNameBetweenDelimiters",
     [](UpdateTest& t) {
         // Splits into "a", "" and "b". The message ends after the colon because the refused name
         // is empty.
         SetFiles(t, "a;;b");
         // "a" could be fetched, so its absence from the folder shows that the names were checked
         // first.
         t.server->PutFile("/data/dulmaron5/a", "new a");
     },
     "Nepodařilo se stáhnout soubor: ", "Stahuji novou verzi programu...", kBackedUp, true},
    {"AbsoluteName", [](UpdateTest& t) { SetFiles(t, "/tmp/x.dll"); },
     "Nepodařilo se stáhnout soubor: /tmp/x.dll", "Stahuji novou verzi programu...", kBackedUp,
     true},
    {"DriveLetterName", [](UpdateTest& t) { SetFiles(t, "C:\\x.dll"); },
     "Nepodařilo se stáhnout soubor: C:\\x.dll", "Stahuji novou verzi programu...", kBackedUp,
     true},
};

INSTANTIATE_TEST_SUITE_P(Failures, UpdateFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<TFailureCase>& info) {
                             // Names each test by its id instead of its index, as in
                             // Failures/UpdateFailureTest.EndsWithItsMessageAndLeavesTheFolderAsSaid/BackupFails.
                             return std::string(info.param.id);
                         });

}  // namespace
