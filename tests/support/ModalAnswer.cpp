/*
 * Answers modal Qt widgets from a queue while the code under test is blocked in their event loops.
 * The Then methods only append closures; a 5 ms timer calls Poll(), which spots a new modal
 * widget, takes the next closure and schedules it on that widget. Live answerers share one static
 * list, and only the last in it acts. Answers must be queued before their widgets appear, since a
 * widget that finds none left is closed and counted as unexpected.
 */
#include "ModalAnswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The answerers alive, oldest first; only the newest answers, so one made for a few boxes
// takes over from an outer one until it goes.
std::vector<const TModalAnswers*>& LiveAnswerers() {
    static std::vector<const TModalAnswers*> live;
    return live;
}

}  // namespace

TModalAnswers::TModalAnswers() : timer_(std::make_unique<QTimer>()) {
    LiveAnswerers().push_back(this);
    timer_->setInterval(5);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
    timer_->start();
}

TModalAnswers::~TModalAnswers() {
    timer_->stop();
    std::erase(LiveAnswerers(), this);
}

void TModalAnswers::Then(TAnswer answer) {
    answers_.push_back(std::move(answer));
}

void TModalAnswers::ThenPress(QMessageBox::StandardButton button) {
    // The closure keeps `this` to record the box, so the answerer must outlive the answer's run.
    Then([this, button](QWidget* modal) {
        RecordBox(modal);
        // Recording comes first because the click can end the box.
        PressOrClose(modal, {button});
    });
}

void TModalAnswers::ThenChooseFile(const std::string& path,
                                   std::function<void(QFileDialog&)> inspect) {
    Then([path, inspect](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            // A modal widget of another kind is closed so that its event loop ends, and the answer
            // is still used up.
            modal->close();
            return;
        }
        if (inspect) {
            inspect(*dialog);
        }
        // selectFile() would not change the name field that has focus; a person types there.
        if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) {
            edit->setText(QString::fromStdString(path));
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(edit, &press);
        }
    });
}

void TModalAnswers::ThenCancelFileDialog(std::function<void(QFileDialog&)> inspect) {
    Then([inspect](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog != nullptr && inspect) {
            inspect(*dialog);
        }
        // Escape goes to the modal widget of whatever kind; only `inspect` needs a real file
        // dialog.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(modal, &press);
    });
}

void TModalAnswers::ThenEscape() {
    Then([this](QWidget* modal) {
        RecordBox(modal);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(modal, &press);
    });
}

void TModalAnswers::ThenCloseBox() {
    Then([this](QWidget* modal) {
        RecordBox(modal);
        modal->close();
    });
}

void TModalAnswers::RecordBox(QWidget* modal) {
    TShownBox shown;
    shown.title = modal->windowTitle();
    // For a modal widget that is not a message box, only the title is recorded and the other
    // fields keep their defaults.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        shown.text = box->text();
        shown.icon = box->icon();
        for (QAbstractButton* button : box->buttons()) {
            shown.buttons.push_back(box->standardButton(button));
        }
        if (box->defaultButton() != nullptr) {
            shown.defaultButton = box->standardButton(box->defaultButton());
        }
    }
    boxes_.push_back(shown);
}

void TModalAnswers::Poll() {
    if (LiveAnswerers().back() != this) {
        return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    // Polls go on while an answered widget is still open, so comparing with last_ keeps it from
    // using up a second answer.
    if (modal == nullptr || modal == last_.data() || !modal->isVisible()) {
        return;
    }
    last_ = modal;
    if (answered_ >= answers_.size()) {
        // Closing it keeps a test that went wrong from waiting forever.
        ++unexpected_;
        QTimer::singleShot(0, modal, [modal] { modal->close(); });
        return;
    }
    // The answer runs outside this timer's slot, once the box's own event loop is running.
    TAnswer answer = answers_[answered_++];
    // With `modal` as context, Qt drops the call if the widget is destroyed first.
    QTimer::singleShot(0, modal, [answer, modal] { answer(modal); });
}

bool PressOrClose(QWidget* modal, std::initializer_list<QMessageBox::StandardButton> buttons) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // The caller's order decides: with {Yes, Ok} and a box holding both, Yes is clicked.
        for (const QMessageBox::StandardButton button : buttons) {
            if (QAbstractButton* pressed = box->button(button)) {
                pressed->click();
                return true;
            }
        }
    }
    modal->close();
    return false;
}

QString BoxText(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box != nullptr ? box->text() : modal->windowTitle();
}

bool TQuitWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::Quit) {
        seen = true;
    }
    // The event is passed on, so watching does not stop the quit.
    return QObject::eventFilter(watched, event);
}
