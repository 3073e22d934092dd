// Runs one update through the real window in a process of its own, as a person would, for tests
// that kill it half-way or run two at once:
//   update_driver PROGRAM_FILE OUT_FILE [--stop-at-step LINE] [--file-size-limit BYTES]
// It chooses PROGRAM_FILE, presses the update button, answers the confirmation with Yes and
// every other box with OK, and appends each box to OUT_FILE as "Title: text" (line breaks
// shown as " | "). With --stop-at-step it stops when the update logs exactly LINE as a step;
// with --file-size-limit it stops at the first write that would make a file larger; either way
// it then creates OUT_FILE.stop and waits to be killed. Ends with 0 when the update ended the
// application.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ModalAnswer.h"
#include "UMain.h"
#include "WindowControls.h"
#include "build_settings.h"
#include "system/event_log.h"
#include "transfer/http_request.h"

namespace {

char gStopMarker[4096];

// Marks where the process stands and waits for the test's SIGKILL; safe inside a signal handler.
[[noreturn]] void StopHere() {
    const int marker = ::open(gStopMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) {
        ::close(marker);
    }
    for (;;) {
        ::pause();
    }
}

void OnFileSizeExceeded(int) {
    StopHere();
}

void LimitFileSize(rlim_t bytes) {
    struct sigaction action {};
    action.sa_handler = OnFileSizeExceeded;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Takes the update's log instead of the system's, to stop at one of its steps.
class TStopAtStep final : public TLogSink {
  public:
    explicit TStopAtStep(std::string line) : line_(std::move(line)) {}
    void Write(TLogLevel level, const std::string& line) override {
        if (level == TLogLevel::Step && line == line_) {
            StopHere();
        }
    }

  private:
    std::string line_;
};

std::string OneLine(QString text) {
    return text.replace(QStringLiteral("\r\n"), QStringLiteral(" | ")).toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: update_driver PROGRAM_FILE OUT_FILE [options]\n");
        return 2;
    }
    const std::string program = argv[1];
    const std::string out = argv[2];
    std::snprintf(gStopMarker, sizeof gStopMarker, "%s.stop", out.c_str());
    std::string stopAtStep;
    long long fileSizeLimit = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--stop-at-step") {
            stopAtStep = argv[i + 1];
        } else if (option == "--file-size-limit") {
            fileSizeLimit = std::atoll(argv[i + 1]);
        }
    }

    QApplication app(argc, argv);
    THttpLibrary http(BuildSettings());
    TFormMain form(http);
    TModalAnswers answers;
    if (!ShowAndChooseProgram(form, answers, program)) {
        return 3;
    }

    std::ofstream log(out, std::ios::app);
    for (int box = 0; box < 8; ++box) {
        answers.Then([&log](QWidget* modal) {
            if (qobject_cast<QMessageBox*>(modal) != nullptr) {
                log << modal->windowTitle().toStdString() << ": " << OneLine(BoxText(modal))
                    << std::endl;
            }
            PressOrClose(modal, {QMessageBox::Yes, QMessageBox::Ok});
        });
    }
    TStopAtStep stopper(stopAtStep);
    const TScopedLogSink stopLog(stopper);
    if (fileSizeLimit > 0) {
        LimitFileSize(static_cast<rlim_t>(fileSizeLimit));
    }

    return ClickUpdate(form) ? 0 : 1;
}
