#pragma once

// Qt's own texts (the file dialog, the standard buttons of the boxes) in the user's language.

#include <QString>

class QCoreApplication;

// Where this Qt keeps its translations.
QString QtTranslationsFolder();

// Installs Qt's translation for the user's languages from `folder`. Without one there, Qt's
// texts stay English and false is returned; nothing else changes.
bool LoadQtTranslations(QCoreApplication& app, const QString& folder);
