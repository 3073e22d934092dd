#pragma once

// The system's own SHA-256, one implementation per platform: libcrypto (sha256_posix.cpp) or
// CNG (sha256_win.cpp). TSha256 in signature.h is what the rest of the core uses.

#include <array>
#include <cstddef>
#include <memory>

class TSha256Engine {
  public:
    TSha256Engine();
    ~TSha256Engine();
    TSha256Engine(const TSha256Engine&) = delete;
    TSha256Engine& operator=(const TSha256Engine&) = delete;

    void Add(const void* data, std::size_t size);
    // The digest of what was added; false when the system's implementation failed. The hash
    // starts anew either way.
    bool FinishInto(std::array<unsigned char, 32>& digest);

  private:
    struct TState;
    std::unique_ptr<TState> state_;
};
