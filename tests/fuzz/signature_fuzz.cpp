// Any bytes as the signed part of an update document: the `otisky` parser, strict base64 and the
// signature check. Besides the sanitizers' findings: what the parser accepts it gives back
// unchanged through HashListText, what base64 decodes encodes to the same text, and no document
// is accepted without the key that signed it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UProfiles.h"
#include "signature.h"
#include "signed_update.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// One key for the whole run; no input can carry a valid signature of it by chance.
const TSigningKeyPair& RunKey() {
    static const TSigningKeyPair pair = *GenerateSigningKeyPair();
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The input splits at its first two NULs into verze, soubory and otisky; the last
    // 88 characters of otisky stand for podpis when there are that many.
    const std::size_t first = bytes.find('\0');
    const std::size_t second = first == std::string::npos ? first : bytes.find('\0', first + 1);
    TNovaverze info;
    info.verze = bytes.substr(0, first);
    info.soubory = first == std::string::npos ? "" : bytes.substr(first + 1, second - first - 1);
    info.otisky = second == std::string::npos ? bytes : bytes.substr(second + 1);
    if (info.otisky.size() >= 88) {
        info.podpis = info.otisky.substr(info.otisky.size() - 88);
        info.otisky.resize(info.otisky.size() - 88);
    }

    const THashList list = ParseHashList(info.otisky);
    if (list.error.empty()) {
        std::vector<std::pair<std::string, std::string>> entries(list.hashes.begin(),
                                                                 list.hashes.end());
        const THashList again = ParseHashList(HashListText(entries));
        Require(again.error.empty() && again.hashes == list.hashes,
                "a written hash list does not read back");
    }
    if (const std::optional<std::string> decoded = DecodeBase64(info.podpis)) {
        Require(EncodeBase64(*decoded) == info.podpis, "base64 decoded from a second spelling");
    }

    TProgramProfile profile;
    GetProfile(0, profile);
    TSigningKeys keys;
    keys.keys.push_back(RunKey().publicKey);
    Require(!CheckUpdateSignature(keys, profile, 5, info).empty(),
            "a document no one signed was accepted");
    for (const std::string& name : ListedFileNames(info.soubory)) {
        Require(!name.empty(), "an empty listed name");
    }
    // Signed by the run's key, the same fields pass unless their list lacks an entry.
    info.podpis = EncodeBase64(SignDetached(
        RunKey().secretKey,
        SignedUpdateText(ServerFolder(profile, 5), info.verze, info.soubory, info.otisky)));
    const std::string refused =
        std::string(kNotSignedText) + ": no key of this build accepts its signature";
    Require(CheckUpdateSignature(keys, profile, 5, info) != refused,
            "a document signed by the run's key was refused as unsigned");
    return 0;
}
