#pragma once

// The window's font and the fitting of fixed texts into controls whose sizes never change.

#include <QFont>
#include <QStringList>

class QWidget;

// Segoe UI, for which the layout was drawn, then installed fonts of nearly its widths.
QStringList PreferredWindowFamilies();

// The first preferred family among `installed`, else `platformFont`; always 9 pt.
QFont WindowFont(const QStringList& installed, const QFont& platformFont);
// The same for this system's fonts and the application's font.
QFont WindowFont();

// Width, in device-independent pixels, that a text may take in `control` without being cut:
// a label's contents, or a button's label area within the style's margins and beside its icon.
int TextRoom(const QWidget& control);

// The largest point size from `font`'s own down to 7, in half points, at which every one of
// `texts` fits `room`; 7 when none does.
qreal FittingPointSize(const QFont& font, const QStringList& texts, int room);

// Gives `control` alone a smaller font when one of its fixed `texts` does not fit it.
void FitFixedTexts(QWidget& control, const QStringList& texts);
