#pragma once

// Ed25519 signatures, SHA-256, base64 and the publisher's keys a build trusts, for signed
// updates. libsodium does the signatures, its headers staying inside signature.cpp; SHA-256
// runs on the system's own fast implementation (platform/sha256_*.cpp), as every byte of an
// update passes through it.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "step_result.h"

class TFileBytes;

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;

using TPublicKey = std::array<unsigned char, kPublicKeyBytes>;
using TSecretKey = std::array<unsigned char, kSecretKeyBytes>;

struct TSigningKeyPair {
    TPublicKey publicKey{};
    TSecretKey secretKey{};
};

// Standard alphabet with "=" padding.
std::string EncodeBase64(std::string_view bytes);
// The strict reverse of EncodeBase64: any other character, a blank, missing or extra padding or
// unused bits that are not zero give nothing, so one value has exactly one spelling.
std::optional<std::string> DecodeBase64(std::string_view text);

// SHA-256 of bytes that arrive in pieces. Past the first 256 KiB the pieces are copied to a thread
// of the hash's own, so a transfer that hashes its body spends a copy on them, not the hash.
class TSha256 {
  public:
    TSha256();
    ~TSha256();
    TSha256(TSha256&&) noexcept;
    TSha256& operator=(TSha256&&) noexcept;

    void Add(const void* data, std::size_t size);
    void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
    // The same for a block the caller is done with, which comes back empty: where the hash runs
    // on its thread, the block's buffer goes there as it is and another one comes back.
    void AddBlock(std::vector<char>& block);
    // 64 lowercase hexadecimal digits; the hash then starts anew. Empty only when the system's
    // implementation failed, which no listed hash ever equals.
    std::string FinishHex();

  private:
    struct TState;
    std::unique_ptr<TState> state_;
};

std::string Sha256Hex(std::string_view bytes);
// SHA-256 of a file read through its own handle, a piece at a time.
TResultOf<std::string> Sha256Of(const TFileBytes& file);

// A new key pair from the system's random source; nothing when the library cannot start.
std::optional<TSigningKeyPair> GenerateSigningKeyPair();
// The 64-byte detached Ed25519 signature of `message`.
std::string SignDetached(const TSecretKey& secretKey, std::string_view message);
// Whether any of `keys` accepts `signature` (64 bytes) for `message`.
bool VerifyDetached(const std::vector<TPublicKey>& keys, std::string_view message,
                    std::string_view signature);

// A public key as written in the build setting and in documents: base64 of its 32 bytes.
std::string PublicKeyText(const TPublicKey& key);
std::optional<TPublicKey> ReadPublicKey(std::string_view text);

// The publisher's keys a build trusts. With none, documents need no signature.
struct TSigningKeys {
    std::vector<TPublicKey> keys;

    // Whether documents must be signed.
    bool Required() const { return !keys.empty(); }
};

// UPDATE_SIGNING_KEYS: empty, or base64 public keys separated by commas, with blanks and tabs
// allowed around each. Anything else is a failure (with the user's text), never an empty list.
TResultOf<TSigningKeys> ParseSigningKeys(std::string_view setting);

// Whether documents must be signed under `keys`: with keys, or with a setting that names some
// badly.
inline bool SignatureRequired(const TResultOf<TSigningKeys>& keys) {
    return !keys.Ok() || keys->Required();
}
