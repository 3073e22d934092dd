#include <gtest/gtest.h>

#include <algorithm>

#include <QComboBox>
#include <QDateTime>
#include <QDirIterator>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "DialogListing.h"
#include "ModalAnswer.h"
#include "PeWriter.h"
#include "ProgramFolder.h"
#include "TempDir.h"
#include "TestServer.h"
#include "UMain.h"
#include "WindowControls.h"
#include "build_settings.h"
#include "transfer/http_request.h"

namespace {

// Copies taken while the dialog is up, so a test can check them after the click has returned
// without touching the dialog itself.
struct TDialogSeen {
    QString title;
    QString typeBox;  // the file type box's text
    // This default and the one of nonNative differ from what the tests expect, so a dialog that
    // was not recorded fails the checks.
    QFileDialog::FileMode fileMode = QFileDialog::ExistingFile;
    bool nonNative = false;
};

class SelectionTest : public testing::Test {
  protected:
    void SetUp() override {
        server = TTestServer::StartForBuild();
        form.show();
        // A failure here ends SetUp and keeps the test body from running, so no test sends input
        // to a window that is not on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // The label's text as UTF-8, which lets the tests compare it with their Czech literals.
    std::string Text(const char* label) {
        return Control<QLabel>(form, label)->text().toStdString();
    }
    bool UpdateEnabled() { return Control<QPushButton>(form, "btnAktualizace")->isEnabled(); }

    // Types `path` into the file dialog and presses Return, as a person would.
    void AnswerDialogWith(const std::string& path) {
        // This queues the answer and returns; the dialog itself opens in a later ClickSelect.
        answers.ThenChooseFile(path, [this](QFileDialog& dialog) { RecordDialog(dialog); });
    }

    void CancelDialog() {
        answers.ThenCancelFileDialog([this](QFileDialog& dialog) { RecordDialog(dialog); });
    }

    void RecordDialog(QFileDialog& dialog) {
        dialog_.title = dialog.windowTitle();
        // The lookup goes by the object name inside Qt's own dialog, whose parts are child
        // widgets; a dialog drawn by the system would not offer them this way.
        dialog_.typeBox = dialog.findChild<QComboBox*>("fileTypeCombo")->currentText();
        dialog_.fileMode = dialog.fileMode();
        dialog_.nonNative = dialog.testOption(QFileDialog::DontUseNativeDialog);
    }

    // Needs an answer queued beforehand. The mouse click is delivered synchronously, so the whole
    // selection, dialog included, has run when it returns, and exactly one more answer must have
    // been used up. The assertion leaves this helper but not its caller.
    void ClickSelect() {
        const std::size_t before = answers.Answered();
        QTest::mouseClick(Control<QPushButton>(form, "btnVybrat"), Qt::LeftButton);
        ASSERT_EQ(answers.Answered(), before + 1) << "the file dialog was not shown";
    }

    // Dulmaron 5.3.12.1 chosen with 5.3.13.0 on the server, which enables the update; the
    // requests of the selection are forgotten.
    void SelectDulmaron() {
        PutProgram("dulmaron.exe", {5, 3, 12, 1});
        server->PutFile("/data/dulmaron5/dmr5acs.php", DocumentText({"5.3.13.0"}));
        AnswerDialogWith(dir.File("dulmaron.exe"));
        ClickSelect();
        // A fatal failure returns from this helper alone, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(UpdateEnabled());
        server->ClearRequests();
    }

    // With the trailing slash, the form in which the window reports its folder.
    std::string Folder() const { return dir.Path() + "/"; }
    void PutProgram(const std::string& name, TPeVersion version) const {
        WriteWholeFile(dir.File(name), MakePe(TPeFormat::Pe32Plus, version));
    }

    std::unique_ptr<TTestServer> server;
    TTempDir dir;
    TModalAnswers answers;
    // Constructed before SetUp starts the server. Members are destroyed in reverse order, so the
    // window goes before the answers, the folder and the server declared above it.
    TFormMain form;
    TDialogSeen dialog_;
};

TEST_F(SelectionTest, MajorVersionProgramShowsInstalledAndLatest) {
    PutProgram("dulmaron.exe", {5, 3, 12, 1});
    server->PutFile("/data/dulmaron5/dmr5acs.php", DocumentText({"5.3.13.0"}));
    AnswerDialogWith(dir.File("dulmaron.exe"));
    ClickSelect();

    EXPECT_EQ(dialog_.title.toStdString(), "Vyberte soubor dulmaron.exe ze složky programu");
    EXPECT_EQ(dialog_.typeBox.toStdString(), "Dulmaron");
    EXPECT_TRUE(dialog_.nonNative);
    // In this mode the dialog also accepts a typed name that does not exist, which the "not found"
    // case below depends on.
    EXPECT_EQ(dialog_.fileMode, QFileDialog::AnyFile);

    EXPECT_EQ(Text("lblVerze"), "Verze programu: 5. 3.12. 1 (Dulmaron 5)");
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze:  5. 3.13. 0");
    EXPECT_EQ(Text("lblStatus"), "");
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_EQ(form.Dir(), Folder());
    EXPECT_EQ(form.MajorVerze(), 5);
    EXPECT_TRUE(form.VerzeOK());
    EXPECT_EQ(server->RequestedPaths(), std::vector<std::string>{"/data/dulmaron5/dmr5acs.php"});
}

// The dialog lists the program's file under the exact name this system gives it: names differ
// by case here, and a file named in other letters is another file.
TEST_F(SelectionTest, TheDialogListsTheProgramUnderItsExactName) {
    PutProgram("DULMARON.EXE", {5, 3, 12, 1});
    WriteWholeFile(dir.File("other.txt"), "x");
    // The subfolder is listed whatever the file filter says. It gives the first wait something to
    // find; an empty list could not be told from a folder that has not been read yet.
    ASSERT_TRUE(QDir(QString::fromStdString(dir.Path())).mkdir("sub"));
    QStringList listed;
    answers.ThenCancelFileDialog([&](QFileDialog& dialog) {
        dialog.setDirectory(QString::fromStdString(dir.Path()));
        listed = ListedNames(dialog, {"sub"});
    });
    ClickSelect();
    EXPECT_EQ(listed, QStringList({"sub"}));

    // Now both spellings lie side by side, and just the lower-case one may join the subfolder in
    // the list.
    PutProgram("dulmaron.exe", {5, 3, 12, 1});
    answers.ThenCancelFileDialog([&](QFileDialog& dialog) {
        dialog.setDirectory(QString::fromStdString(dir.Path()));
        listed = ListedNames(dialog, {"dulmaron.exe", "sub"});
    });
    ClickSelect();
    EXPECT_EQ(listed, QStringList({"dulmaron.exe", "sub"}));
}

// Everything in a folder below `root`: each file's path, size and time of change.
std::string FolderState(const QString& root) {
    QStringList state;
    // Hidden entries are included because settings files and folders often start with a dot.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Milliseconds in the time help to reveal a file that was rewritten with content of the
        // same size.
        state << info.filePath() + " " + QString::number(info.size()) + " " +
                     info.lastModified().toString(Qt::ISODateWithMs);
    }
    // The iterator promises no order, so two looks at an unchanged folder are comparable only once
    // sorted.
    state.sort();
    return state.join('\n').toStdString();
}

// The dialog keeps no history, last folder or column layout among the user's settings: a
// session of choosing and one of cancelling leave the configuration folder as it was.
TEST_F(SelectionTest, AFileDialogSessionLeavesTheUserSettingsAsTheyWere) {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Stops before the snapshots could be taken of the wrong place.
    ASSERT_FALSE(config.isEmpty()) << "the test runs with a configuration folder of its own";
    ASSERT_TRUE(QDir().mkpath(config));
    const std::string before = FolderState(config);

    ASSERT_NO_FATAL_FAILURE(SelectDulmaron());
    CancelDialog();
    ClickSelect();

    EXPECT_EQ(FolderState(config), before);
    // Qt's file dialog keeps its state in this file. Had it been there before the first snapshot,
    // the comparison above would not notice it.
    EXPECT_FALSE(QFileInfo::exists(config + "/QtProject.conf"));
}

TEST_F(SelectionTest, ProgramWithoutMajorVersionsAsksTheLanguageScript) {
    // The program is picked before the file is chosen, since picking one resets the selection.
    PickProgram(form, 1);
    PutProgram("ruv.exe", {2, 0, 0, 7});
    const TProgramProfile& profile = form.Profil();
    // Major version 0 stands for a program without major versions, as MajorVerze() reports below.
    // Checking the path first makes a wrong name fail here, not later as a failed fetch.
    const std::string script = InfoPath(1, 0);
    EXPECT_EQ(script, "/data/ruv/ruva" + LanguageCode(profile) + ".php");
    server->PutFile(script, DocumentText({"2.1"}));
    AnswerDialogWith(dir.File("ruv.exe"));
    ClickSelect();

    EXPECT_EQ(Text("lblVerze"), "Verze programu: 2. 0. 0. 7");
    // A version of two parts is shown with two: "2.1" is padded to " 2. 1" and not filled up with
    // zeros.
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze:  2. 1");
    EXPECT_EQ(form.MajorVerze(), 0);
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_EQ(server->RequestedPaths(), std::vector<std::string>{script});
}

TEST_F(SelectionTest, EarlyOutcomesKeepTheFolderAndDisableTheUpdate) {
    struct TCase {
        const char* name;
        // Fills the row's own empty folder, so no program file is left over from the row before.
        std::function<void(const TTempDir&)> prepare;
        const char* verze;
        const char* status;
    };
    const TCase cases[] = {
        {"not found", [](const TTempDir&) {}, "Verze programu: nebyla detekována",
         "Soubor dulmaron.exe nebyl nalezen ve zvolené složce."},
        {"no version",
         [](const TTempDir& folder) {
             TPeOptions options;
             // Leaves an executable that carries no version at all, unlike the next row, whose
             // file is plain text.
             options.versions.clear();
             WriteWholeFile(folder.File("dulmaron.exe"), BuildPe(options).bytes);
         },
         "Verze programu: nepodařilo se zjištit", "Nepodařilo se zjištit verzi programu."},
        {"not an executable",
         [](const TTempDir& folder) { WriteWholeFile(folder.File("dulmaron.exe"), "text"); },
         "Verze programu: nepodařilo se zjištit", "Nepodařilo se zjištit verzi programu."},
        {"unsupported major",
         [](const TTempDir& folder) {
             // Major 3 is outside the supported 4 to 8. The version was read and is shown, yet
             // without a program name in brackets, and MajorVerze() stays 0.
             WriteWholeFile(folder.File("dulmaron.exe"), MakePe(TPeFormat::Pe32, {3, 10, 0, 0}));
         },
         "Verze programu: 3.10. 0. 0",
         "Neznámá verze programu: 3.10. 0. 0. Podporované major verze: 4;5;6;7;8."},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        TTempDir folder;
        row.prepare(folder);
        AnswerDialogWith(folder.File("dulmaron.exe"));
        ClickSelect();
        EXPECT_EQ(Text("lblVerze"), row.verze);
        EXPECT_EQ(Text("lblCil"), "Nejnovější verze: -");
        EXPECT_EQ(Text("lblStatus"), row.status);
        EXPECT_FALSE(UpdateEnabled());
        EXPECT_FALSE(form.VerzeOK());
        EXPECT_EQ(form.MajorVerze(), 0);
        EXPECT_EQ(form.Dir(), folder.Path() + "/");
    }
    // Covers all rows together: each outcome is settled from the folder alone, before the server
    // would be asked.
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(SelectionTest, AnyFileInTheFolderStandsForTheProgram) {
    PutProgram("dulmaron.exe", {5, 3, 12, 1});
    WriteWholeFile(dir.File("readme.txt"), "x");
    server->PutFile("/data/dulmaron5/dmr5acs.php", DocumentText({"5.3.13.0"}));
    // The chosen file merely names the folder; the version shown comes from the dulmaron.exe
    // beside it.
    AnswerDialogWith(dir.File("readme.txt"));
    ClickSelect();
    EXPECT_EQ(Text("lblVerze"), "Verze programu: 5. 3.12. 1 (Dulmaron 5)");
    EXPECT_EQ(form.Dir(), Folder());
    EXPECT_TRUE(UpdateEnabled());
}

TEST_F(SelectionTest, FailedFetchStillEnablesTheUpdate) {
    PutProgram("dulmaron.exe", {5, 3, 12, 1});
    TRoute failing;
    failing.status = 500;
    failing.reason = "Internal Server Error";
    server->SetRoute("/data/dulmaron5/dmr5acs.php", failing);
    AnswerDialogWith(dir.File("dulmaron.exe"));
    ClickSelect();
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze: nepodařilo se načíst");
    EXPECT_EQ(Text("lblStatus"), "");
    // Knowing the installed version is enough to enable the update; the latest one is for display
    // here.
    EXPECT_TRUE(UpdateEnabled());

    // The pointer is null from here on, so nothing below may use the server.
    server.reset();  // nothing listens at the server's address any more
    AnswerDialogWith(dir.File("dulmaron.exe"));
    ClickSelect();
    EXPECT_EQ(Text("lblVerze"), "Verze programu: 5. 3.12. 1 (Dulmaron 5)");
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze: nepodařilo se načíst");
    EXPECT_EQ(Text("lblStatus"), "");
    EXPECT_TRUE(UpdateEnabled());
}

TEST_F(SelectionTest, CancellingKeepsTheSelectionAndPickingAProgramResetsIt) {
    PutProgram("dulmaron.exe", {5, 3, 12, 1});
    server->PutFile("/data/dulmaron5/dmr5acs.php", DocumentText({"5.3.13.0"}));
    // Both answers are queued up front and used in order: the first click chooses the file, the
    // second cancels.
    AnswerDialogWith(dir.File("dulmaron.exe"));
    CancelDialog();
    ClickSelect();
    ClickSelect();
    EXPECT_EQ(Text("lblVerze"), "Verze programu: 5. 3.12. 1 (Dulmaron 5)");
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze:  5. 3.13. 0");
    EXPECT_EQ(form.Dir(), Folder());
    EXPECT_TRUE(UpdateEnabled());
    // The one request belongs to the first click; cancelling asks the server nothing.
    EXPECT_EQ(server->Requests().size(), 1u);

    PickProgram(form, 2);
    EXPECT_EQ(form.Dir(), "");
    EXPECT_FALSE(form.VerzeOK());
    EXPECT_EQ(form.MajorVerze(), 0);
    EXPECT_EQ(Text("lblVerze"), "Verze programu: nebyla detekována");
    EXPECT_EQ(Text("lblCil"), "Nejnovější verze: -");
    EXPECT_FALSE(UpdateEnabled());
}

TEST_F(SelectionTest, EnterPressesTheUpdateButtonUnlessAButtonHasFocus) {
    ASSERT_NO_FATAL_FAILURE(SelectDulmaron());

    // From the program list, Enter starts the update: it asks the server and then the user.
    answers.ThenPress(QMessageBox::No);
    auto* list = Control<QComboBox>(form, "cbProgram");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // Has to be fatal: the next line reads the last box, which exists only if the confirmation was
    // shown.
    ASSERT_TRUE(answers.AllAnswered());
    EXPECT_EQ(answers.Boxes().back().title, "Confirm");

    // On the selection button, Enter presses that button instead.
    CancelDialog();
    auto* select = Control<QPushButton>(form, "btnVybrat");
    select->setFocus();
    QTest::keyClick(select, Qt::Key_Return);
    EXPECT_TRUE(answers.AllAnswered()) << "the file dialog, not the confirmation";
    EXPECT_EQ(dialog_.title.toStdString(), "Vyberte soubor dulmaron.exe ze složky programu");
}

TEST_F(SelectionTest, ClicksAndProgramChangesWhileSelectingAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(SelectDulmaron());

    // Input that arrives while the selection runs reaches the window in its first event
    // processing, the status shown before the server is asked.
    auto* update = Control<QPushButton>(form, "btnAktualizace");
    auto* select = Control<QPushButton>(form, "btnVybrat");
    auto* list = Control<QComboBox>(form, "cbProgram");
    answers.Then([&, this](QWidget* modal) {
        const auto postClick = [](QWidget* target) {
            const QPointF at = QPointF(target->rect().center());
            const QPointF global = QPointF(target->mapToGlobal(target->rect().center()));
            // Posted, not sent: the event waits in the queue, which owns it from now on, until the
            // window next processes events. A QTest click would be handled right here, inside the
            // callback.
            QCoreApplication::postEvent(
                target, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                        Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(
                target, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                        Qt::NoButton, Qt::NoModifier));
        };
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        edit->setText(QString::fromStdString(dir.File("dulmaron.exe")));
        QTest::keyClick(edit, Qt::Key_Return);
        postClick(update);
        postClick(select);
        // Down would move the list from entry 0 to entry 1 and so reset the selection, which the
        // checks of index, profile and folder below would show.
        QCoreApplication::postEvent(list,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
    });
    ClickSelect();
    // Handles whatever is still queued, so that a late effect of the posted input shows before the
    // checks.
    QCoreApplication::processEvents();

    EXPECT_EQ(answers.Unexpected(), 0u) << "no second dialog and no box of the update";
    EXPECT_EQ(server->Requests().size(), 1u) << "only the selection asked the server";
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(form.Profil().nazev, "Dulmaron");
    EXPECT_EQ(form.Dir(), Folder());
    EXPECT_TRUE(UpdateEnabled());
}

TEST_F(SelectionTest, UpdateClickDeliveredWhileTheDialogIsOpenIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(SelectDulmaron());

    auto* update = Control<QPushButton>(form, "btnAktualizace");
    answers.Then([&](QWidget* modal) {
        // Calling click() emits the signal directly, past the input blocking of the modal dialog,
        // so the window itself has to ignore it. The button must be enabled for this, as
        // SelectDulmaron made sure, because click() does nothing on a disabled one.
        update->click();
        qobject_cast<QFileDialog*>(modal)->reject();
    });
    ClickSelect();
    QCoreApplication::processEvents();

    EXPECT_EQ(answers.Unexpected(), 0u) << "no box of an update";
    EXPECT_TRUE(server->Requests().empty()) << "no update ran inside the dialog";
    // The rejected dialog leaves the earlier selection in force, and with it the enabled button.
    EXPECT_TRUE(UpdateEnabled());
}

// The window asks the server through the library it is handed, with that library's settings:
// CA files that did not sign the server make the selection's fetch fail, where the window
// made without one (the build's settings) reads the latest version.
TEST(SelectionLibraryTest, TheWindowAsksThroughTheLibraryItIsGiven) {
    const std::unique_ptr<TTestServer> server = TTestServer::StartForBuild();
    TTempDir dir;
    WriteWholeFile(dir.File("dulmaron.exe"), MakePe(TPeFormat::Pe32Plus, {5, 3, 12, 1}));
    server->PutFile("/data/dulmaron5/dmr5acs.php", DocumentText({"5.3.13.0"}));
    TUpdateSettings foreignTrust = BuildSettings();
    foreignTrust.caFile = server->UnknownCaFile();
    THttpLibrary http(foreignTrust);
    struct TCase {
        const char* name;
        THttpLibrary* http;
        std::string latest;
    };
    const std::vector<TCase> cases = {
        {"handed a library", &http, "Nejnovější verze: nepodařilo se načíst"},
        {"a library of its own", nullptr, "Nejnovější verze:  5. 3.13. 0"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        TModalAnswers answers;
        std::unique_ptr<TFormMain> form =
            row.http ? std::make_unique<TFormMain>(*row.http) : std::make_unique<TFormMain>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        answers.ThenChooseFile(dir.File("dulmaron.exe"));
        QTest::mouseClick(Control<QPushButton>(*form, "btnVybrat"), Qt::LeftButton);

        EXPECT_EQ(Control<QLabel>(*form, "lblCil")->text().toStdString(), row.latest);
        EXPECT_EQ(server->RequestedPaths().size(), row.http ? 0u : 1u)
            << "a refused certificate carries no request";
        server->ClearRequests();
    }
}

}  // namespace
