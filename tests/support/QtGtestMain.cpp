#include <gtest/gtest.h>

#include <QApplication>

#include "transfer/http_request.h"

// Window tests need the application object; they run on the offscreen platform.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    THttpLibrary http;
    return RUN_ALL_TESTS();
}
