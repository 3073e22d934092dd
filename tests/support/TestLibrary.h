#pragma once

// The request layer's lifetime object of a core test binary (support/gtest_main.cpp holds one
// without keys), and a scope in which one holding a test's own signing keys takes its place.

#include "transfer/http_request.h"

class TLibraryWithKeys {
  public:
    explicit TLibraryWithKeys(TSigningKeys keys);
    ~TLibraryWithKeys();
    TLibraryWithKeys(const TLibraryWithKeys&) = delete;
    TLibraryWithKeys& operator=(const TLibraryWithKeys&) = delete;
};
