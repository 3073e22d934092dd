// Every fixed text of the window fits its control, with the fonts this machine has, at the
// scale factor this process runs with: window_fit_test EXPECTED_FAMILY [SMALLER_CONTROL,...]
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QTest>

#include <cmath>
#include <cstdio>

#include "UMain.h"
#include "WindowControls.h"
#include "transfer/http_request.h"
#include "window_font.h"

namespace {

// Both globals are filled by main from the command line before the tests run; the tests only read
// them.
QString gExpectedFamily;
// Controls that need a smaller font than 9 pt with these fonts.
QStringList gExpectedSmaller;

// An unset or empty variable counts as no scaling. Text that is no number becomes 0, which no
// window's pixel ratio equals, so the scaling test then fails instead of passing by accident.
double ScaleFactor() {
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    return scale.isEmpty() ? 1.0 : scale.toDouble();
}

// Device-independent width from the text's origin to its last inked pixel, drawn as the
// screen draws it: at the window's pixel ratio, so hinting at that size counts.
double InkWidth(const QFont& font, const QString& text, double ratio) {
    const QFontMetricsF metrics(font);
    // Four line heights of spare width leave space for glyphs that reach past their advance; an
    // image cut at the advance would hide exactly the overhang being measured.
    const QSizeF logical(metrics.horizontalAdvance(text) + 4 * metrics.height(),
                         2 * metrics.height());
    QImage image((logical * ratio).toSize(), QImage::Format_ARGB32);
    // Must come before the painter is opened: painting then uses device-independent coordinates
    // while the glyphs are rasterised at the real pixel size. At ratio 1.5 a 200 unit wide image
    // has 300 pixel columns.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // drawText takes the baseline as its y, so the ascent puts the top of the text at the top
        // of the image.
        painter.drawText(QPointF(0, metrics.ascent()), text);
    }
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        // The cast relies on Format_ARGB32 above, where a pixel is one 32-bit QRgb.
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        // Scans from the right edge and stops at the best column found so far, so a row can only
        // move the result to the right.
        for (int x = image.width() - 1; x > last; --x) {
            // White is 255; the margin of a few levels ignores the faintest traces of
            // antialiasing.
            if (qGray(row[x]) < 250) {
                last = x;
                break;
            }
        }
    }
    // The column is zero-based, hence the one added: last = 299 at ratio 1.5 gives 300 / 1.5 =
    // 200. Without any ink last stays -1 and the width is 0.
    return (last + 1) / ratio;
}

// One row to measure: the object name of a control and a text it can show. A control may have many
// rows, as lblStatus does.
struct TFixedText {
    const char* control;
    QString text;
};

// The texts the window shows of its own in controls of one line: buttons, version lines,
// status line; the program names also, in the list.
std::vector<TFixedText> FixedTexts() {
    std::vector<TFixedText> rows = {
        {"btnVybrat", "Vybrat soubor programu..."},
        {"btnAktualizace", "Aktualizovat"},
        {"lblVerze", "Verze programu: nebyla detekována"},
        {"lblVerze", "Verze programu: nepodařilo se zjištit"},
        {"lblCil", "Nejnovější verze: -"},
        {"lblCil", "Nejnovější verze: nepodařilo se načíst"},
        {"lblStatus", "Nepodařilo se zjištit verzi programu."},
        {"lblStatus", "Neplatný formát verze programu."},
        {"lblStatus", "Kontaktuji aktualizační server..."},
        {"lblStatus", "Zálohuji program..."},
        {"lblStatus", "Stahuji novou verzi programu..."},
        {"lblStatus", "Spušťuji novou verzi..."},
    };
    // File and program names are read from the profiles, so another profile is measured without a
    // change to this list.
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        const QString exe = QString::fromStdString(profile.exe);
        rows.push_back({"lblStatus", "Vyberte soubor " + exe + " ze složky programu."});
        rows.push_back({"lblStatus", "Soubor " + exe + " nebyl nalezen ve zvolené složce."});
        rows.push_back({"cbProgram", QString::fromStdString(profile.nazev)});
    }
    return rows;
}

// Room for a text, as the style lays the control out: a button's size hint less the text's
// own width is its frame, margins and icon.
int Room(QWidget& control, const QString& text) {
    // The text passed in must be the one the button shows, because the size hint is computed from
    // the button's own text. For example, a hint of 170 with a text of 140 means 30 of overhead,
    // so a button 150 wide has room for 120.
    if (auto* button = qobject_cast<QPushButton*>(&control)) {
        const int overhead = button->sizeHint().width() -
                             button->fontMetrics().size(Qt::TextShowMnemonic, text).width();
        return button->width() - overhead;
    }
    if (auto* list = qobject_cast<QComboBox*>(&control)) {
        QStyleOptionComboBox option;
        // initFrom fills only what all widgets have in common, such as rectangle, state and font
        // metrics; the two combo box fields that affect the edit field's rectangle are set by hand
        // below.
        option.initFrom(list);
        option.editable = false;
        option.frame = list->hasFrame();
        // The style draws the item one pixel in from each side of its field.
        return list->style()
                   ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                    list)
                   .width() -
               2;
    }
    // A label has no frame hint to subtract: its contents rectangle is what the text gets.
    return control.contentsRect().width();
}

