#pragma once

// What a Qt file dialog lists, read from its own list view, for the window's tests on every
// system; it needs Qt Widgets only (the Windows Qt has no Qt Test).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QListView>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <functional>

// Runs the event loop until `condition` holds or `milliseconds` have passed.
inline bool WaitForCondition(const std::function<bool()>& condition, int milliseconds) {
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// The names the dialog's list shows as choosable once its folder has been read, `expected`
// among them; sorted.
inline QStringList ListedNames(QFileDialog& dialog, const QStringList& expected) {
    auto* list = dialog.findChild<QListView*>("listView");
    if (list == nullptr) {
        return {"(no list)"};
    }
    const auto names = [list] {
        QStringList shown;
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            const QModelIndex index = list->model()->index(row, 0, root);
            if (list->model()->flags(index).testFlag(Qt::ItemIsEnabled)) {
                shown << index.data().toString();
            }
        }
        shown.sort();
        return shown;
    };
    const auto listsExpected = [&] {
        const QStringList shown = names();
        return std::all_of(expected.begin(), expected.end(),
                           [&shown](const QString& name) { return shown.contains(name); });
    };
    if (WaitForCondition(listsExpected, 10000)) {
        // Whatever else the folder's reading would add has arrived by now.
        WaitForCondition([] { return false; }, 200);
    }
    return names();
}
