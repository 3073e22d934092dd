// SHA-256 through CNG (BCryptHash), the system's own implementation with its CPU extensions.

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "platform/sha256_engine.h"

namespace {

// Opened once for the process: opening a provider is far dearer than a hash object.
BCRYPT_ALG_HANDLE Sha256Provider() {
    // Initialised once even when threads race here. A failed open is kept as null for the life of
    // the process, so every later Start fails as well.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        return BCRYPT_SUCCESS(
                   BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
                   ? handle
                   : nullptr;
    }();
    return provider;
}

}  // namespace

// A failed piece turns `ok` false until the next Start, so Add skips the rest and a message that
// lost a piece never yields a digest.
struct TSha256Engine::TState {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;

    TState() = default;
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;
    ~TState() { Close(); }

    void Start() {
        Close();
        ok = Sha256Provider() != nullptr &&
             BCRYPT_SUCCESS(BCryptCreateHash(Sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0));
    }

    void Close() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
            hash = nullptr;
        }
        ok = false;
    }
};

TSha256Engine::TSha256Engine() : state_(std::make_unique<TState>()) {
    state_->Start();
}

TSha256Engine::~TSha256Engine() = default;

void TSha256Engine::Add(const void* data, std::size_t size) {
    // BCryptHashData counts in ULONG, 32 bits on Windows.
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (state_->ok && size > 0) {
        // A 5 GiB buffer goes in as five pieces of 1 GiB; cast to ULONG whole, its size would be
        // cut to 1 GiB.
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
        state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, piece, 0));
        bytes += piece;
        size -= piece;
    }
}

bool TSha256Engine::FinishInto(std::array<unsigned char, 32>& digest) {
    const bool done =
        state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(),
                                                      static_cast<ULONG>(digest.size()), 0));
    // A finished CNG hash takes no more data, so the next message needs a new one. `done` is
    // worked out first because Start overwrites `ok`.
    state_->Start();
    return done;
}
