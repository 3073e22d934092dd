// The user's locale name on systems other than Windows: LC_ALL, then LC_MESSAGES, then LANG, as
// the C library picks the messages locale. QLocale::system() would also follow LANGUAGE, a list
// of translations to try rather than the user's locale. QLocale names locales in English
// without needing generated glibc locales.
#include <QByteArray>
#include <QLocale>
#include <QString>

#include "UProfiles.h"

namespace {

QByteArray MessagesLocaleSetting() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(variable);
        if (!value.isEmpty()) {
            return value;
        }
    }
    return {};
}

}  // namespace

std::string UserLocaleName() {
    const QByteArray setting = MessagesLocaleSetting();
    if (setting.isEmpty()) {
        return "C";
    }
    // QLocale reads "cs_CZ.UTF-8" and "cs_CZ@euro" as cs_CZ; "C", "POSIX" and unknown names
    // give the C locale.
    const QLocale locale(QString::fromLatin1(setting));
    if (locale.language() == QLocale::C) {
        return "C";
    }
    const QString name = QLocale::languageToString(locale.language()) + " (" +
                         QLocale::territoryToString(locale.territory()) + ")";
    return name.toStdString();
}
