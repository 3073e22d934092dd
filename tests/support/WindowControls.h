#pragma once

// The window driven as a person would, for the window's tests and the tools that run it.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class TModalAnswers;

// The control of `form` named `name`; a missing one fails the test that asked for it.
template <typename T>
T* Control(const QWidget& form, const char* name) {
    T* control = form.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

// Picks the program as a person would, through the drop-down list's keyboard.
void PickProgram(QWidget& form, int index);

// Shows `form` and chooses `programFile` through the select button's file dialog, which
// `inspect` sees first; false when the window never appeared.
bool ShowAndChooseProgram(QWidget& form, TModalAnswers& answers, const std::string& programFile,
                          std::function<void(QFileDialog&)> inspect = nullptr);

// Clicks the update button with the application's loop running and tells whether the update
// ended the application; an update that does not end it leaves the loop to the caller.
bool ClickUpdate(QWidget& form);
