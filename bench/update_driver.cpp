// Runs a whole update through the real window, as a person would: chooses EXE for the first
// program, presses the update button, answers the confirmation with Yes and the last box with OK.
//   update_driver EXE               exit code 0 only when the update reported it was done, 3 when
//                                   it found the program running
//   update_driver --addresses EXE NAME...   prints what the update of EXE writes and fetches
//                                           when the server lists the extra files NAME...
// Built twice: with connections shared between requests, and with every request on a new one
// (UPDATE_DRIVER_SHARING=0), as the updater made its requests before they were shared.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ModalAnswer.h"
#include "UMain.h"
#include "UProfiles.h"
#include "WindowControls.h"
#include "http_request.h"

namespace {

constexpr TConnectionSharing kSharing =
    UPDATE_DRIVER_SHARING ? TConnectionSharing::On : TConnectionSharing::Off;

int MajorOf(const std::string& exe) {
    const std::string version = GetFileVersionText(exe);
    return ReadInteger(version.substr(0, version.find('.')));
}

// What the update of EXE writes and fetches, for the benchmark to serve and check.
int PrintAddresses(const std::string& exe, const std::vector<std::string>& names) {
    TProgramProfile profile;
    GetProfile(0, profile);
    const int major = profile.majorMode ? MajorOf(exe) : 0;
    std::printf("tmpExe %s\nbak %s\n", profile.tmpExe.c_str(), profile.bak.c_str());
    std::printf("info %s\nbuild %s\n", EncodeUrlPath(InfoUrl(profile, major)).c_str(),
                EncodeUrlPath(ExeUrl(profile, major)).c_str());
    for (const std::string& name : names) {
        std::printf("file %s %s\n", name.c_str(),
                    EncodeUrlPath(FileUrl(profile, major, name)).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool addresses = argc >= 3 && std::string(argv[1]) == "--addresses";
    if (argc != 2 && !addresses) {
        std::fprintf(stderr, "usage: update_driver EXE | update_driver --addresses EXE NAME...\n");
        return 2;
    }
    if (addresses) {
        return PrintAddresses(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    const std::string exe = argv[1];
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    THttpLibrary http(kSharing);

    TFormMain form;
    TModalAnswers answers;
    if (!ShowAndChooseProgram(form, answers, exe)) {
        return 2;
    }
    auto* update = Control<QPushButton>(form, "btnAktualizace");
    if (!update->isEnabled()) {
        std::fprintf(stderr, "update_driver: the update button stayed disabled: %s\n",
                     Control<QLabel>(form, "lblCil")->text().toLocal8Bit().constData());
        return 1;
    }

    // The time from the click to the last box, less the time the confirmation stood open.
    QElapsedTimer clock;
    qint64 confirmShown = -1;
    qint64 confirmAnswered = -1;
    qint64 endShown = -1;
    QString lastText;
    // Any other box ends the update early; it is closed and its text reported.
    const auto press = [&lastText](QWidget* modal, QMessageBox::StandardButton button) {
        const QString text = BoxText(modal);
        if (!PressOrClose(modal, {button})) {
            lastText = text;
        }
    };
    answers.Then([&](QWidget* box) {
        confirmAnswered = clock.elapsed();
        press(box, QMessageBox::Yes);
    });
    answers.Then([&](QWidget* box) {
        lastText = qobject_cast<QMessageBox*>(box)->text();
        press(box, QMessageBox::Ok);
    });
    // A box counts as shown when Qt shows it, not when the answering timer next looks.
    struct TShowWatch : QObject {
        std::function<void()> onShow;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) {
                onShow();
            }
            return false;
        }
    } watch;
    watch.onShow = [&] { (confirmShown < 0 ? confirmShown : endShown) = clock.elapsed(); };
    app.installEventFilter(&watch);

    QTimer::singleShot(0, [&] {
        clock.start();
        QTest::mouseClick(update, Qt::LeftButton);
    });
    QTimer::singleShot(600000, [] { QCoreApplication::exit(1); });
    const int result = app.exec();

    const bool done = lastText.startsWith(QStringLiteral("Aktualizace dokončena. Nová verze"));
    if (!done || result != 0 || !answers.AllAnswered() || endShown < 0) {
        std::fprintf(stderr, "update_driver: the update did not end as done: %s\n",
                     lastText.toLocal8Bit().constData());
        // The process check looks at the whole machine, where another program may be running.
        return lastText.startsWith(QStringLiteral("Nalezeny spuštěné instance")) ? 3 : 1;
    }
    const qint64 confirmOpen = confirmAnswered - confirmShown;
    std::fprintf(stderr,
                 "update_driver: updated in %lld ms (click to end, less %lld ms of the "
                 "open confirmation)\n",
                 static_cast<long long>(endShown - confirmOpen),
                 static_cast<long long>(confirmOpen));
    return 0;
}
