#include "program_dialog.h"

#include <QDir>
#include <QFileDialog>

#include "dialog_settings.h"

std::unique_ptr<QFileDialog> MakeProgramDialog(QWidget* parent, const QString& title,
                                               const QString& programName, const QString& pattern) {
    // Qt reads the dialog's settings as it makes its widgets (on Windows that alone makes their
    // registry key).
    auto dialog = [&] {
        const TDialogSettingsUnwritten unwritten;
        auto made = std::make_unique<QFileDialog>(parent, title);
        made->setOption(QFileDialog::DontUseNativeDialog);
        return made;
    }();
    // A typed name of a missing file is accepted: only its folder counts.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // The type box shows the program's name alone; the pattern still filters.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilter(programName + " (" + pattern + ")");
#ifndef Q_OS_WIN
    // Windows' names ignore case, and so does its filter; elsewhere only the exact name is the
    // program.
    dialog->setFilter(dialog->filter() | QDir::CaseSensitive);
#endif
    return dialog;
}
