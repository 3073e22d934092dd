/*
 * Drives the window's controls with simulated keys and clicks. Program choice moves through the
 * list by arrow keys, while the file choice and the update run through the form's own buttons.
 */
#include "WindowControls.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ModalAnswer.h"

void PickProgram(QWidget& form, int index) {
    QComboBox* list = Control<QComboBox>(form, "cbProgram");
    list->setFocus();
    // The index must be an existing row, because a key at the list's end changes nothing and the
    // loop would go on.
    while (list->currentIndex() < index) {
        QTest::keyClick(list, Qt::Key_Down);
    }
    while (list->currentIndex() > index) {
        QTest::keyClick(list, Qt::Key_Up);
    }
}

bool ShowAndChooseProgram(QWidget& form, TModalAnswers& answers, const std::string& programFile,
                          std::function<void(QFileDialog&)> inspect) {
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        return false;
    }
    // Queued before the click, since the click opens the dialog.
    answers.ThenChooseFile(programFile, std::move(inspect));
    QTest::mouseClick(Control<QPushButton>(form, "btnVybrat"), Qt::LeftButton);
    return true;
}

bool ClickUpdate(QWidget& form) {
    TQuitWatcher quit;
    qApp->installEventFilter(&quit);
    // The click waits for exec(), because a quit requested before the loop runs has no effect.
    QTimer::singleShot(0, [&form, &quit] {
        QTest::mouseClick(Control<QPushButton>(form, "btnAktualizace"), Qt::LeftButton);
        if (!quit.seen) {
            QCoreApplication::exit(1);
        }
    });
    QApplication::exec();
    qApp->removeEventFilter(&quit);
    // Closing the last window also posts a quit; it must not end the next run's loop.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    return quit.seen;
}
