/*
 * Makes a signing key pair and reads a secret key back, from a file or from text already in hand.
 * ReadSecretKeyFile bounds the read, leaves the decoding to ReadSecretKeyText and then checks how
 * the file is kept, so text from elsewhere gets the same decoding without that last check. A key
 * is returned only after a trial signature verifies against its own public half.
 */
#include "keys.h"

#include <algorithm>

#include "files/paths.h"
#include "input_file.h"
#include "platform/secret_file.h"

int KeyGen(const std::string& secretPath, std::ostream& out, std::ostream& err) {
    const std::optional<TSigningKeyPair> pair = GenerateSigningKeyPair();
    if (!pair) {
        err << "aktualizace-publish: no key pair could be made (the system's random source "
               "failed)\n";
        return 1;
    }
    const std::string secret(pair->secretKey.begin(), pair->secretKey.end());
    // Stored before anything is printed, so a public key appears on `out` only once its secret key
    // was written.
    if (TStepResult written = WriteNewSecretFile(secretPath, EncodeBase64(secret) + "\n");
        written.Failed()) {
        err << "aktualizace-publish: the secret key cannot be written to " << secretPath << " ("
            << written.Text() << "); an existing file is never replaced\n";
        return 1;
    }
    out << PublicKeyText(pair->publicKey) << "\n";
    // The advice goes to `err`, which leaves `out` with the bare key line for a script to capture.
    err << "Secret key written to " << secretPath
        << " (owner only). Keep it offline; configure the updater with the public key above:\n"
           "  cmake --preset release -DUPDATE_SIGNING_KEYS="
        << PublicKeyText(pair->publicKey) << "\n";
    return 0;
}

namespace {

TStepResult NoKey(std::string why) {
    return TStepResult::Failed("read key", std::move(why));
}

}  // namespace

TResultOf<TSecretKey> ReadSecretKeyFile(const std::string& path) {
    const TResultOf<std::string> text = ReadInputText(path, kLargestKeyFile);
    if (text.Failed()) {
        return NoKey("the key file " + path + ": " + text.Failure().Reason());
    }
    TResultOf<TSecretKey> key = ReadSecretKeyText(*text, path);
    // A key others may read signs for them too; one they may change signs for them alone.
    if (key.Ok()) {
        if (TStepResult kept = CheckSecretFileKept(path); kept.Failed()) {
            return NoKey("the key file " + path + ": " + kept.Reason());
        }
    }
    return key;
}

TResultOf<TSecretKey> ReadSecretKeyText(const std::string& text, const std::string& source) {
    if (text.size() > kLargestKeyFile) {
        return NoKey(source + " is no secret key file (too large)");
    }
    // Without a line feed, find() gives npos and the whole text is the line; later lines are
    // ignored. A CRLF ending loses its carriage return below, before the base64 is decoded.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::optional<std::string> bytes = DecodeBase64(line);
    if (!bytes || bytes->size() != kSecretKeyBytes) {
        return NoKey(source + " holds no secret key (its first line must be base64 of " +
                     std::to_string(kSecretKeyBytes) + " bytes, as keygen writes it)");
    }
    TSecretKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // A key whose halves do not belong together would sign what no build accepts.
    const std::string probe = "aktualizace-publish key check";
    if (!VerifyDetached({PublicKeyOf(key)}, probe, SignDetached(key, probe))) {
        return NoKey(source + " holds no valid key pair (its public half does not match its seed)");
    }
    return key;
}

TPublicKey PublicKeyOf(const TSecretKey& secretKey) {
    TPublicKey key;
    // The seed in front is as long as the public key, 32 bytes, so kPublicKeyBytes serves as the
    // offset and bytes 32 to 63 are copied.
    std::copy(secretKey.begin() + kPublicKeyBytes, secretKey.end(), key.begin());
    return key;
}
