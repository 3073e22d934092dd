#pragma once

// The publisher's signing key: made by `keygen`, read by `release --key`. The secret key file
// holds one line: the standard base64 of libsodium's 64-byte Ed25519 secret key (the 32-byte
// seed, then the public key), and a line feed. No Qt here.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "step_result.h"
#include "trust/signature.h"

// Writes a new key pair's secret key to `secretPath` (never over an existing file) and prints
// the public key on `out`, as UPDATE_SIGNING_KEYS takes it.
int KeyGen(const std::string& secretPath, std::ostream& out, std::ostream& err);

// The secret key in `path`; when the file holds no such key, the failure's reason says why.
TResultOf<TSecretKey> ReadSecretKeyFile(const std::string& path);
// The same for a key file's text that came from `source` ("standard input"), for messages.
TResultOf<TSecretKey> ReadSecretKeyText(const std::string& text, const std::string& source);
// A key file is one line of 88 characters; anything far larger is no key file.
inline constexpr std::size_t kLargestKeyFile = 4096;

// The public half of a secret key (its last 32 bytes).
TPublicKey PublicKeyOf(const TSecretKey& secretKey);
