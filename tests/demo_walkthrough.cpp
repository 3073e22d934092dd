// Walks through the demo as a person would and saves pictures of what they see:
// demo_walkthrough PROGRAMS_DIR OUT_DIR
// It picks Dulmaron, chooses its executable (saving the file dialog too), and updates it,
// answering every box.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <string>

#include "ModalAnswer.h"
#include "UMain.h"
#include "http_request.h"
#include "qt_translations.h"

namespace {

void Save(QWidget& widget, const std::string& path) {
    const bool saved = widget.grab().save(QString::fromStdString(path));
    std::printf("%s %s\n", saved ? "saved" : "could not save", path.c_str());
}

void PrintLines(TFormMain& form) {
    for (const char* name : {"lblVerze", "lblCil", "lblStatus"}) {
        std::printf("  %s: %s\n", name,
                    form.findChild<QLabel*>(name)->text().toLocal8Bit().constData());
    }
}

// Presses `button`; a box without it (the demo server was not the one this build trusts, say)
// is reported and closed.
void Press(QWidget* modal, QMessageBox::StandardButton button) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    const QString text = box != nullptr ? box->text() : modal->windowTitle();
    std::printf("box: %s\n", text.toLocal8Bit().constData());
    if (QAbstractButton* pressed = box != nullptr ? box->button(button) : nullptr) {
        pressed->click();
    } else {
        modal->close();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: demo_walkthrough PROGRAMS_DIR OUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    // As the program itself does: Qt's texts in the user's language.
    LoadQtTranslations(app, QtTranslationsFolder());
    THttpLibrary http;
    const std::string programs = argv[1];
    const std::string out = argv[2];

    TFormMain form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        return 1;
    }
    TModalAnswers answers;
    answers.ThenChooseFile(programs + "/Dulmaron/dulmaron.exe", [&](QFileDialog& dialog) {
        dialog.resize(640, 400);
        Save(dialog, out + "/demo-dialog.png");
    });
    QTest::mouseClick(form.findChild<QPushButton*>("btnVybrat"), Qt::LeftButton);
    std::printf("after choosing Dulmaron's executable:\n");
    PrintLines(form);
    Save(form, out + "/demo-selection.png");

    answers.Then([&](QWidget* box) {
        Save(*box, out + "/demo-confirm.png");
        Press(box, QMessageBox::Yes);
    });
    answers.Then([&](QWidget* box) {
        Save(*box, out + "/demo-done.png");
        Press(box, QMessageBox::Ok);
    });
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(form.findChild<QPushButton*>("btnAktualizace"), Qt::LeftButton);
    });
    QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
    const int result = app.exec();
    std::printf("the updater %s\n", result == 0 ? "ended after the update" : "did not end");
    return answers.AllAnswered() && result == 0 ? 0 : 1;
}
