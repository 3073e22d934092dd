// sign_tool keygen SECRET_FILE PUBLIC_FILE
// sign_tool sign SECRET_FILE SERVER_FOLDER VERZE SOUBORY NAME FILE [NAME FILE]...
// The demo's stand-in for a publisher's tools. keygen writes a new key pair as base64 (the
// public key as UPDATE_SIGNING_KEYS takes it). sign prints the `otisky` of the named files
// (the new build first, under its tmpExe name) on one line and their `podpis` on the next.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signature.h"
#include "signed_update.h"

namespace {

int Usage() {
    std::fputs(
        "usage: sign_tool keygen SECRET_FILE PUBLIC_FILE\n"
        "       sign_tool sign SECRET_FILE SERVER_FOLDER VERZE SOUBORY NAME FILE [NAME FILE]...\n",
        stderr);
    return 2;
}

// Written beside the target and renamed over it, so a key file is never half written.
bool WriteTextFile(const std::string& path, const std::string& text) {
    const std::string side = path + ".part";
    {
        std::ofstream out(side, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        out.close();
        if (!out) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(side, path, error);
    return !error;
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> HashOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    TSha256 hash;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        hash.Add(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return hash.FinishHex();
}

int KeyGen(const std::string& secretPath, const std::string& publicPath) {
    const std::optional<TSigningKeyPair> pair = GenerateSigningKeyPair();
    if (!pair) {
        std::fputs("sign_tool: no key pair could be made\n", stderr);
        return 1;
    }
    const std::string secret(pair->secretKey.begin(), pair->secretKey.end());
    if (!WriteTextFile(secretPath, EncodeBase64(secret)) ||
        !WriteTextFile(publicPath, PublicKeyText(pair->publicKey))) {
        std::fputs("sign_tool: the key files could not be written\n", stderr);
        return 1;
    }
    return 0;
}

int Sign(int argc, char** argv) {
    const std::optional<std::string> line = ReadFirstLine(argv[2]);
    const std::optional<std::string> secret = line ? DecodeBase64(*line) : std::nullopt;
    if (!secret || secret->size() != kSecretKeyBytes) {
        std::fprintf(stderr, "sign_tool: %s holds no secret key\n", argv[2]);
        return 1;
    }
    TSecretKey key;
    std::copy(secret->begin(), secret->end(), key.begin());
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 6; i + 1 < argc; i += 2) {
        const std::optional<std::string> hash = HashOfFile(argv[i + 1]);
        if (!hash) {
            std::fprintf(stderr, "sign_tool: %s cannot be read\n", argv[i + 1]);
            return 1;
        }
        entries.emplace_back(argv[i], *hash);
    }
    const std::string otisky = HashListText(entries);
    const std::string podpis =
        EncodeBase64(SignDetached(key, SignedUpdateText(argv[3], argv[4], argv[5], otisky)));
    std::printf("%s\n%s\n", otisky.c_str(), podpis.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 4) {
        return KeyGen(argv[2], argv[3]);
    }
    if (command == "sign" && argc >= 8 && argc % 2 == 0) {
        return Sign(argc, argv);
    }
    return Usage();
}
