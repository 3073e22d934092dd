// Shows the main window and saves a picture of it: window_screenshot OUT.png
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "UMain.h"
#include "http_request.h"
#include "qt_translations.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshot OUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    LoadQtTranslations(app, QtTranslationsFolder());
    THttpLibrary http(BuildSigningKeys());
    TFormMain form;
    form.show();
    bool saved = false;
    QTimer::singleShot(300, [&] {
        saved = form.grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
