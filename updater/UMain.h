#pragma once

// The updater's one window: a thin shell that shows what the core's procedures report as
// labels, boxes and the progress bar, and asks the user on their behalf.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "UProfiles.h"
#include "pe/file_version.h"
#include "system/process_list.h"
#include "update/procedures.h"
#include "update/update_info.h"

class THttpLibrary;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

class TFormMain : public QWidget, private TUpdaterView {
    Q_OBJECT

  public:
    // With a library of its own, made from the build's settings (a test's window, say).
    explicit TFormMain(QWidget* parent = nullptr);
    // Asks the server through `http`, which outlives the window: the program's main holds it.
    explicit TFormMain(THttpLibrary& http, QWidget* parent = nullptr);
    ~TFormMain() override;

    void FormShow();
    void cbProgramChange();
    void btnVybratClick();
    void btnAktualizaceClick();

    void SetStatus(const std::string& text) override;
    void UpdateButtons() override;
    void ShowMsg(TMsgKind kind, const std::string& text) override;
    bool Confirm(const std::string& text) override;
    bool ConfirmMeanwhile(const std::string& text, const std::function<void()>& meanwhile) override;

    // The window's single download of one file (DownloadToFile with the bar), kept for the
    // tests; the update itself fetches its files side by side through the staged update's
    // DownloadAll and never calls this.
    bool DownloadFile(const std::string& url, const std::string& destPath);
    void HandleReceiveData(std::int64_t contentLength, std::int64_t readCount);

    const std::string& Dir() const { return FState.FDir; }
    const TProgramProfile& Profil() const { return FState.FProfil; }
    bool VerzeOK() const { return FState.FVerzeOK; }
    int MajorVerze() const { return FState.FMajorVerze; }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    class TBusyScope;

    TFormMain(std::unique_ptr<THttpLibrary> ownHttp, THttpLibrary* http, QWidget* parent);

    void CreateControls();
    void OnProgramActivated();
    void RestoreProgramSelection();

    // What the core's procedures show and ask through the window.
    void SetCaption(const std::string& text) override;
    void SetHint(const std::string& text) override;
    void SetInstalledVersionLine(const std::string& text) override;
    void SetLatestVersionLine(const std::string& text) override;
    void ShowProgress(bool visible) override;
    void SetProgressPosition(int position) override;
    void ProcessPendingEvents() override;
    std::optional<std::string> ChooseFile(const std::string& title, const std::string& filterName,
                                          const std::string& pattern) override;

    QComboBox* cbProgram = nullptr;
    QPushButton* btnVybrat = nullptr;
    QLabel* lblVerze = nullptr;
    QLabel* lblCil = nullptr;
    QLabel* lblWarn = nullptr;
    QPushButton* btnAktualizace = nullptr;
    QProgressBar* pbProgress = nullptr;
    QLabel* lblStatus = nullptr;

    std::unique_ptr<THttpLibrary> FOwnHttp;  // null when the window was given one
    THttpLibrary& FHttp;

    // FProfil, FDir, FVerzeOK and FMajorVerze of the chosen program.
    TUpdaterState FState;

    bool FShown = false;
    // A selection or an update is running; clicks, program changes and closing wait for it.
    bool FBusy = false;
    bool FCloseRequested = false;
    bool FEndApplication = false;
    int FProfilIndex = -1;
};
