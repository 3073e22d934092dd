// Walks through the demo as a person would and saves pictures of what they see:
// demo_walkthrough PROGRAMS_DIR OUT_DIR
// It picks Dulmaron, chooses its executable (saving the file dialog too), and updates it,
// answering every box.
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
#include "WindowControls.h"
#include "build_settings.h"
#include "qt_translations.h"
#include "transfer/http_request.h"

namespace {

void Save(QWidget& widget, const std::string& path) {
    const bool saved = widget.grab().save(QString::fromStdString(path));
    std::printf("%s %s\n", saved ? "saved" : "could not save", path.c_str());
}

void PrintLines(TFormMain& form) {
    for (const char* name : {"lblVerze", "lblCil", "lblStatus"}) {
        std::printf("  %s: %s\n", name,
                    Control<QLabel>(form, name)->text().toLocal8Bit().constData());
    }
}

// Presses `button`; a box without it (the demo server was not the one this build trusts, say)
// is reported and closed.
void Press(QWidget* modal, QMessageBox::StandardButton button) {
    std::printf("box: %s\n", BoxText(modal).toLocal8Bit().constData());
    PressOrClose(modal, {button});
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
    THttpLibrary http(BuildSettings());
    const std::string programs = argv[1];
    const std::string out = argv[2];

    TFormMain form(http);
    TModalAnswers answers;
    const bool shown = ShowAndChooseProgram(form, answers, programs + "/Dulmaron/dulmaron.exe",
                                            [&](QFileDialog& dialog) {
                                                dialog.resize(640, 400);
                                                Save(dialog, out + "/demo-dialog.png");
                                            });
    if (!shown) {
        return 1;
    }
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
        QTest::mouseClick(Control<QPushButton>(form, "btnAktualizace"), Qt::LeftButton);
    });
    QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
    const int result = app.exec();
    std::printf("the updater %s\n", result == 0 ? "ended after the update" : "did not end");
    return answers.AllAnswered() && result == 0 ? 0 : 1;
}
