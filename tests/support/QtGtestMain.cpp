#include <gtest/gtest.h>

#include <QApplication>

#include <optional>

#include "TestLibrary.h"

namespace {

// For the tests' own requests; each window made without one holds a library of its own.
std::optional<THttpLibrary> gLibrary;

}  // namespace

THttpLibrary& TestLibrary() {
    return *gLibrary;
}

// Window tests need the application object; they run on the offscreen platform.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    gLibrary.emplace(BuildSettings());
    const int status = RUN_ALL_TESTS();
    gLibrary.reset();
    return status;
}
