#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "TestLibrary.h"

namespace {

// The binary's library; a test with keys of its own replaces it for its scope, so its requests
// start on connections of their own too.
std::optional<THttpLibrary> gLibrary;

}  // namespace

THttpLibrary& TestLibrary() {
    return *gLibrary;
}

TUpdateSettings TestSettings(TResultOf<TSigningKeys> keys) {
    TUpdateSettings settings = BuildSettings();
    settings.signingKeys = std::move(keys);
    return settings;
}

TLibraryWithKeys::TLibraryWithKeys(TResultOf<TSigningKeys> keys) {
    gLibrary.reset();
    gLibrary.emplace(TestSettings(std::move(keys)));
}

TLibraryWithKeys::~TLibraryWithKeys() {
    gLibrary.reset();
    gLibrary.emplace(TestSettings());
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    gLibrary.emplace(TestSettings());
    const int status = RUN_ALL_TESTS();
    gLibrary.reset();
    return status;
}
