#include "box_focus.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The program just started opens its window a moment after the box is shown; in that time a
// lost activation is taken back. Later the user has moved on by their own choice.
constexpr qint64 kReclaimMs = 5000;

void BringToFront(QWidget& box) {
    box.raise();
    box.activateWindow();
#ifdef Q_OS_WIN
    // The system hands the foreground back to the process that had the user's last input:
    // this one, whose box started the update.
    SetForegroundWindow(reinterpret_cast<HWND>(box.winId()));
#endif
}

class TFocusKeeper : public QObject {
  public:
    explicit TFocusKeeper(QWidget& box) : QObject(&box), box_(&box) {
        box.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            shown_.start();
            Later();
        } else if (event->type() == QEvent::WindowDeactivate && shown_.isValid() &&
                   shown_.elapsed() < kReclaimMs) {
            Later();
        }
        return false;
    }

  private:
    // After the event has gone through, when the native window is mapped or was let go.
    void Later() {
        QTimer::singleShot(0, this, [this] {
            if (box_ && box_->isVisible()) {
                BringToFront(*box_);
            }
        });
    }

    QPointer<QWidget> box_;
    QElapsedTimer shown_;
};

}  // namespace

void TakeKeyboardWhenShown(QWidget& box) {
    new TFocusKeeper(box);
}
