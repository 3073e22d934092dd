#pragma once

// What the user reads when a handler of the window leaves with an exception: a Czech box, with
// the exception's English text in the system log.

#include <exception>

class QWidget;

void ShowHandlerFailure(QWidget* parent, const std::exception& error);
