#include <gtest/gtest.h>

#include "http_request.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    THttpLibrary http;
    return RUN_ALL_TESTS();
}
