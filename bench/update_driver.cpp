// Runs a whole update through the real window, as a person would: chooses EXE for the first
// program, reads for a while, presses the update button, reads the confirmation for a while,
// answers it with Yes and the last box with OK.
//   update_driver [--think-ms MS [--answer-ms MS]] EXE   exit code 0 only when the update
//       reported it was done, 3 when it found the program running, 1 when it ended otherwise;
//       --think-ms (default 0) is each of the two pauses, --answer-ms the one on the
//       confirmation where it differs
//   update_driver --addresses EXE NAME...   prints what the update of EXE writes and fetches
//                                           when the server lists the extra files NAME...
// The benchmark builds this source against the code before staging too, so it uses only what
// both have.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ModalAnswer.h"
#include "UMain.h"
#include "UProfiles.h"
#include "build_settings.h"
#include "transfer/http_request.h"

// The code before staging logs no steps; where it does, the driver prints when each was taken.
#if __has_include("system/event_log.h")
#include "system/event_log.h"
#define UPDATE_DRIVER_STEPS 1
#else
#define UPDATE_DRIVER_STEPS 0
#endif

namespace {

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

#if UPDATE_DRIVER_STEPS
// Each step the update logs, with the time since the click: where a run's time goes.
class TStepClock : public TLogSink {
  public:
    explicit TStepClock(const QElapsedTimer& clock) : clock_(clock) {}
    void Write(TLogLevel, const std::string& line) override {
        steps_.emplace_back(clock_.isValid() ? clock_.elapsed() : -1, line);
    }
    void Print() const {
        for (const auto& [at, line] : steps_) {
            std::fprintf(stderr, "update_driver: step at %lld ms: %s\n", static_cast<long long>(at),
                         line.c_str());
        }
    }

  private:
    const QElapsedTimer& clock_;
    std::vector<std::pair<qint64, std::string>> steps_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
    const bool addresses = argc >= 3 && std::string(argv[1]) == "--addresses";
    const bool think = argc >= 4 && std::string(argv[1]) == "--think-ms";
    const bool answer = argc == 6 && think && std::string(argv[3]) == "--answer-ms";
    if (argc != 2 && !addresses && !(think && (argc == 4 || answer))) {
        std::fprintf(stderr,
                     "usage: update_driver [--think-ms MS [--answer-ms MS]] EXE | update_driver "
                     "--addresses EXE NAME...\n");
        return 2;
    }
    if (addresses) {
        return PrintAddresses(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    const int thinkMs = think ? std::atoi(argv[2]) : 0;
    const int answerMs = answer ? std::atoi(argv[4]) : thinkMs;
    const std::string exe = argv[argc - 1];
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    THttpLibrary http(BuildSettings());

    TFormMain form(http);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        return 2;
    }
    TModalAnswers answers;
    answers.ThenChooseFile(exe);
    QTest::mouseClick(form.findChild<QPushButton*>("btnVybrat"), Qt::LeftButton);
    auto* update = form.findChild<QPushButton*>("btnAktualizace");
    if (!update->isEnabled()) {
        std::fprintf(stderr, "update_driver: the update button stayed disabled: %s\n",
                     form.findChild<QLabel*>("lblCil")->text().toLocal8Bit().constData());
        return 1;
    }

    // A person reads the window before the click. The file's choice has ended by now (the
    // selection fetches the document inside the button's click), so nothing runs meanwhile.
    QElapsedTimer reading;
    reading.start();
    QTest::qWait(thinkMs);
    const qint64 readBeforeClick = reading.elapsed();

    // The time from the click to the last box, less the time the confirmation stood open.
    QElapsedTimer clock;
#if UPDATE_DRIVER_STEPS
    TStepClock steps(clock);
    const TScopedLogSink logToSteps(steps);
#endif
    qint64 confirmShown = -1;
    qint64 confirmAnswered = -1;
    qint64 endShown = -1;
    QString lastText;
    // Any other box ends the update early; it is closed and its text reported.
    const auto press = [&lastText](QWidget* modal, QMessageBox::StandardButton button) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QAbstractButton* pressed = box != nullptr ? box->button(button) : nullptr;
        if (pressed == nullptr) {
            lastText = box != nullptr ? box->text() : modal->windowTitle();
            modal->close();
            return;
        }
        pressed->click();
    };
    answers.Then([&](QWidget* box) {
        // A person reads the confirmation before pressing Yes.
        QTimer::singleShot(answerMs, box, [&, box] {
            confirmAnswered = clock.elapsed();
            press(box, QMessageBox::Yes);
        });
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

    // The whole update runs inside the click's slot, so once the click returns the update has
    // ended, however it ended: an update that stopped early (a box about a running instance,
    // say) asks nobody to quit, and waiting for that would never end.
    QTimer::singleShot(0, [&] {
        clock.start();
        QTest::mouseClick(update, Qt::LeftButton);
        QCoreApplication::exit(0);
    });
    const int result = app.exec();

    const bool done = lastText.startsWith(QStringLiteral("Aktualizace dokončena. Nová verze"));
    if (!done || result != 0 || !answers.AllAnswered() || endShown < 0) {
        std::fprintf(stderr, "update_driver: the update did not end as done: %s\n",
                     lastText.toLocal8Bit().constData());
        // The process check looks at the whole machine, where another program may be running.
        return lastText.startsWith(QStringLiteral("Nalezeny spuštěné instance")) ? 3 : 1;
    }
    const qint64 confirmOpen = confirmAnswered - confirmShown;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "update_driver: updated in %lld ms (click to end, less %lld ms of the "
                 "open confirmation), peak RSS %ld KiB\n",
                 static_cast<long long>(endShown - confirmOpen),
                 static_cast<long long>(confirmOpen), usage.ru_maxrss);
    std::fprintf(stderr, "update_driver: confirmation shown at %lld ms, last box at %lld ms\n",
                 static_cast<long long>(confirmShown), static_cast<long long>(endShown));
    // What a timing of the whole process leaves out: the person's time, not the program's.
    std::fprintf(stderr,
                 "update_driver: paused %lld ms (%lld before the click, %lld on the "
                 "confirmation)\n",
                 static_cast<long long>(readBeforeClick + confirmOpen),
                 static_cast<long long>(readBeforeClick), static_cast<long long>(confirmOpen));
#if UPDATE_DRIVER_STEPS
    steps.Print();
#endif
    return 0;
}
