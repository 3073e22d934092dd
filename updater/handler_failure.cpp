#include "handler_failure.h"

#include <QMessageBox>
#include <QString>

#include "messages.h"
#include "step_result.h"
#include "system/event_log.h"

void ShowHandlerFailure(QWidget* parent, const std::exception& error) {
    LogFailure("a handler of the window", TStepResult::Failed("exception", error.what()));
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QString::fromStdString(msg::HandlerFailedMessage()), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
