/*
 * Base64, SHA-256 in hex and detached signatures, the last made and checked with libsodium. The
 * strings that carry signatures and hashes hold raw bytes, and base64 is only their text form, so
 * a signature must be decoded before it goes to VerifyDetached. Failure shows in the result:
 * nullopt, false or an empty string. The functions that generate, sign and verify ask SodiumReady
 * before their first libsodium call.
 */
#include "signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for whatever is outside the alphabet, "=" and white space included, so DecodeBase64
// refuses line breaks and stray padding.
int Base64Value(char c) {
    const std::size_t at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// libsodium picks its implementations once; every entry point asks first.
bool SodiumReady() {
    // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static keeps
    // the first answer, so a failure lasts for the rest of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
            // the bytes already in the group.
            const auto byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0U;
            group = (group << 8) | byte;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of n bytes gives n + 1 digits, then "=". The single byte 0x4D makes the
            // group 0x4D0000, digits 19 and 16, thus "TQ==".
            text += k <= count ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    // Empty text passes and decodes to an empty string, so callers check the length themselves.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::string_view quad = text.substr(i, 4);
        // Padding only at the very end: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last && quad[3] == '=') {
            padding = quad[2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int value = k < 4 - padding ? Base64Value(quad[k]) : 0;
            if (value < 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // "TQ==" leaves two padding places and one byte. "TR==" would give that same byte but sets
        // bit 12 of the group, so it is refused: each byte string has just one accepted text.
        const std::size_t count = 3 - padding;
        // The bits the padding leaves unused must be zero.
        if ((group & ((1U << (8 * padding)) - 1)) != 0) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < count; ++k) {
            bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
        }
    }
    return bytes;
}

std::string TSha256::FinishHex() {
    std::array<unsigned char, 32> digest{};
    // The empty string returned on failure can never equal a real hash, which has 64 digits.
    if (!FinishInto(digest)) {
        return {};
    }
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::string_view bytes) {
    TSha256 hash;
    hash.Add(bytes);
    return hash.FinishHex();
}

std::optional<TSigningKeyPair> GenerateSigningKeyPair() {
    // libsodium writes these sizes through bare pointers, so a mismatch with the arrays must stop
    // the build.
    static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
    static_assert(kSecretKeyBytes == crypto_sign_SECRETKEYBYTES);
    TSigningKeyPair pair;
    if (!SodiumReady() || crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data()) != 0) {
        return std::nullopt;
    }
    return pair;
}

std::string SignDetached(const TSecretKey& secretKey, std::string_view message) {
    static_assert(kSignatureBytes == crypto_sign_BYTES);
    std::string signature(kSignatureBytes, '\0');
    if (!SodiumReady() ||
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             Bytes(message), message.size(), secretKey.data()) != 0) {
        return {};
    }
    return signature;
}

bool VerifyDetached(const std::vector<TPublicKey>& keys, std::string_view message,
                    std::string_view signature) {
    // The verify call takes no signature length and reads a fixed number of bytes, so the size is
    // checked first. With no keys the result is false.
    if (signature.size() != kSignatureBytes || !SodiumReady()) {
        return false;
    }
    return std::any_of(keys.begin(), keys.end(), [&](const TPublicKey& key) {
        return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                           key.data()) == 0;
    });
}

std::string PublicKeyText(const TPublicKey& key) {
    return EncodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::optional<TPublicKey> ReadPublicKey(std::string_view text) {
    const std::optional<std::string> bytes = DecodeBase64(text);
    if (!bytes || bytes->size() != kPublicKeyBytes) {
        return std::nullopt;
    }
    TPublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}
