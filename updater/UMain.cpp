#include "UMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "download.h"
#include "file_ops.h"
#include "launcher.h"

namespace {

QString ToQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Characters, not bytes, of a UTF-8 text.
std::size_t CharacterCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Names from the server may use either separator; the local file system has its own.
std::string LocalRelativePath(std::string name) {
#ifndef _WIN32
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
#endif
    return name;
}

QFont WindowFont() {
    // The programs' own look where the font exists; elsewhere the platform's UI font, 9 pt.
    QFont font = QApplication::font();
    if (QFontDatabase::families().contains(QStringLiteral("Segoe UI"))) {
        font = QFont(QStringLiteral("Segoe UI"));
    }
    font.setPointSize(9);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// Marks the window busy for the life of one operation. A close requested meanwhile, or the
// end of the application after an update, is carried out once the operation has ended.
class TFormMain::TBusyScope {
  public:
    explicit TBusyScope(TFormMain& form) : form_(form) { form_.FBusy = true; }
    ~TBusyScope() {
        form_.FBusy = false;
        const bool close = form_.FCloseRequested || form_.FEndApplication;
        form_.FCloseRequested = false;
        if (close) {
            form_.close();
        }
        if (form_.FEndApplication) {
            form_.FEndApplication = false;
            QCoreApplication::quit();
        }
    }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

  private:
    TFormMain& form_;
};

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Aktualizace"));
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(WindowFont());
    resize(430, 270);
    CreateControls();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->virtualGeometry().center());
        move(frame.topLeft());
    }
}

