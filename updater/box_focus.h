#pragma once

class QWidget;

// Once `box` is shown it is brought to the front and given the keyboard, on Windows through
// the system's own foreground window too: a program the update has just started may have
// taken both, and the box that says so must be answerable without a click.
void TakeKeyboardWhenShown(QWidget& box);
