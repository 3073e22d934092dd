#pragma once

// The request layer's lifetime object of a core test binary (support/GtestMain.cpp holds one
// with the build's settings and no signing keys), and a scope in which one holding a test's
// own signing keys takes its place. A test hands TestLibrary() to what makes requests.

#include "build_settings.h"
#include "transfer/http_request.h"

// The library in force: the binary's, or the one a TLibraryWithKeys put in its place.
THttpLibrary& TestLibrary();

// The build's settings with `keys` in place of its own.
TUpdateSettings TestSettings(TResultOf<TSigningKeys> keys = TSigningKeys{});

class TLibraryWithKeys {
  public:
    explicit TLibraryWithKeys(TResultOf<TSigningKeys> keys);
    ~TLibraryWithKeys();
    TLibraryWithKeys(const TLibraryWithKeys&) = delete;
    TLibraryWithKeys& operator=(const TLibraryWithKeys&) = delete;
};
