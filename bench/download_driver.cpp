// Downloads one file through the window's own download path, as the update procedure does:
// download_driver URL DEST. Exit code 0 only when DownloadFile reported success.
#include <QApplication>
#include <QProgressBar>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "UMain.h"
#include "transfer/http_request.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_driver URL DEST\n");
        return 2;
    }
    // No display is needed, and the window still lays out, paints and processes its events.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    THttpLibrary http;
    TFormMain form;
    form.show();

    auto* bar = form.findChild<QProgressBar*>(QStringLiteral("pbProgress"));
    if (bar == nullptr) {
        std::fprintf(stderr, "download_driver: the window has no pbProgress\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string dest = argv[2];
    bool downloaded = false;
    // Started from the event loop once the window is up, like a click on the update button.
    QTimer::singleShot(0, &form, [&] {
        bar->setValue(0);
        bar->show();
        const auto start = std::chrono::steady_clock::now();
        downloaded = form.DownloadFile(url, dest);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        bar->hide();
        std::fprintf(stderr, "download_driver: %s in %.1f ms, bar at %d\n",
                     downloaded ? "downloaded" : "failed", took.count(), bar->value());
        app.quit();
    });
    app.exec();
    return downloaded ? 0 : 1;
}
