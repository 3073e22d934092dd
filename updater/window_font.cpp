/*
 * Picks the window's font and shrinks it where a control's fixed texts would be cut. FitFixedTexts
 * measures the control's free width with TextRoom, then has FittingPointSize try smaller sizes
 * until AllFit accepts one. Sizes are measured with the control's current font, so that must be
 * set before fitting.
 */
#include "window_font.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <cmath>

namespace {

constexpr int kWindowPointSize = 9;
constexpr qreal kSmallestPointSize = 7.0;
constexpr qreal kPointStep = 0.5;

// Fixed in the style itself: the gap between a button's icon and its text.
constexpr int kButtonIconSpacing = 4;

int ButtonTextRoom(const QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    if (button.isDefault()) {
        option.features |= QStyleOptionButton::DefaultButton;
    }
    if (button.autoDefault()) {
        option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    if (button.isFlat()) {
        option.features |= QStyleOptionButton::Flat;
    }
    // What the style adds around a label of no width: its frame and margins.
    const QSize frame = button.style()->sizeFromContents(QStyle::CT_PushButton, &option,
                                                         QSize(0, button.height()), &button);
    // With a frame of 12 px and a 16 px icon, a button 100 px wide leaves 100 - 12 - (16 + 4) = 68
    // px.
    int room = button.width() - frame.width();
    if (!button.icon().isNull()) {
        room -= button.iconSize().width() + kButtonIconSpacing;
    }
    return room;
}

int LabelTextRoom(const QLabel& label) {
    // A negative indent is Qt's "choose automatically" value and counts as 0 here, so it cannot
    // widen the room.
    return label.contentsRect().width() - 2 * label.margin() - std::max(label.indent(), 0);
}

bool AllFit(const QFont& font, const QStringList& texts, int room) {
    const QFontMetricsF metrics(font);
    for (const QString& text : texts) {
        // Rounded up, so a text 50.2 px wide needs 51 px of room.
        if (std::ceil(metrics.horizontalAdvance(text)) > room) {
            return false;
        }
    }
    return true;
}

}  // namespace

QStringList PreferredWindowFamilies() {
    // Liberation Sans and Arimo share Arial's widths, within 1 % of Segoe UI's; Carlito is 7 %
    // narrower and Roboto's line does not fit a 15 px label, so neither is on the list.
    return {QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")};
}

QFont WindowFont(const QStringList& installed, const QFont& platformFont) {
    QFont font = platformFont;
    // The order of the preferred list decides, not the order of the installed fonts.
    for (const QString& family : PreferredWindowFamilies()) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            font = QFont(family);
            break;
        }
    }
    font.setPointSize(kWindowPointSize);
    return font;
}

QFont WindowFont() {
    return WindowFont(QFontDatabase::families(), QApplication::font());
}

int TextRoom(const QWidget& control) {
    if (const auto* button = qobject_cast<const QPushButton*>(&control)) {
        return ButtonTextRoom(*button);
    }
    if (const auto* label = qobject_cast<const QLabel*>(&control)) {
        return LabelTextRoom(*label);
    }
    return control.contentsRect().width();
}

qreal FittingPointSize(const QFont& font, const QStringList& texts, int room) {
    QFont candidate = font;
    // From 9 pt this tries 9, 8.5, 8 and 7.5; 7 is returned unmeasured as the floor, even if the
    // texts are still too wide. A font sized in pixels reports -1 and skips the loop.
    for (qreal size = font.pointSizeF(); size > kSmallestPointSize; size -= kPointStep) {
        candidate.setPointSizeF(size);
        if (AllFit(candidate, texts, room)) {
            return size;
        }
    }
    return kSmallestPointSize;
}

void FitFixedTexts(QWidget& control, const QStringList& texts) {
    const QFont font = control.font();
    const qreal size = FittingPointSize(font, texts, TextRoom(control));
    // The font is only ever made smaller. A repeated call starts from the reduced size, so shorter
    // texts do not bring the old size back, and a pixel-sized font (-1) is left alone.
    if (size < font.pointSizeF()) {
        QFont smaller = font;
        smaller.setPointSizeF(size);
        control.setFont(smaller);
    }
}
