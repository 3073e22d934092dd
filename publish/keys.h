#pragma once

// The publisher's signing key: made by `keygen`, read by `release --key`. The secret key file
// holds one line: the standard base64 of libsodium's 64-byte Ed25519 secret key (the 32-byte
// seed, then the public key), and a line feed. No Qt here.

#include <optional>
#include <ostream>
#include <string>

#include "signature.h"

// Writes a new key pair's secret key to `secretPath` (never over an existing file) and prints
// the public key on `out`, as UPDATE_SIGNING_KEYS takes it.
int KeyGen(const std::string& secretPath, std::ostream& out, std::ostream& err);

// The secret key in `path`; nothing, and why in `error`, when the file holds no such key.
std::optional<TSecretKey> ReadSecretKeyFile(const std::string& path, std::string& error);

// The public half of a secret key (its last 32 bytes).
TPublicKey PublicKeyOf(const TSecretKey& secretKey);

// The whole file at `path` (UTF-8); nothing when it cannot be read.
std::optional<std::string> ReadWholeFileAt(const std::string& path);
