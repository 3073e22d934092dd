// SHA-256 through OpenSSL's libcrypto, already in the process through libcurl and several times
// faster than libsodium's portable code.

#include <openssl/evp.h>

#include <memory>

#include "platform/sha256_engine.h"

namespace {

// Fetched once: an implicit fetch on every start costs a lookup in the provider tables.
const EVP_MD* Sha256Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

}  // namespace

struct TSha256Engine::TState {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
    bool ok = false;

    void Start() {
        ok = context && Sha256Method() != nullptr &&
             EVP_DigestInit_ex(context.get(), Sha256Method(), nullptr) == 1;
    }
};

TSha256Engine::TSha256Engine() : state_(std::make_unique<TState>()) {
    state_->Start();
}

TSha256Engine::~TSha256Engine() = default;

void TSha256Engine::Add(const void* data, std::size_t size) {
    if (state_->ok && size > 0) {
        state_->ok = EVP_DigestUpdate(state_->context.get(), data, size) == 1;
    }
}

bool TSha256Engine::FinishInto(std::array<unsigned char, 32>& digest) {
    unsigned length = 0;
    const bool done = state_->ok &&
                      EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) == 1 &&
                      length == digest.size();
    state_->Start();
    return done;
}
