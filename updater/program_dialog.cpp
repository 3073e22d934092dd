#include "program_dialog.h"

#include <QDir>
#include <QFileDialog>

#ifdef Q_OS_WIN
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

#include "dialog_settings.h"

namespace {

#ifdef Q_OS_WIN
// Where the programs are installed: "C:\Program Files" for this 64-bit build, wherever the
// system keeps it.
QString ProgramFilesFolder() {
    PWSTR path = nullptr;
    QString folder;
    if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path) == S_OK) {
        folder = QString::fromWCharArray(path);
    }
    CoTaskMemFree(path);
    return folder;
}
#endif

}  // namespace

std::unique_ptr<QFileDialog> MakeProgramDialog(QWidget* parent, const QString& title,
                                               const QString& programName, const QString& pattern) {
    // Qt reads the dialog's settings as it makes its widgets (on Windows that alone makes their
    // registry key).
    auto dialog = [&] {
        const TDialogSettingsUnwritten unwritten;
        auto made = std::make_unique<QFileDialog>(parent, title);
#ifndef Q_OS_WIN
        // Qt's own widgets, which a test can answer; a desktop's portal dialog has none.
        made->setOption(QFileDialog::DontUseNativeDialog);
#endif
        return made;
    }();
    // A typed name of a missing file is accepted: only its folder counts.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // The type box shows the program's name alone; the pattern still filters.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilter(programName + " (" + pattern + ")");
#ifdef Q_OS_WIN
    // The system's own dialog, as every Windows program shows it, opens where programs live.
    if (const QString programs = ProgramFilesFolder(); !programs.isEmpty()) {
        dialog->setDirectory(programs);
    }
#else
    // Windows' names ignore case, and so does its filter; elsewhere only the exact name is the
    // program.
    dialog->setFilter(dialog->filter() | QDir::CaseSensitive);
#endif
    return dialog;
}
