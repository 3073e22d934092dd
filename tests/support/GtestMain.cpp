#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "TestLibrary.h"
#include "transfer/http_request.h"

namespace {

// One library lives at a time; a test with keys of its own replaces it for its scope.
std::optional<THttpLibrary> gLibrary;

}  // namespace

TLibraryWithKeys::TLibraryWithKeys(TSigningKeys keys) {
    gLibrary.reset();
    gLibrary.emplace(std::move(keys));
}

TLibraryWithKeys::~TLibraryWithKeys() {
    gLibrary.reset();
    gLibrary.emplace();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    gLibrary.emplace();
    const int status = RUN_ALL_TESTS();
    gLibrary.reset();
    return status;
}
