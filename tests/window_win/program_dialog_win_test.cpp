// The program dialog as the app makes it, on the Windows Qt: Windows' names ignore letter
// case, and so does the dialog's list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QListView>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>

#include "dialog_settings.h"
#include "program_dialog.h"

namespace {

bool WaitFor(const std::function<bool()>& condition, int milliseconds) {
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// The names the dialog's own list shows as choosable once its folder has been read, `expected`
// among them.
QStringList ListedNames(QFileDialog& dialog, const QStringList& expected) {
    auto* list = dialog.findChild<QListView*>("listView");
    if (list == nullptr) {
        return {"(no list)"};
    }
    const auto names = [list] {
        QStringList shown;
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            const QModelIndex index = list->model()->index(row, 0, root);
            if (list->model()->flags(index).testFlag(Qt::ItemIsEnabled)) {
                shown << index.data().toString();
            }
        }
        shown.sort();
        return shown;
    };
    const auto listsExpected = [&] {
        const QStringList shown = names();
        return std::all_of(expected.begin(), expected.end(),
                           [&shown](const QString& name) { return shown.contains(name); });
    };
    if (WaitFor(listsExpected, 10000)) {
        // Whatever else the folder's reading would add has arrived by now.
        WaitFor([] { return false; }, 200);
    }
    return names();
}

void WriteFile(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("MZ");
}

// The profile's file is "dulmaron.exe"; a folder holds it under one spelling of its name,
// beside files whose names only look like it.
TEST(ProgramDialog, ListsTheProgramInAnyLetterCaseAndNothingElse) {
    for (const QString name : {"DULMARON.EXE", "Dulmaron.Exe", "dulmaron.exe"}) {
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString& file : {name, QString("DULMARON.EXE.bak"), QString("xdulmaron.exe"),
                                    QString("dulmaron.dll")}) {
            ASSERT_NO_FATAL_FAILURE(WriteFile(dir.filePath(file)));
        }
        ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));

        std::unique_ptr<QFileDialog> dialog = MakeProgramDialog(
            nullptr, "Vyberte soubor programu Dulmaron", "Dulmaron", "dulmaron.exe");
        dialog->setDirectory(dir.path());
        dialog->show();
        const QString listed = ListedNames(*dialog, {name, "sub"}).join(" | ");
        // As the app does: Qt writes the dialog's settings as it is destroyed.
        {
            const TDialogSettingsUnwritten unwritten;
            dialog.reset();
        }
        EXPECT_EQ(listed.toStdString(), (name + " | sub").toStdString());
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
