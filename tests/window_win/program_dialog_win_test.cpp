// The program dialog as the app makes it, on the Windows Qt: the system's own dialog, read from
// its windows as a user sees them. Windows' names ignore letter case, and so does its list.

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog_settings.h"
#include "program_dialog.h"

namespace {

const QString kTitle = QStringLiteral("Vyberte soubor programu Dulmaron");

void WriteFile(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("MZ");
}

QString WindowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return QString::fromWCharArray(text);
}

QString ClassName(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return QString::fromWCharArray(name);
}

// The visible system dialog of this process with the given title.
HWND FindSystemDialog(const QString& title) {
    struct TSearch {
        QString title;
        HWND found = nullptr;
    } search{title};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<TSearch*>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
                ClassName(window) == "#32770" && WindowText(window) == search.title) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> ChildrenOfClass(HWND parent, const QString& className) {
    struct TSearch {
        QString className;
        std::vector<HWND> found;
    } search{className, {}};
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<TSearch*>(data);
            if (ClassName(window) == search.className) {
                search.found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// What each of the dialog's combo boxes shows chosen.
QStringList ChosenComboTexts(HWND dialog) {
    QStringList texts;
    for (HWND combo : ChildrenOfClass(dialog, "ComboBox")) {
        const LRESULT chosen = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        if (chosen == CB_ERR) {
            continue;
        }
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, chosen, 0);
        std::wstring text(static_cast<std::size_t>(std::max<LRESULT>(length, 0)) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, chosen, reinterpret_cast<LPARAM>(text.data()));
        texts << QString::fromWCharArray(text.c_str());
    }
    return texts;
}

// The names the dialog's file list shows, sorted.
QStringList ListedNames(HWND dialog) {
    QStringList names;
    for (HWND list : ChildrenOfClass(dialog, "SysListView32")) {
        const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int item = 0; item < count; ++item) {
            wchar_t text[512] = {};
            LVITEMW row = {};
            row.iSubItem = 0;
            row.pszText = text;
            row.cchTextMax = 512;
            SendMessageW(list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&row));
            names << QString::fromWCharArray(text);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct TSeenDialog {
    bool found = false;
    bool qtWidgets = true;
    QStringList typeBox;
    QStringList listed;
};

// Shows the dialog as the app does and reads the system's window while it is open: once it
// lists `expected` (or after a while), it is cancelled with the dialog's own Cancel.
TSeenDialog ShowAndRead(QFileDialog& dialog, const QStringList& expected) {
    TSeenDialog seen;
    QDeadlineTimer deadline(20000);
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const HWND window = FindSystemDialog(kTitle);
        if (window != nullptr) {
            seen.found = true;
            seen.qtWidgets = dialog.findChild<QLineEdit*>() != nullptr;
            seen.typeBox = ChosenComboTexts(window);
            seen.listed = ListedNames(window);
            const bool all =
                std::all_of(expected.begin(), expected.end(), [&](const QString& name) {
                    return seen.listed.contains(name, Qt::CaseInsensitive);
                });
            if (!all && !deadline.hasExpired()) {
                return;
            }
            poll.stop();
            PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        } else if (deadline.hasExpired()) {
            poll.stop();
            dialog.reject();
        }
    });
    poll.start();
    dialog.exec();
    return seen;
}

std::unique_ptr<QFileDialog> ProgramDialog() {
    return MakeProgramDialog(nullptr, kTitle, "Dulmaron", "dulmaron.exe");
}

// As the app does: Qt writes the dialog's settings as it is destroyed.
void Destroy(std::unique_ptr<QFileDialog>& dialog) {
    const TDialogSettingsUnwritten unwritten;
    dialog.reset();
}

// The sub-folders of `folder`, which the dialog lists there besides the program's file.
QStringList SubFolders(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramDialog, IsTheSystemsOwnOpeningInProgramFiles) {
    std::unique_ptr<QFileDialog> dialog = ProgramDialog();
    const QString programFiles = qEnvironmentVariable("ProgramW6432");
    ASSERT_FALSE(programFiles.isEmpty());
    const QStringList folders = SubFolders(programFiles);
    ASSERT_FALSE(folders.isEmpty());

    const TSeenDialog seen = ShowAndRead(*dialog, folders);
    Destroy(dialog);

    ASSERT_TRUE(seen.found) << "no system dialog titled " << kTitle.toStdString();
    EXPECT_FALSE(seen.qtWidgets);
    // The type box names the program alone, without its pattern.
    EXPECT_TRUE(seen.typeBox.contains("Dulmaron")) << seen.typeBox.join(" | ").toStdString();
    for (const QString& shown : seen.typeBox) {
        EXPECT_FALSE(shown.contains("dulmaron.exe", Qt::CaseInsensitive)) << shown.toStdString();
    }
    EXPECT_EQ(seen.listed.join(" | ").toStdString(), folders.join(" | ").toStdString());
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

        std::unique_ptr<QFileDialog> dialog = ProgramDialog();
        dialog->setDirectory(dir.path());
        const TSeenDialog seen = ShowAndRead(*dialog, {name, "sub"});
        Destroy(dialog);

        ASSERT_TRUE(seen.found);
        // The shell may leave a known extension out of the names it shows.
        QStringList listed;
        for (const QString& shown : seen.listed) {
            listed << (shown.compare("dulmaron", Qt::CaseInsensitive) == 0 ? shown + ".exe"
                                                                           : shown);
        }
        EXPECT_EQ(listed.join(" | ").toLower().toStdString(), "dulmaron.exe | sub");
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
