/*
 * Builds the updater's window and carries calls both ways between the user and the update
 * procedures. The combo box, buttons and first showing start ChangeProgram, SelectProgramFile or
 * RunUpdate, which get the window as their view and call back into it for texts, questions and
 * progress. FState is shared by both sides: UpdateButtons enables the update button from its
 * FVerzeOK, and the click handler tests the same flag. These procedures are called straight from
 * the window's handlers, so the window stays responsive by pumping events inside the callbacks.
 * Clicks and close requests can therefore arrive in mid-operation, and FBusy, held by TBusyScope,
 * is what turns them away or postpones them.
 */
#include "UMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <memory>

#include "box_focus.h"
#include "build_settings.h"
#include "dialog_settings.h"
#include "program_dialog.h"
#include "transfer/download.h"
#include "window_font.h"

namespace {

// The bytes are read as UTF-8, the encoding toStdString writes in ChooseFile.
QString ToQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Texts that hold nothing from the server or a file; the others may be cut.
QStringList ToQ(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) {
        list << ToQ(text);
    }
    return list;
}

// The parent owns the label and deletes it, so callers keep a plain pointer.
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
    // Scopes must not nest, because the inner one would clear FBusy while the outer operation
    // still runs. Both click handlers return early on FBusy before they make one.
    explicit TBusyScope(TFormMain& form) : form_(form) { form_.FBusy = true; }
    ~TBusyScope() {
        // Cleared before close() below: with FBusy still set, closeEvent would ignore the event
        // and just record the request again.
        form_.FBusy = false;
        const bool close = form_.FCloseRequested || form_.FEndApplication;
        form_.FCloseRequested = false;
        if (close) {
            form_.close();
        }
        // Tested after the close, so the window has handled its close event before the event loop
        // is told to end.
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

TFormMain::TFormMain(QWidget* parent)
    : TFormMain(std::make_unique<THttpLibrary>(BuildSettings()), nullptr, parent) {}

TFormMain::TFormMain(THttpLibrary& http, QWidget* parent) : TFormMain(nullptr, &http, parent) {}

// Defined here because the header only forward-declares THttpLibrary, and destroying the
// unique_ptr needs the complete type.
TFormMain::~TFormMain() = default;

// One of the two arguments must be non-null; with both null, FHttp would be bound through an empty
// pointer. FOwnHttp is declared before FHttp and so is initialised first, which lets FHttp refer
// to the object it holds.
TFormMain::TFormMain(std::unique_ptr<THttpLibrary> ownHttp, THttpLibrary* http, QWidget* parent)
    : QWidget(parent), FOwnHttp(std::move(ownHttp)), FHttp(http != nullptr ? *http : *FOwnHttp) {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(ToQ(msg::WindowCaption()));
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QIcon icon(QStringLiteral(":/aktualizace.svg"));
    icon.addFile(QStringLiteral(":/aktualizace.png"));
    setWindowIcon(icon);
    // Boxes and the file dialog are windows of their own, which take no font from this one:
    // the application's font is the window's.
    QApplication::setFont(WindowFont());
    setFont(QApplication::font());
    resize(430, 270);
    CreateControls();
    // Uses the size set by resize() above. On a single 1920x1080 screen the centre is (959, 539),
    // which puts the 430x270 window's top left corner at (745, 405). Without a screen the position
    // is left to the system.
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

    btnVybrat = new QPushButton(ToQ(msg::ChooseFileButton()), this);
    btnVybrat->setObjectName(QStringLiteral("btnVybrat"));
    btnVybrat->setGeometry(260, 10, 150, 28);
    btnVybrat->setAutoDefault(false);

    lblVerze = MakeLabel(this, "lblVerze", QRect(10, 50, 400, 15));
    lblVerze->setText(ToQ(msg::FixedInstalledVersionLines().front()));
    lblCil = MakeLabel(this, "lblCil", QRect(10, 72, 400, 15));
    lblWarn = MakeLabel(this, "lblWarn", QRect(10, 94, 400, 55));
    lblWarn->setWordWrap(true);

    btnAktualizace = new QPushButton(ToQ(msg::UpdateButton()), this);
    btnAktualizace->setObjectName(QStringLiteral("btnAktualizace"));
    btnAktualizace->setGeometry(10, 160, 260, 28);
    btnAktualizace->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    btnAktualizace->setDefault(true);
    // Stays disabled until a procedure sets FVerzeOK and calls UpdateButtons.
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

    // Where the window's font is wider than the one the layout was drawn for.
    FitFixedTexts(*btnVybrat, {btnVybrat->text()});
    FitFixedTexts(*btnAktualizace, {btnAktualizace->text()});
    FitFixedTexts(*lblVerze, ToQ(msg::FixedInstalledVersionLines()));
    FitFixedTexts(*lblCil, ToQ(msg::FixedLatestVersionLines()));
    FitFixedTexts(*lblStatus, ToQ(msg::FixedStatusTexts()));

    setTabOrder(cbProgram, btnVybrat);
    setTabOrder(btnVybrat, btnAktualizace);
    setTabOrder(btnAktualizace, pbProgress);

    // The activated signal comes from a user's choice, not from setCurrentIndex. Filling the list
    // or restoring the selection therefore starts nothing, and FormShow has to call
    // cbProgramChange itself.
    connect(cbProgram, &QComboBox::activated, this, [this] { OnProgramActivated(); });
    connect(btnVybrat, &QPushButton::clicked, this, [this] { btnVybratClick(); });
    connect(btnAktualizace, &QPushButton::clicked, this, [this] { btnAktualizaceClick(); });
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window hidden and shown again gets another show event; without the flag FormShow would add
    // the programs to the list twice. The flag is set before the call because FormShow runs
    // procedures that may process events.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TFormMain::closeEvent(QCloseEvent* event) {
    // Closing in the middle of an update could leave the program folder half written.
    if (FBusy) {
        // TBusyScope's destructor reads this and calls close() again, so the user need not repeat
        // the request.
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
            // click() does nothing on a disabled button, so Enter cannot get past the disabled
            // state here either.
            focused->click();
        } else if (btnAktualizace->isEnabled()) {
            btnAktualizace->click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFormMain::FormShow() {
    // Items are added in profile order, so a combo index is also a profile index; cbProgramChange
    // and btnVybratClick depend on that.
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
        // The combo box has already moved to the new item by now. If program 0 is being updated
        // and the user picks 1, the box goes back to 0, which FState still describes.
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
    // FProfilIndex keeps the last valid index for RestoreProgramSelection. An index out of range,
    // such as -1 for an empty list, leaves it alone but is still passed to ChangeProgram.
    if (index >= 0 && index < ProfileCount()) {
        FProfilIndex = index;
    }
    ChangeProgram(*this, FState, index);
}

void TFormMain::SetCaption(const std::string& text) {
    setWindowTitle(ToQ(text));
}

void TFormMain::SetHint(const std::string& text) {
    lblWarn->setText(ToQ(text));
}

void TFormMain::SetStatus(const std::string& text) {
    lblStatus->setText(ToQ(text));
    // Lets the new text be painted while the calling procedure still holds this thread. Waiting
    // clicks and close requests are delivered here too.
    QCoreApplication::processEvents();
}

void TFormMain::UpdateButtons() {
    btnAktualizace->setEnabled(FState.FVerzeOK);
}

void TFormMain::ShowMsg(TMsgKind kind, const std::string& text) {
    // These defaults serve a kind that is neither Warning nor Error.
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
    // Reasons and names from the server are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    TakeKeyboardWhenShown(box);
    box.exec();
}

bool TFormMain::Confirm(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Confirm"), ToQ(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    // Dismissing the box with Esc counts as No, while Enter on the default button means Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool TFormMain::ConfirmMeanwhile(const std::string& text, const std::function<void()>& meanwhile) {
    // Each step of a connection being made ready waits on this timer, not on the user.
    constexpr int kMeanwhileMs = 5;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    // The timer fires inside the event loop that the box's exec() runs. Capturing the function by
    // reference is sound because the timer is destroyed on return, before the caller's function
    // can go away.
    connect(&timer, &QTimer::timeout, this, [&meanwhile] { meanwhile(); });
    timer.start(kMeanwhileMs);
    return Confirm(text);
}

std::optional<std::string> TFormMain::ChooseFile(const std::string& title,
                                                 const std::string& filterName,
                                                 const std::string& pattern) {
    // Qt writes the dialog's settings as it is destroyed.
    std::unique_ptr<QFileDialog> dialog =
        MakeProgramDialog(this, ToQ(title), ToQ(filterName), ToQ(pattern));
    std::optional<std::string> chosen;
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        const QFileInfo file(dialog->selectedFiles().constFirst());
        // Gives an absolute path with the platform's separators: on Windows C:/Apps/a.exe becomes
        // C:\Apps\a.exe. A cancelled dialog leaves the result empty.
        chosen = QDir::toNativeSeparators(file.absoluteFilePath()).toStdString();
    }
    // The guard has to exist while the dialog is destroyed, hence the explicit reset. Left to the
    // end of the function, locals go in reverse order, and the guard would be gone before the
    // dialog.
    const TDialogSettingsUnwritten unwritten;
    dialog.reset();
    return chosen;
}

void TFormMain::SetInstalledVersionLine(const std::string& text) {
    lblVerze->setText(ToQ(text));
}

void TFormMain::SetLatestVersionLine(const std::string& text) {
    lblCil->setText(ToQ(text));
}

void TFormMain::ShowProgress(bool visible) {
    // Reset on showing and on hiding, so a new run never starts from the previous run's position.
    pbProgress->setValue(0);
    pbProgress->setVisible(visible);
}

void TFormMain::SetProgressPosition(int position) {
    pbProgress->setValue(position);
}

void TFormMain::ProcessPendingEvents() {
    QCoreApplication::processEvents();
}

void TFormMain::btnVybratClick() {
    const int index = cbProgram->currentIndex();
    if (FBusy || index < 0 || index >= ProfileCount()) {
        return;
    }
    // Busy from the click on: a click delivered while the file dialog is open must not start
    // an update inside it.
    const TBusyScope busy(*this);
    SelectProgramFile(FHttp, *this, FState);
}

void TFormMain::btnAktualizaceClick() {
    // FVerzeOK is tested again because this method is public and can be called without the button,
    // whose disabled state would otherwise block it.
    if (FBusy || !FState.FVerzeOK) {
        return;
    }
    const TBusyScope busy(*this);
    if (RunUpdate(FHttp, *this, FState) == TUpdateOutcome::Finished) {
        // Set while the busy scope is still alive; its destructor, running as this method returns,
        // then closes the window and quits. Any other outcome leaves the window open.
        FEndApplication = true;
    }
}

// The result is reduced to success or failure; the reason for a failure is not passed on.
bool TFormMain::DownloadFile(const std::string& url, const std::string& destPath) {
    return DownloadToFile(FHttp, url, destPath,
                          [this](std::int64_t contentLength, std::int64_t readCount) {
                              HandleReceiveData(contentLength, readCount);
                          })
        .Ok();
}

void TFormMain::HandleReceiveData(std::int64_t contentLength, std::int64_t readCount) {
    // Without a positive total no position can be worked out, so the bar stays where it is.
    if (contentLength > 0) {
        const int position = ProgressPosition(contentLength, readCount);
        // Setting the position the bar already has costs time and changes nothing visible.
        if (pbProgress->value() != position) {
            pbProgress->setValue(position);
        }
    }
    // Runs on each report, even when the bar has not moved, so the window keeps repainting and
    // answering during a long download.
    QCoreApplication::processEvents();
}
