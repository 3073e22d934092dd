#include "dialog_settings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

#ifdef _WIN32
namespace {

std::wstring ScratchKeyName() {
    return L"Software\\Aktualizace-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

// Qt writes those settings to the registry whatever QSettings' paths say. While this lives,
// the user's registry branch of this process is a volatile key of its own, under which no
// lasting key can be made, so Qt's write fails; the key goes again with this.
TDialogSettingsUnwritten::TDialogSettingsUnwritten() {
    HKEY scratch = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ScratchKeyName().c_str(), 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &scratch,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    if (RegOverridePredefKey(HKEY_CURRENT_USER, scratch) != ERROR_SUCCESS) {
        RegCloseKey(scratch);
        RegDeleteKeyW(HKEY_CURRENT_USER, ScratchKeyName().c_str());
        return;
    }
    scratch_ = scratch;
}

TDialogSettingsUnwritten::~TDialogSettingsUnwritten() {
    if (scratch_ == nullptr) {
        return;
    }
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(static_cast<HKEY>(scratch_), nullptr);
    RegCloseKey(static_cast<HKEY>(scratch_));
    RegDeleteKeyW(HKEY_CURRENT_USER, ScratchKeyName().c_str());
}
#else
// The settings file's folder is put below the program's own file, where no folder can ever be
// made, so nothing is read from or written to it.
TDialogSettingsUnwritten::TDialogSettingsUnwritten() {
    const QString nowhere = QCoreApplication::applicationFilePath() + QStringLiteral("/settings");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, nowhere);
        QSettings::setPath(format, QSettings::SystemScope, nowhere);
    }
}

TDialogSettingsUnwritten::~TDialogSettingsUnwritten() = default;
#endif
