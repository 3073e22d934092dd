#include <QApplication>

#include <exception>

#include "UMain.h"
#include "build_settings.h"
#include "handler_failure.h"
#include "qt_translations.h"
#include "transfer/http_request.h"

namespace {

// A failure that leaves a handler (memory ran out) reaches a Czech error
// box, its cause the system log, and the window stays usable.
class TUpdaterApplication : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            ShowHandlerFailure(activeWindow(), error);
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    TUpdaterApplication app(argc, argv);
    LoadQtTranslations(app, QtTranslationsFolder());
    THttpLibrary http(BuildSettings());
    TFormMain FormMain(http);
    // The boxes and the file dialog carry the window's icon too.
    QApplication::setWindowIcon(FormMain.windowIcon());
    FormMain.show();
    return app.exec();
}
