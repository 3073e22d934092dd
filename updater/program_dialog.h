#pragma once

// The file dialog the user picks a program's file in.

#include <QString>

#include <memory>

class QFileDialog;
class QWidget;

// The system's own dialog on Windows, opening in the Program Files folder; Qt's own elsewhere.
// Made while its settings cannot be read into a key of the user's: any file name may be typed,
// the type box names the program alone and `pattern` filters the list, in letter case as the
// system's names take it (ignored on Windows, exact elsewhere). Destroy it while a
// TDialogSettingsUnwritten lives, and let none live as it is made: that one makes its own, and
// they do not nest.
std::unique_ptr<QFileDialog> MakeProgramDialog(QWidget* parent, const QString& title,
                                               const QString& programName, const QString& pattern);
