#pragma once

// The updater's one window. It turns the results of the non-window units into labels, boxes
// and the progress bar; network, XML, file and process work live in files of their own.

#include <QWidget>

#include <cstdint>
#include <string>

#include "UProfiles.h"
#include "file_version.h"
#include "process_list.h"
#include "update_info.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

enum class TMsgKind { Warning, Error, Information };

class TFormMain : public QWidget {
    Q_OBJECT

  public:
    explicit TFormMain(QWidget* parent = nullptr);

    void FormShow();
    void cbProgramChange();
    void btnVybratClick();
    void btnAktualizaceClick();

    void SetStatus(const std::string& text);
    void UpdateButtons();
    void ShowMsg(TMsgKind kind, const std::string& text);
    bool Confirm(const std::string& text);

    bool DownloadFile(const std::string& url, const std::string& destPath);
    void HandleReceiveData(std::int64_t contentLength, std::int64_t readCount);

    const std::string& Dir() const { return FDir; }
    const TProgramProfile& Profil() const { return FProfil; }
    bool VerzeOK() const { return FVerzeOK; }
    int MajorVerze() const { return FMajorVerze; }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    class TBusyScope;

    void CreateControls();
    void OnProgramActivated();
    void RestoreProgramSelection();
    void EndSelectionEarly(const std::string& verze, const std::string& status);
    std::string ChooseProgramFile();
    std::string ConfirmationText(const TNovaverze& info, const std::string& current,
                                 const std::string& latest) const;
    bool DownloadNewBuild(const std::string& tmpPath);
    bool DownloadExtraFiles(const std::string& soubory);

    QComboBox* cbProgram = nullptr;
    QPushButton* btnVybrat = nullptr;
    QLabel* lblVerze = nullptr;
    QLabel* lblCil = nullptr;
    QLabel* lblWarn = nullptr;
    QPushButton* btnAktualizace = nullptr;
    QProgressBar* pbProgress = nullptr;
    QLabel* lblStatus = nullptr;

    std::string FDir;
    TProgramProfile FProfil;
    bool FVerzeOK = false;
    int FMajorVerze = 0;

    bool FShown = false;
    // A selection or an update is running; clicks, program changes and closing wait for it.
    bool FBusy = false;
    bool FCloseRequested = false;
    bool FEndApplication = false;
    int FProfilIndex = -1;
};
