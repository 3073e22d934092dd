// The program dialog as the app makes it, on the Windows Qt: Windows' names ignore letter
// case, and so does the dialog's list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include <memory>

#include "DialogListing.h"
#include "dialog_settings.h"
#include "program_dialog.h"

namespace {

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