void TFormMain::CreateControls() {
    cbProgram = new QComboBox(this);
    cbProgram->setObjectName(QStringLiteral("cbProgram"));
    cbProgram->setEditable(false);
    cbProgram->setGeometry(10, 10, 240, 23);

    btnVybrat = new QPushButton(QStringLiteral("Vybrat soubor programu..."), this);
    btnVybrat->setObjectName(QStringLiteral("btnVybrat"));
    btnVybrat->setGeometry(260, 10, 150, 28);
    btnVybrat->setAutoDefault(false);

    lblVerze = MakeLabel(this, "lblVerze", QRect(10, 50, 400, 15));
    lblVerze->setText(QStringLiteral("Verze programu: nebyla detekována"));
    lblCil = MakeLabel(this, "lblCil", QRect(10, 72, 400, 15));
    lblWarn = MakeLabel(this, "lblWarn", QRect(10, 94, 400, 55));
    lblWarn->setWordWrap(true);

    btnAktualizace = new QPushButton(QStringLiteral("Aktualizovat"), this);
    btnAktualizace->setObjectName(QStringLiteral("btnAktualizace"));
    btnAktualizace->setGeometry(10, 160, 260, 28);
    btnAktualizace->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    btnAktualizace->setDefault(true);
    btnAktualizace->setEnabled(false);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(10, 200, 400, 17);
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    pbProgress->setTextVisible(false);
    pbProgress->setFocusPolicy(Qt::NoFocus);
    pbProgress->hide();

    lblStatus = MakeLabel(this, "lblStatus", QRect(10, 230, 400, 15));

    setTabOrder(cbProgram, btnVybrat);
    setTabOrder(btnVybrat, btnAktualizace);
    setTabOrder(btnAktualizace, pbProgress);

    connect(cbProgram, &QComboBox::activated, this, [this] { OnProgramActivated(); });
    connect(btnVybrat, &QPushButton::clicked, this, [this] { btnVybratClick(); });
    connect(btnAktualizace, &QPushButton::clicked, this, [this] { btnAktualizaceClick(); });
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TFormMain::closeEvent(QCloseEvent* event) {
    // Closing in the middle of an update could leave the program folder half written.
    if (FBusy) {
        FCloseRequested = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TFormMain::keyPressEvent(QKeyEvent* event) {
    // Enter presses the window's default button, as a dialog would, unless a button has focus.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
            focused->click();
        } else if (btnAktualizace->isEnabled()) {
            btnAktualizace->click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFormMain::FormShow() {
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        cbProgram->addItem(ToQ(profile.nazev));
    }
    if (cbProgram->currentIndex() < 0) {
        const QSignalBlocker blocker(cbProgram);
        cbProgram->setCurrentIndex(0);
    }
    cbProgramChange();
}

void TFormMain::OnProgramActivated() {
    if (FBusy) {
        RestoreProgramSelection();
        return;
    }
    cbProgramChange();
}

void TFormMain::RestoreProgramSelection() {
    const QSignalBlocker blocker(cbProgram);
    cbProgram->setCurrentIndex(FProfilIndex);
}

void TFormMain::cbProgramChange() {
    const int index = cbProgram->currentIndex();
    if (index < 0 || index >= ProfileCount()) {
        FVerzeOK = false;
        UpdateButtons();
        return;
    }
    GetProfile(index, FProfil);
    FProfilIndex = index;
    FDir.clear();
    FMajorVerze = 0;
    FVerzeOK = false;
    setWindowTitle(ToQ("Aktualizace - " + FProfil.nazev));
    lblWarn->setText(ToQ("Vždy nejprve ukončete všechny instance programu " + FProfil.nazev +
                         ". Aktualizace stáhne nový soubor " + FProfil.tmpExe + " a spustí ho."));
    lblVerze->setText(QStringLiteral("Verze programu: nebyla detekována"));
    lblCil->setText(QStringLiteral("Nejnovější verze: -"));
    SetStatus("Vyberte soubor " + FProfil.exe + " ze složky programu.");
    UpdateButtons();
}

void TFormMain::SetStatus(const std::string& text) {
    lblStatus->setText(ToQ(text));
    QCoreApplication::processEvents();
}

void TFormMain::UpdateButtons() {
    btnAktualizace->setEnabled(FVerzeOK);
}

void TFormMain::ShowMsg(TMsgKind kind, const std::string& text) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title = QStringLiteral("Information");
    if (kind == TMsgKind::Warning) {
        icon = QMessageBox::Warning;
        title = QStringLiteral("Warning");
    } else if (kind == TMsgKind::Error) {
        icon = QMessageBox::Critical;
        title = QStringLiteral("Error");
    }
    QMessageBox box(icon, title, ToQ(text), QMessageBox::Ok, this);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

bool TFormMain::Confirm(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Confirm"), ToQ(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::string TFormMain::ChooseProgramFile() {
    QFileDialog dialog(this, ToQ("Vyberte soubor " + FProfil.exe + " ze složky programu"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // A typed name of a missing file is accepted: only its folder counts.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(ToQ(FProfil.nazev + " (" + FProfil.exe + ")"));
    dialog.setFilter(dialog.filter() | QDir::CaseSensitive);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return "";
    }
    const QFileInfo chosen(dialog.selectedFiles().constFirst());
    return QDir::toNativeSeparators(chosen.absolutePath() + QLatin1Char('/')).toStdString();
}

void TFormMain::EndSelectionEarly(const std::string& verze, const std::string& status) {
    FMajorVerze = 0;
    FVerzeOK = false;
    lblVerze->setText(ToQ(verze));
    lblCil->setText(QStringLiteral("Nejnovější verze: -"));
    SetStatus(status);
    UpdateButtons();
}

void TFormMain::btnVybratClick() {
    const int index = cbProgram->currentIndex();
    if (FBusy || index < 0 || index >= ProfileCount()) {
        return;
    }
    const std::string folder = ChooseProgramFile();
    if (folder.empty()) {
        return;
    }
    const TBusyScope busy(*this);
    FDir = folder;
    const std::string exePath = FDir + FProfil.exe;
    if (!FileExists(exePath)) {
        EndSelectionEarly("Verze programu: nebyla detekována",
                          "Soubor " + FProfil.exe + " nebyl nalezen ve zvolené složce.");
        return;
    }
    const std::string ver = GetFileVersionText(exePath);
    if (ver.empty()) {
        EndSelectionEarly("Verze programu: nepodařilo se zjištit",
                          "Nepodařilo se zjištit verzi programu.");
        return;
    }
    if (!FProfil.majorMode) {
        FMajorVerze = 0;
        lblVerze->setText(ToQ("Verze programu: " + ver));
    } else {
        const std::size_t dot = ver.find('.');
        if (dot == std::string::npos) {
            EndSelectionEarly("Verze programu: " + ver, "Neplatný formát verze programu.");
            return;
        }
        FMajorVerze = ReadInteger(ver.substr(0, dot));
        if (!IsMajorAllowed(FProfil, FMajorVerze)) {
            EndSelectionEarly("Verze programu: " + ver,
                              "Neznámá verze programu: " + ver +
                                  ". Podporované major verze: " + FProfil.povoleniMajory + ".");
            return;
        }
        lblVerze->setText(ToQ("Verze programu: " + ver + " (" + FProfil.nazev + " " +
                              std::to_string(FMajorVerze) + ")"));
    }

    FVerzeOK = true;
    SetStatus("Kontaktuji aktualizační server...");
    TNovaverze info;
    FetchUpdateInfo(FProfil, FMajorVerze, info);
    lblCil->setText(info.stav.empty() ? ToQ("Nejnovější verze: " + NormalizeVersion(info.verze))
                                      : QStringLiteral("Nejnovější verze: nepodařilo se načíst"));
    SetStatus("");
    UpdateButtons();
}

void TFormMain::btnAktualizaceClick() {
    if (FBusy || !FVerzeOK) {
        return;
    }
    const TBusyScope busy(*this);
    const std::string exePath = FDir + FProfil.exe;
    const std::string tmpPath = FDir + FProfil.tmpExe;
    const std::string bakPath = FDir + FProfil.bak;

    if (IsProgramRunning(FProfil)) {
        ShowMsg(TMsgKind::Warning, "Nalezeny spuštěné instance programu " + FProfil.nazev +
                                       ". Pro dokončení aktualizace je prosím ukončete a akci "
                                       "spusťte znovu.");
        return;
    }

    SetStatus("Kontaktuji aktualizační server...");
    TNovaverze info;
    FetchUpdateInfo(FProfil, FMajorVerze, info);
    if (!info.stav.empty()) {
        ShowMsg(TMsgKind::Error, "Nepodařilo se kontaktovat aktualizační server: " + info.stav);
        SetStatus("");
        return;
    }

    const std::string current = NormalizeVersion(GetFileVersionText(exePath));
    const std::string latest = NormalizeVersion(info.verze);
    if (current.empty() || latest.empty()) {
        ShowMsg(TMsgKind::Error, "Nepodařilo se určit verzi programu.");
        return;
    }
    // Any difference counts as a new version: the server may well offer a lower one.
    if (current == latest) {
        ShowMsg(TMsgKind::Information,
                "Používáte nejnovější verzi programu " + FProfil.nazev + ".");
        SetStatus("");
        return;
    }
    if (!Confirm(ConfirmationText(info, current, latest))) {
        SetStatus("");
        return;
    }

    DeleteFileAt(tmpPath);
    DeleteFileAt(bakPath);
    SetStatus("Zálohuji program...");
    if (FileExists(exePath) && !CopyFileReplacing(exePath, bakPath)) {
        ShowMsg(TMsgKind::Error, "Nepodařilo se vytvořit zálohu programu (" + FProfil.bak + ").");
        return;
    }

    SetStatus("Stahuji novou verzi programu...");
    pbProgress->setValue(0);
    pbProgress->show();
    if (!DownloadNewBuild(tmpPath)) {
        ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.");
        pbProgress->hide();
        return;
    }
    if (!DownloadExtraFiles(info.soubory)) {
        pbProgress->hide();
        return;
    }
    pbProgress->hide();

    SetStatus("Spušťuji novou verzi...");
    if (StartProgram(tmpPath, FDir)) {
        ShowMsg(TMsgKind::Information,
                "Aktualizace dokončena. Nová verze programu " + FProfil.nazev + " byla spuštěna.");
    } else {
        ShowMsg(TMsgKind::Warning, "Aktualizace dokončena, ale novou verzi programu " +
                                       FProfil.nazev + " se nepodařilo spustit (" + FProfil.tmpExe +
                                       ").");
    }
    FEndApplication = true;
}

std::string TFormMain::ConfirmationText(const TNovaverze& info, const std::string& current,
                                        const std::string& latest) const {
    const char* importance = "Nízká";
    if (info.dulezitost == 1) {
        importance = "Vysoká";
    } else if (info.dulezitost == 2) {
        importance = "Střední";
    }
    return "Byla nalezena nová verze programu " + FProfil.nazev + ".\r\n" + "Popis: " + info.popis +
           "\r\n" + "Důležitost: " + importance + "\r\n" + "Aktuální verze: " + current + "  ->  " +
           latest + "\r\n" + "Chcete provést aktualizaci?";
}

bool TFormMain::DownloadNewBuild(const std::string& tmpPath) {
    if (!DownloadFile(ExeUrl(FProfil, FMajorVerze), tmpPath)) {
        return false;
    }
    // An error page served with a success status must never be started with raised rights.
    if (!IsWindowsExecutable(tmpPath)) {
        DeleteFileAt(tmpPath);
        return false;
    }
    return true;
}

bool TFormMain::DownloadExtraFiles(const std::string& soubory) {
    // A list of one or two characters is ignored altogether.
    if (CharacterCount(soubory) <= 2) {
        return true;
    }
    for (const std::string& name : SplitDelimitedList(soubory, ';')) {
        QCoreApplication::processEvents();
        if (!IsSafeRelativeName(name)) {
            ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
        const std::string path = FDir + LocalRelativePath(name);
        const std::string oldPath = path + ".old";
        if (FileExists(oldPath)) {
            DeleteFileAt(oldPath);
        }
        // Without its ".old" copy a failed download would leave the file nowhere.
        if (FileExists(path) && !CopyFileReplacing(path, oldPath)) {
            ShowMsg(TMsgKind::Error, "Nepodařilo se vytvořit zálohu souboru (" + name + ".old).");
            return false;
        }
        pbProgress->setValue(0);
        if (!DownloadFile(FileUrl(FProfil, FMajorVerze, name), path)) {
            ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
    }
    return true;
}

bool TFormMain::DownloadFile(const std::string& url, const std::string& destPath) {
    return DownloadToFile(url, destPath,
                          [this](std::int64_t contentLength, std::int64_t readCount) {
                              HandleReceiveData(contentLength, readCount);
                          });
}

void TFormMain::HandleReceiveData(std::int64_t contentLength, std::int64_t readCount) {
    if (contentLength > 0) {
        const int position = ProgressPosition(contentLength, readCount);
        // Setting the position the bar already has costs time and changes nothing visible.
        if (pbProgress->value() != position) {
            pbProgress->setValue(position);
        }
    }
    QCoreApplication::processEvents();
}
