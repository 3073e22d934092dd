// The user's locale name on systems other than Windows. QLocale follows LC_ALL, LC_MESSAGES and
// LANG and names locales in English without needing generated glibc locales.
#include <QLocale>

#include "UProfiles.h"

std::string UserLocaleName() {
    const QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) {
        return "C";
    }
    const QString name = QLocale::languageToString(locale.language()) + " (" +
                         QLocale::territoryToString(locale.territory()) + ")";
    return name.toStdString();
}
