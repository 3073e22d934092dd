#pragma once

class QWidget;

// Once `box` is shown it is brought to the front and given the keyboard, on Windows through
// the system's own foreground window too, and takes them back when a program opening its
// window just after the box (the new build the update has started) took them.
void TakeKeyboardWhenShown(QWidget& box);
