#include "box_focus.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

void BringToFront(QWidget& box) {
    box.raise();
    box.activateWindow();
#ifdef Q_OS_WIN
    // The system hands the foreground back to the process that had the user's last input:
    // this one, whose button started the update.
    SetForegroundWindow(reinterpret_cast<HWND>(box.winId()));
#endif
}

// Acts on the first show only: the box is modal, and later shows are the user's own doing.
class TShowWatcher : public QObject {
  public:
    explicit TShowWatcher(QWidget& box) : QObject(&box) { box.installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            // After the show has gone through, when the native window is mapped.
            QPointer<QWidget> box = static_cast<QWidget*>(watched);
            QTimer::singleShot(0, box, [box] {
                if (box) {
                    BringToFront(*box);
                }
            });
        }
        return false;
    }
};

}  // namespace

void TakeKeyboardWhenShown(QWidget& box) {
    new TShowWatcher(box);
}
