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

// Taking the keyboard back by minimizing and restoring the window is done this many times at
// most: each deactivates the box once more.
constexpr int kMaxRemaps = 2;
// How long after losing the keyboard the box does so: the window manager focuses the other
// program's window once it has mapped it.
constexpr int kRemapDelayMs = 300;
// A deactivation this soon after a remap was decided is the remap's own.
constexpr qint64 kRemapSettleMs = kRemapDelayMs + 900;

// How long an iconified box waits before it is restored: the window manager carries out the
// two requests in turn only when they do not come at once.
constexpr int kRestoreDelayMs = 200;

void BringToFront(QWidget& box) {
    box.raise();
    box.activateWindow();
#ifdef Q_OS_WIN
    const HWND window = reinterpret_cast<HWND>(box.winId());
    // A window manager iconifies a box's owners with it, and may leave them so.
    for (HWND owner = GetWindow(window, GW_OWNER); owner != nullptr;
         owner = GetWindow(owner, GW_OWNER)) {
        if (IsIconic(owner)) {
            ShowWindow(owner, SW_RESTORE);
        }
    }
    if (IsIconic(window)) {
        ShowWindow(window, SW_RESTORE);
    }
    // The system hands the foreground back to the process that had the user's last input:
    // this one, whose box started the update.
    SetForegroundWindow(window);
#endif
}

// Under Wine with a window manager the foreground above moves in Windows' bookkeeping only: the
// keyboard stays with the window the manager focused last. A window restored from its icon is
// one the manager focuses, so the box's own native window is minimized and then restored (Qt's
// own calls would end or move the box).
void RemapToFront(QWidget& box) {
#ifdef Q_OS_WIN
    ShowWindow(reinterpret_cast<HWND>(box.winId()), SW_MINIMIZE);
    QTimer::singleShot(kRestoreDelayMs, &box, [&box] { BringToFront(box); });
#else
    BringToFront(box);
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
            const bool ownRemap = remapped_.isValid() && remapped_.elapsed() < kRemapSettleMs;
            if (!ownRemap && remaps_ < kMaxRemaps) {
                ++remaps_;
                remapped_.start();
                Later(RemapToFront, kRemapDelayMs);
            } else {
                Later(BringToFront);
            }
        }
        return false;
    }

  private:
    // After the event has gone through, when the native window is mapped or was let go.
    void Later(void (*bring)(QWidget&) = BringToFront, int delayMs = 0) {
        QTimer::singleShot(delayMs, this, [this, bring] {
            if (box_ && box_->isVisible()) {
                bring(*box_);
            }
        });
    }

    QPointer<QWidget> box_;
    QElapsedTimer shown_;
    QElapsedTimer remapped_;
    int remaps_ = 0;
};

}  // namespace

void TakeKeyboardWhenShown(QWidget& box) {
    new TFocusKeeper(box);
}
