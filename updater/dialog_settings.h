#pragma once

// Keeps the file dialog's settings from being written. Qt's non-native QFileDialog saves its
// history, last folder and column layout as "QtProject" among the user's settings
// (~/.config/QtProject.conf, HKCU\Software\QtProject on Windows) when it is destroyed, and
// on Windows reading them as it is made already creates their key; the program writes nowhere
// but the program folder: make and destroy every file dialog while one of these lives.
class TDialogSettingsUnwritten {
  public:
    TDialogSettingsUnwritten();
    ~TDialogSettingsUnwritten();
    TDialogSettingsUnwritten(const TDialogSettingsUnwritten&) = delete;
    TDialogSettingsUnwritten& operator=(const TDialogSettingsUnwritten&) = delete;

  private:
#ifdef _WIN32
    void* scratch_ = nullptr;  // HKEY
#endif
};
