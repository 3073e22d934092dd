/*
 * Checks the update window as the user meets it: its texts, layout, drawn pixels, message boxes,
 * fonts and icon. Each test gets a newly shown window from the fixture and reaches its controls by
 * object name. A modal box blocks the call that opens it, so tests with boxes first queue their
 * answers in TModalAnswers, then make the call, and read what was recorded only after AllAnswered
 * holds. Layout is compared as geometry, while clipping is judged from a grabbed picture of the
 * window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ModalAnswer.h"
#include "UMain.h"
#include "WindowControls.h"
#include "handler_failure.h"
#include "system/event_log.h"
#include "window_font.h"

namespace {

// Returns the label's text as UTF-8, so it compares directly with the string literals of the tests
// and prints readably when it differs.
std::string Text(TFormMain& form, const char* label) {
    return Control<QLabel>(form, label)->text().toStdString();
}

class WindowTest : public testing::Test {
  protected:
    void SetUp() override {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    TFormMain form;
};

TEST_F(WindowTest, StartsWithTheSixProgramsAndTheFirstSelected) {
    QComboBox* list = Control<QComboBox>(form, "cbProgram");
    QStringList names;
    for (int i = 0; i < list->count(); ++i) {
        names << list->itemText(i);
    }
    // The order counts too: other tests pick programs by their index in this list.
    EXPECT_EQ(names,
              QStringList({"Dulmaron", "Růvalky", "Tremby", "kvintor3", "Vějoklik", "Řemplík3"}));
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(form.windowTitle().toStdString(), "Aktualizace - Dulmaron");
    EXPECT_EQ(Text(form, "lblWarn"),
              "Vždy nejprve ukončete všechny instance programu Dulmaron. Aktualizace stáhne nový "
              "soubor dulmarona.exe a spustí ho.");
    EXPECT_EQ(Text(form, "lblStatus"), "Vyberte soubor dulmaron.exe ze složky programu.");
    EXPECT_EQ(Text(form, "lblVerze"), "Verze programu: nebyla detekována");
    EXPECT_EQ(Text(form, "lblCil"), "Nejnovější verze: -");
    EXPECT_FALSE(Control<QPushButton>(form, "btnAktualizace")->isEnabled());
    // isVisible is false for any child of a hidden window, so this says something only because
    // SetUp has shown the form.
    EXPECT_FALSE(Control<QProgressBar>(form, "pbProgress")->isVisible());
    EXPECT_EQ(form.Profil().exe, "dulmaron.exe");
}

TEST_F(WindowTest, LayoutMatchesTheDesign) {
    struct TPlace {
        const char* name;
        QRect geometry;
    };
    const TPlace places[] = {
        {"cbProgram", {10, 10, 240, 23}},   {"btnVybrat", {260, 10, 150, 28}},
        {"lblVerze", {10, 50, 400, 15}},    {"lblCil", {10, 72, 400, 15}},
        {"lblWarn", {10, 94, 400, 55}},     {"btnAktualizace", {10, 160, 260, 28}},
        {"pbProgress", {10, 200, 400, 17}}, {"lblStatus", {10, 230, 400, 15}},
    };
    EXPECT_EQ(form.objectName(), "FormMain");
    EXPECT_EQ(form.size(), QSize(430, 270));
    for (const TPlace& place : places) {
        SCOPED_TRACE(place.name);
        auto* control = form.findChild<QWidget*>(QString::fromLatin1(place.name));
        // Stops at a missing control, with its name in the trace, before the pointer is used.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), place.geometry);
    }
    EXPECT_EQ(Control<QPushButton>(form, "btnVybrat")->text(), "Vybrat soubor programu...");
    auto* update = Control<QPushButton>(form, "btnAktualizace");
    EXPECT_EQ(update->text(), "Aktualizovat");
    EXPECT_TRUE(update->isDefault());
    EXPECT_FALSE(update->icon().isNull());
    auto* bar = Control<QProgressBar>(form, "pbProgress");
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_TRUE(Control<QLabel>(form, "lblWarn")->wordWrap());
    EXPECT_FALSE(Control<QLabel>(form, "lblStatus")->wordWrap());
    EXPECT_EQ(form.font().pointSize(), 9);

    // Tab order: the list, the selection button, the update button, the bar.
    const QWidgetList tabbed = {Control<QComboBox>(form, "cbProgram"),
                                Control<QPushButton>(form, "btnVybrat"), update, bar};
    QWidgetList chain;
    QWidget* next = tabbed.front();
    // Qt's focus chain is a ring that also holds widgets outside this list, so the others are
    // skipped. The loop ends when it is back at the list box or has found all four; a control
    // missing from the chain cannot make it run forever.
    do {
        if (tabbed.contains(next)) {
            chain << next;
        }
        next = next->nextInFocusChain();
    } while (next != tabbed.front() && chain.size() < tabbed.size());
    EXPECT_EQ(chain, tabbed);

    // Resizing keeps every control at its place and size.
    form.resize(700, 500);
    QApplication::processEvents();
    for (const TPlace& place : places) {
        SCOPED_TRACE(place.name);
        EXPECT_EQ(form.findChild<QWidget*>(QString::fromLatin1(place.name))->geometry(),
                  place.geometry);
    }
}

// Whether `area` of `picture` holds anything drawn on the window's background.
bool HasInk(const QImage& picture, const QRect& area, const QColor& background) {
    // QRect's bottom and right are the last row and column inside the area, hence the inclusive
    // comparisons. The area is in picture pixels and must lie within the picture.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            // Adds up the difference of the three channels, so small shading does not count as
            // ink. On a background of 240, 240, 240 a pixel of 208, 208, 208 differs by exactly 96
            // and is ignored; 207, 207, 207 gives 99 and counts.
            if (std::abs(pixel.red() - background.red()) +
                    std::abs(pixel.green() - background.green()) +
                    std::abs(pixel.blue() - background.blue()) >
                96) {
                return true;
            }
        }
    }
    return false;
}

// A text wider than the status line is drawn up to the line's edge and cut there: the line
// keeps its place and its whole text, and nothing is drawn beside or below it.
TEST_F(WindowTest, LongTextsAreCutNotGrown) {
    QLabel* status = Control<QLabel>(form, "lblStatus");
    const QString text = QString(" WWWWWWWW").repeated(40);
    form.SetStatus(text.toStdString());
    // Makes sure the text really overflows with the font in use; with a text that fitted, the
    // checks below would prove nothing about cutting.
    ASSERT_GT(status->fontMetrics().horizontalAdvance(text), 2 * status->width());
    EXPECT_EQ(status->text(), text);
    const QRect line(10, 230, 400, 15);
    EXPECT_EQ(status->geometry(), line);

    const QImage picture = form.grab().toImage();
    // Equal sizes mean one picture pixel per window unit, so the window's coordinates can be used
    // on the picture as they are.
    ASSERT_EQ(picture.size(), form.size());
    const QColor background = form.palette().color(QPalette::Window);
    // The right edge is 10 + 400 - 1 = 409, so this looks at columns 402 to 409: the text must
    // reach the end of the line.
    EXPECT_TRUE(HasInk(picture, QRect(line.right() - 7, line.top(), 8, line.height()), background));
    // Columns 410 to 429, the strip between the line and the window's right edge.
    EXPECT_FALSE(
        HasInk(picture,
               QRect(line.right() + 1, line.top(), form.width() - line.right() - 1, line.height()),
               background));
    // Rows 245 to 269 over the full width, everything below the line.
    EXPECT_FALSE(HasInk(
        picture, QRect(0, line.bottom() + 1, form.width(), form.height() - line.bottom() - 1),
        background));
}

TEST_F(WindowTest, PickingAProgramResetsTheWindowForIt) {
    // The last program of the list, whose name and file names differ from those the window starts
    // with.
    PickProgram(form, 5);
    EXPECT_EQ(form.windowTitle().toStdString(), "Aktualizace - Řemplík3");
    EXPECT_EQ(Text(form, "lblWarn"),
              "Vždy nejprve ukončete všechny instance programu Řemplík3. Aktualizace stáhne nový "
              "soubor remplika.exe a spustí ho.");
    EXPECT_EQ(Text(form, "lblStatus"), "Vyberte soubor remplik.exe ze složky programu.");
    EXPECT_EQ(form.Profil().nazev, "Řemplík3");
    EXPECT_EQ(form.Dir(), "");
    EXPECT_FALSE(form.VerzeOK());
    EXPECT_EQ(form.MajorVerze(), 0);
    EXPECT_EQ(Text(form, "lblVerze"), "Verze programu: nebyla detekována");
    EXPECT_EQ(Text(form, "lblCil"), "Nejnovější verze: -");
    EXPECT_FALSE(Control<QPushButton>(form, "btnAktualizace")->isEnabled());

    // A second pick shows that the texts are replaced from a program other than the first as well.
    PickProgram(form, 1);
    EXPECT_EQ(form.windowTitle().toStdString(), "Aktualizace - Růvalky");
    EXPECT_EQ(form.Profil().exe, "ruv.exe");
}

TEST_F(WindowTest, MessageBoxesShowTheirKindAndWaitForOk) {
    struct TKindCase {
        TMsgKind kind;
        const char* title;
        QMessageBox::Icon icon;
    };
    const TKindCase kinds[] = {
        {TMsgKind::Warning, "Warning", QMessageBox::Warning},
        {TMsgKind::Error, "Error", QMessageBox::Critical},
        {TMsgKind::Information, "Information", QMessageBox::NoIcon},
    };
    for (const TKindCase& kind : kinds) {
        SCOPED_TRACE(kind.title);
        TModalAnswers answers;
        // Three ways to dismiss a box for three calls, used in this order. ShowMsg has to return
        // after each of them, or the loop below would hang.
        answers.ThenPress(QMessageBox::Ok);
        answers.ThenEscape();
        answers.ThenCloseBox();
        for (int i = 0; i < 3; ++i) {
            form.ShowMsg(kind.kind, "Řádek 1\r\nŘádek 2");
        }
        ASSERT_TRUE(answers.AllAnswered());
        // All three calls pass the same arguments, so the first recorded box is examined for the
        // three.
        const TShownBox& box = answers.Boxes().front();
        EXPECT_EQ(box.title.toStdString(), kind.title);
        EXPECT_EQ(box.text.toStdString(), "Řádek 1\r\nŘádek 2");
        EXPECT_EQ(box.icon, kind.icon);
        EXPECT_EQ(box.buttons, std::vector<QMessageBox::StandardButton>{QMessageBox::Ok});
        EXPECT_EQ(box.defaultButton, QMessageBox::Ok);
    }
}

// While the question is open the window keeps calling what the update asked to run meanwhile,
// and stops once it is answered.
TEST_F(WindowTest, ConfirmMeanwhileRunsItsWorkOnlyWhileTheBoxIsOpen) {
    // Counted by the work passed to ConfirmMeanwhile; the callback below and the test body both
    // read it.
    int calls = 0;
    int callsAtAnswer = -1;
    TModalAnswers answers;
    answers.Then([&](QWidget* modal) {
        QElapsedTimer waited;
        waited.start();
        // Runs inside the open box and keeps events flowing so the work can be called. The limit
        // of five seconds turns work that is never called into a failed check instead of a hang.
        while (calls < 3 && waited.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // Recorded before the click, so calls made after the answer cannot count as calls made
        // while the box was open.
        callsAtAnswer = calls;
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    EXPECT_TRUE(form.ConfirmMeanwhile("Chcete?", [&] { ++calls; }));
    EXPECT_GE(callsAtAnswer, 3) << "not called while the box was open";
    const int afterAnswer = calls;
    QElapsedTimer later;
    later.start();
    // Events are processed for another 50 ms, so a timer left running would get its chance to
    // raise the count.
    while (later.elapsed() < 50) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(calls, afterAnswer) << "still called once the box was answered";
    EXPECT_TRUE(answers.AllAnswered());
}

TEST_F(WindowTest, ConfirmIsTrueOnlyForYes) {
    TModalAnswers answers;
    // The answers are used in this order by the four calls below: only the first may return true,
    // and Escape and closing the box count as a refusal.
    answers.ThenPress(QMessageBox::Yes);
    answers.ThenPress(QMessageBox::No);
    answers.ThenEscape();
    answers.ThenCloseBox();
    EXPECT_TRUE(form.Confirm("Chcete?"));
    EXPECT_FALSE(form.Confirm("Chcete?"));
    EXPECT_FALSE(form.Confirm("Chcete?"));
    EXPECT_FALSE(form.Confirm("Chcete?"));
    ASSERT_TRUE(answers.AllAnswered());
    const TShownBox& box = answers.Boxes().front();
    EXPECT_EQ(box.title, "Confirm");
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.defaultButton, QMessageBox::Yes);
    // Yes and No, with no third button such as Cancel.
    EXPECT_EQ(box.buttons.size(), 2u);
}

TEST_F(WindowTest, BoxesShowMarkupAndEntitiesAsTheyAre) {
    struct TPlainCase {
        const char* name;
        std::function<void(TFormMain&, const std::string&)> show;
        const char* text;
    };
    // The texts mix tags with entities that markup would turn into other characters; the last also
    // has a line break, as a real question can.
    const TPlainCase cases[] = {
        {"warning", [](TFormMain& f, const std::string& t) { f.ShowMsg(TMsgKind::Warning, t); },
         "<b>x</b>"},
        {"error", [](TFormMain& f, const std::string& t) { f.ShowMsg(TMsgKind::Error, t); },
         "a&lt;b <i>c</i>"},
        {"information",
         [](TFormMain& f, const std::string& t) { f.ShowMsg(TMsgKind::Information, t); },
         "<p align=center>Řemplík3</p>"},
        {"confirm", [](TFormMain& f, const std::string& t) { f.Confirm(t); },
         "Popis: <img src=x> &amp;\r\nChcete provést aktualizaci?"},
    };
    for (const TPlainCase& row : cases) {
        SCOPED_TRACE(row.name);
        QString shown;
        int shownWidth = 0;
        int literalWidth = 0;
        // Starts with a value other than the expected one, so a label that was not found cannot
        // pass as plain text.
        Qt::TextFormat format = Qt::AutoText;
        TModalAnswers answers;
        answers.Then([&](QWidget* modal) {
            // The object name QMessageBox gives to the label with its main text.
            if (auto* label = modal->findChild<QLabel*>("qt_msgbox_label")) {
                shown = label->text();
                shownWidth = label->sizeHint().width();
                // Only the first line is measured, because a line break starts a new line in the
                // label and the lines do not add up to its width.
                const QString firstLine = label->text().section(QStringLiteral("\r\n"), 0, 0);
                literalWidth = label->fontMetrics().horizontalAdvance(firstLine);
                format = label->textFormat();
            }
            modal->close();
        });
        row.show(form, row.text);
        ASSERT_TRUE(answers.AllAnswered());
        EXPECT_EQ(shown.toStdString(), row.text);
        EXPECT_EQ(format, Qt::PlainText);
        // Laid out as the literal characters, tags and all, not as the markup's few letters.
        EXPECT_GE(shownWidth, literalWidth);
    }
}

// Every window the user meets reads in one font: the boxes, the file dialog and what is in it.
TEST_F(WindowTest, BoxesAndTheFileDialogTakeTheWindowsFont) {
    // A precondition of the comparison: if the window itself had fallen back to the platform's
    // font, boxes that were never given a font could match it by chance.
    ASSERT_TRUE(PreferredWindowFamilies().contains(form.font().family()))
        << "no preferred family installed: " << form.font().family().toStdString();
    std::vector<std::pair<std::string, QFont>> fonts;
    TModalAnswers answers;
    // Records the font of the box and of its text label separately, since a style sheet or
    // platform theme may give the label a font of its own.
    const auto keep = [&](QWidget* modal) {
        fonts.emplace_back(BoxText(modal).toStdString(), modal->font());
        if (auto* label = modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            fonts.emplace_back("its text", label->font());
        }
        // Both buttons are named because the callback serves two boxes: the warning has Ok, the
        // question has No.
        PressOrClose(modal, {QMessageBox::Ok, QMessageBox::No});
    };
    answers.Then(keep);
    answers.Then(keep);
    answers.ThenCancelFileDialog([&](QFileDialog& dialog) {
        fonts.emplace_back("the file dialog", dialog.font());
        if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            fonts.emplace_back("its name box", name->font());
        }
    });
    // The three calls follow the order in which the answers were queued: warning, question, file
    // dialog.
    form.ShowMsg(TMsgKind::Warning, "Varování");
    form.Confirm("Otázka");
    form.btnVybratClick();
    ASSERT_TRUE(answers.AllAnswered());
    // Two boxes with two entries each, then the dialog and its name box. The count fails if one of
    // the optional lookups above found nothing, which would otherwise go unnoticed.
    ASSERT_EQ(fonts.size(), 6u);
    for (const auto& [name, font] : fonts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(font.family().toStdString(), form.font().family().toStdString());
        EXPECT_EQ(font.pointSize(), form.font().pointSize());
    }
}

// A handler that leaves with an exception (libcurl could not make a handle) shows a Czech box;
// the exception's English goes to the log only.
TEST_F(WindowTest, AFailedHandlerReadsInCzechWithItsCauseInTheLog) {
    // Keeps failure lines only, so messages of other levels written meanwhile do not disturb the
    // exact comparison at the end.
    class TFailures final : public TLogSink {
      public:
        void Write(TLogLevel level, const std::string& line) override {
            if (level == TLogLevel::Failure) {
                lines.push_back(line);
            }
        }
        std::vector<std::string> lines;
    } log;
    // Declared after log and therefore destroyed before it, so the sink outlives the scope that
    // refers to it.
    const TScopedLogSink scope(log);
    TModalAnswers answers;
    answers.ThenPress(QMessageBox::Ok);
    // The exception is handed over directly; nothing needs to be thrown to test how it is
    // reported.
    ShowHandlerFailure(&form, std::runtime_error("curl_easy_init failed"));
    ASSERT_TRUE(answers.AllAnswered());
    const TShownBox& box = answers.Boxes().front();
    EXPECT_EQ(box.title.toStdString(), "Error");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.text.toStdString(),
              "Při práci programu nastala neočekávaná chyba. Podrobnosti jsou v systémovém "
              "protokolu.");
    // Comparing the whole list also checks that the failure is logged exactly once.
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "a handler of the window failed: exception: curl_easy_init failed"});
}

TEST_F(WindowTest, CarriesTheProgramIcon) {
    const QImage icon = form.windowIcon().pixmap(32, 32).toImage();
    // An icon that could not be loaded gives a null image, which has no pixels to examine.
    ASSERT_FALSE(icon.isNull());
    // Drawn, not an empty image: the middle of the icon is opaque, a corner transparent.
    EXPECT_EQ(qAlpha(icon.pixel(16, 16)), 255);
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);

    // Where Qt has no SVG plugin, as in the Windows build, the PNG rendition stands in.
    const QImage rendition(QStringLiteral(":/aktualizace.png"));
    ASSERT_FALSE(rendition.isNull());
    EXPECT_EQ(qAlpha(rendition.pixel(32, 32)), 255);
    EXPECT_EQ(qAlpha(rendition.pixel(0, 0)), 0);
}

}  // namespace
