// Shows the main window and saves a picture of it: window_screenshot OUT.png
// With "refused-signature" it saves the error box a refused update document ends in instead:
// window_screenshot OUT.png refused-signature
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "UMain.h"
#include "build_settings.h"
#include "messages.h"
#include "qt_translations.h"
#include "transfer/http_request.h"

int main(int argc, char** argv) {
    const bool refusedSignature = argc == 3 && std::strcmp(argv[2], "refused-signature") == 0;
    if (argc != 2 && !refusedSignature) {
        std::fprintf(stderr, "usage: window_screenshot OUT.png [refused-signature]\n");
        return 2;
    }
    QApplication app(argc, argv);
    LoadQtTranslations(app, QtTranslationsFolder());
    THttpLibrary http(BuildSettings());
    TFormMain form(http);
    form.show();
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool saved = false;
    if (refusedSignature) {
        // The box as the update shows it when no key of the build accepts the document.
        QTimer::singleShot(300, [&] {
            QTimer::singleShot(300, [&] {
                if (QWidget* box = QApplication::activeModalWidget()) {
                    saved = box->grab().save(out);
                    box->close();
                }
            });
            form.ShowMsg(TMsgKind::Error, msg::ServerContactFailedMessage(msg::NotSignedReason()));
            app.quit();
        });
    } else {
        QTimer::singleShot(300, [&] {
            saved = form.grab().save(out);
            app.quit();
        });
    }
    app.exec();
    return saved ? 0 : 1;
}
