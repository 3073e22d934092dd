// Qt's own texts follow the user's language; the window's texts and the box titles do not:
// window_language_test translated|untranslated (run with a Czech LANG)
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <functional>

#include "ModalAnswer.h"
#include "TempDir.h"
#include "UMain.h"
#include "qt_translations.h"
#include "transfer/http_request.h"

namespace {

// Set once in main before the tests run; it selects which of the two texts Expected returns.
bool gTranslated = false;

QString Expected(const char* czech, const char* english) {
    return QString::fromUtf8(gTranslated ? czech : english);
}

QString ButtonText(const QAbstractButton* button) {
    // Removes the mnemonic mark, which a translation may put before any letter or leave out. A
    // missing button gives a readable text that fails the comparison instead of a null access.
    return button == nullptr ? QStringLiteral("(none)") : button->text().remove(QLatin1Char('&'));
}

class WindowLanguageTest : public testing::Test {
  protected:
    void SetUp() override {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    TFormMain form;
};

TEST_F(WindowLanguageTest, TheFileDialogSpeaksTheUsersLanguage) {
    QString cancel;
    TModalAnswers answers;
    // The answer is queued before the click, because the click does not return until the modal
    // dialog is closed. The button's text is read while the dialog still exists.
    answers.ThenCancelFileDialog([&](QFileDialog& dialog) {
        if (auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
            cancel = ButtonText(buttons->button(QDialogButtonBox::Cancel));
        }
    });
    QTest::mouseClick(form.findChild<QPushButton*>("btnVybrat"), Qt::LeftButton);
    ASSERT_TRUE(answers.AllAnswered());
    // If the dialog had no button box, cancel would still be empty and fail here.
    EXPECT_EQ(cancel, Expected("Zrušit", "Cancel"));
    // The window itself is unchanged and still usable.
    EXPECT_EQ(form.windowTitle().toStdString(), "Aktualizace - Dulmaron");
    EXPECT_EQ(form.findChild<QPushButton*>("btnVybrat")->text(), "Vybrat soubor programu...");
}

TEST_F(WindowLanguageTest, BoxTitlesStayWhileTheirButtonsAreTranslated) {
    struct TBoxCase {
        const char* title;
        std::function<void(TFormMain&)> show;
        QMessageBox::StandardButton button;
        QString buttonText;
    };
    // A row looks at one button, so the question appears twice, once for Yes and once for No. "OK"
    // reads the same in both languages; those rows check mainly that the titles stay English.
    const TBoxCase cases[] = {
        {"Warning", [](TFormMain& f) { f.ShowMsg(TMsgKind::Warning, "Text"); }, QMessageBox::Ok,
         "OK"},
        {"Error", [](TFormMain& f) { f.ShowMsg(TMsgKind::Error, "Text"); }, QMessageBox::Ok, "OK"},
        {"Information", [](TFormMain& f) { f.ShowMsg(TMsgKind::Information, "Text"); },
         QMessageBox::Ok, "OK"},
        {"Confirm", [](TFormMain& f) { f.Confirm("Text"); }, QMessageBox::Yes,
         Expected("Ano", "Yes")},
        {"Confirm", [](TFormMain& f) { f.Confirm("Text"); }, QMessageBox::No, Expected("Ne", "No")},
    };
    for (const TBoxCase& row : cases) {
        SCOPED_TRACE(row.title);
        QString title;
        QString text;
        // A new queue for each row, so AllAnswered speaks of this row's box alone.
        TModalAnswers answers;
        answers.Then([&](QWidget* modal) {
            title = modal->windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                text = ButtonText(box->button(row.button));
            }
            // Ends the box's event loop; without it the call to show below would never return.
            modal->close();
        });
        row.show(form);
        // Title and text are filled by the callback, so they are compared only once it is known to
        // have run.
        ASSERT_TRUE(answers.AllAnswered());
        EXPECT_EQ(title, row.title);
        EXPECT_EQ(text, row.buttonText);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_language_test translated|untranslated\n");
        return 2;
    }
    // Anything other than "translated" selects the untranslated run.
    gTranslated = std::strcmp(argv[1], "translated") == 0;
    // Without translations, as on a system that has none installed: an empty folder.
    const TTempDir empty;
    const QString folder =
        gTranslated ? QtTranslationsFolder() : QString::fromStdString(empty.Path());
    // Loading has to succeed in one mode and fail in the other. A mismatch stops the run here, as
    // the tests would otherwise blame the window for a missing or unexpected translation.
    if (LoadQtTranslations(app, folder) != gTranslated) {
        std::fprintf(stderr, "Qt's translations %s in %s\n",
                     gTranslated ? "could not be loaded" : "were found",
                     folder.toLocal8Bit().constData());
        return 1;
    }
    return RUN_ALL_TESTS();
}