class WindowFitTest : public testing::Test {
  protected:
    // The window has to be exposed before its pixel ratio, layout and grabbed picture mean
    // anything. A failed assertion here makes GoogleTest skip the test's body.
    void SetUp() override {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // GoogleTest builds a new fixture for each test, so texts and fonts changed by one test do not
    // reach the next.
    TFormMain form;
};

TEST_F(WindowFitTest, TheWindowScalesWithTheScreen) {
    const double scale = ScaleFactor();
    EXPECT_DOUBLE_EQ(form.devicePixelRatioF(), scale);
    const QImage picture = form.grab().toImage();
    // The picture is counted in device pixels, while the sizes and geometries below stay in
    // device-independent units at any scale. At 1.5 the picture must be 645 x 405 and the form
    // still 430 x 270.
    EXPECT_EQ(picture.size(), QSize(std::lround(430 * scale), std::lround(270 * scale)));
    EXPECT_EQ(form.size(), QSize(430, 270));
    EXPECT_EQ(Control<QWidget>(form, "btnVybrat")->geometry(), QRect(260, 10, 150, 28));
    EXPECT_EQ(Control<QWidget>(form, "lblStatus")->geometry(), QRect(10, 230, 400, 15));
}

TEST_F(WindowFitTest, TheWindowFontIsTheExpectedFamilyAt9Points) {
    // QFontInfo reports the family really used for drawing; QFont alone would repeat the requested
    // name even where that font is not installed.
    EXPECT_EQ(QFontInfo(form.font()).family(), gExpectedFamily);
    EXPECT_EQ(form.font().pointSizeF(), 9.0);
}

TEST_F(WindowFitTest, EveryFixedTextFitsItsControl) {
    const double ratio = form.devicePixelRatioF();
    std::printf("scale %.2f, window font %s\n", ratio,
                QFontInfo(form.font()).family().toUtf8().constData());
    std::printf("%-15s %-5s %6s %6s %5s  %s\n", "control", "pt", "width", "ink", "room", "text");
    for (const TFixedText& row : FixedTexts()) {
        SCOPED_TRACE(std::string(row.control) + ": " + row.text.toStdString());
        QWidget& control = *Control<QWidget>(form, row.control);
        // Labels are given each text in turn. A button must already show its text, which Room
        // depends on, and the list needs neither step because its row text is measured directly.
        if (auto* label = qobject_cast<QLabel*>(&control)) {
            label->setText(row.text);
        } else if (auto* button = qobject_cast<QPushButton*>(&control)) {
            EXPECT_EQ(button->text(), row.text);
        }
        const QFont font = control.font();
        const double width = QFontMetricsF(font).horizontalAdvance(row.text);
        const double ink = InkWidth(font, row.text, ratio);
        const int room = Room(control, row.text);
        std::printf("%-15s %-5.1f %6.1f %6.1f %5d  %s\n", row.control, font.pointSizeF(), width,
                    ink, room, row.text.toUtf8().constData());
        // Two measures, since either can be the larger: the advance is what the layout reserves,
        // the ink also counts a last glyph that leans past its advance or grows by hinting.
        EXPECT_LE(width, room);
        EXPECT_LE(ink, room);
        EXPECT_LE(QFontMetricsF(font).height(), control.height());
    }
}

TEST_F(WindowFitTest, TheHintWrapsWithinItsLabelForEveryProgram) {
    auto& hint = *Control<QLabel>(form, "lblWarn");
    auto& list = *Control<QComboBox>(form, "cbProgram");
    for (int index = 0; index < ProfileCount(); ++index) {
        list.setCurrentIndex(index);
        // The handler is called directly because setting the index from code does not emit the
        // list's activated signal; the hint is up to date whichever signal the window listens to.
        form.cbProgramChange();
        SCOPED_TRACE(hint.text().toStdString());
        // The label's size is fixed, so the height the wrapped text needs at that width must not
        // exceed the height it has.
        EXPECT_LE(hint.heightForWidth(hint.width()), hint.height());
    }
}

TEST_F(WindowFitTest, OnlyAControlWhoseTextDoesNotFitGetsASmallerFont) {
    for (const char* name : {"btnVybrat", "btnAktualizace", "lblVerze", "lblCil", "lblStatus"}) {
        SCOPED_TRACE(name);
        QWidget& control = *Control<QWidget>(form, name);
        const qreal size = control.font().pointSizeF();
        // Shrinking may change the size only, never the family.
        EXPECT_EQ(control.font().family(), form.font().family());
        // A control not named on the command line must have kept exactly 9 pt, so an unexpected
        // shrink fails as well as a missing one.
        if (!gExpectedSmaller.contains(QString::fromLatin1(name))) {
            EXPECT_EQ(size, 9.0);
            continue;
        }
        EXPECT_LT(size, 9.0);
        EXPECT_GE(size, 7.0);
        // Smaller only as far as needed: half a point more and the text no longer fits.
        auto* button = qobject_cast<QPushButton*>(&control);
        // The check that follows uses the size hint of a button, so a label named on the command
        // line fails here.
        ASSERT_NE(button, nullptr);
        QFont larger = button->font();
        // A button at 8 pt, for instance, must be too narrow for its own hint at 8.5 pt.
        larger.setPointSizeF(size + 0.5);
        button->setFont(larger);
        EXPECT_GT(button->sizeHint().width(), button->width());
    }
}

TEST(WindowFontTest, SegoeUiThenFontsOfItsWidthsThenThePlatformFont) {
    // The fallback has a size other than 9 on purpose: the last two cases then prove that the size
    // is set and not inherited. QFont keeps a requested family name even if it is not installed,
    // so the cases do not depend on the machine.
    const QFont platform(QStringLiteral("Platform Sans"), 11);
    struct TCase {
        const char* name;
        QStringList installed;
        const char* family;
    };
    // The order of preference decides, not the order of the installed list: Liberation Sans wins
    // although Arimo stands before it. The "case" row expects a match that ignores case and
    // returns the preferred spelling.
    const TCase cases[] = {
        {"segoe", {"DejaVu Sans", "Liberation Sans", "Segoe UI"}, "Segoe UI"},
        {"liberation", {"Arimo", "DejaVu Sans", "Liberation Sans"}, "Liberation Sans"},
        {"arimo", {"Carlito", "Arimo"}, "Arimo"},
        {"case", {"liberation sans"}, "Liberation Sans"},
        {"none", {"Carlito", "DejaVu Sans"}, "Platform Sans"},
        {"empty", {}, "Platform Sans"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const QFont font = WindowFont(row.installed, platform);
        EXPECT_EQ(font.family(), row.family);
        EXPECT_EQ(font.pointSizeF(), 9.0);
    }
}

TEST(WindowFontTest, TheLargestHalfPointThatFitsAndNeverBelowSeven) {
    QFont font = QApplication::font();
    font.setPointSizeF(9);
    const QStringList texts = {"Aktualizovat", "Vybrat soubor programu..."};
    // Measures the second text, the longer of the two, and rounds up because room is counted in
    // whole pixels: a width of 100.2 needs 101.
    const auto widthAt = [&](qreal size) {
        QFont sized = font;
        sized.setPointSizeF(size);
        return static_cast<int>(std::ceil(QFontMetricsF(sized).horizontalAdvance(texts[1])));
    };
    // Sizes round to whole pixels, so neighbouring half points may be equally wide.
    for (int room = widthAt(7) - 2; room <= widthAt(9) + 1; ++room) {
        SCOPED_TRACE(room);
        const qreal size = FittingPointSize(font, texts, room);
        EXPECT_GE(size, 7.0);
        EXPECT_LE(size, 9.0);
        // At 7 pt the text may still be too wide, because the lower limit wins over fitting; only
        // a larger size promises a fit.
        if (size > 7.0) {
            EXPECT_LE(widthAt(size), room);
        }
        // If the next half point also fitted, the size returned would not be the largest.
        if (size < 9.0) {
            EXPECT_GT(widthAt(size + 0.5), room);
        }
    }
    EXPECT_EQ(FittingPointSize(font, texts, widthAt(9)), 9.0);
    EXPECT_EQ(FittingPointSize(font, texts, 1), 7.0);
    // With no texts there is nothing to fit, so even a room of 0 leaves the full size.
    EXPECT_EQ(FittingPointSize(font, {}, 0), 9.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs first because it removes GoogleTest's own flags from argv; the count checked below then
    // covers only this program's arguments.
    testing::InitGoogleTest(&argc, argv);
    // QApplication picks its platform when it is constructed, so this has to be set before. The
    // offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: window_fit_test EXPECTED_FAMILY [SMALLER_CONTROL,...]\n");
        return 2;
    }
    gExpectedFamily = QString::fromLocal8Bit(argv[1]);
    if (argc == 3) {
        // Names are compared exactly with the object names, so the list takes no spaces around its
        // commas.
        gExpectedSmaller = QString::fromLatin1(argv[2]).split(QLatin1Char(','));
    }
    return RUN_ALL_TESTS();
}
