// Any bytes as the signed part of an update document: the `otisky` parser, strict base64, the
// time of `platnost` and the signature check. Besides the sanitizers' findings: what the parser
// accepts it gives back unchanged through HashListText, what base64 decodes encodes to the same
// text, a time reads back as written, no document is accepted without the key that signed
// it, and every refusal carries the user's text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UProfiles.h"
#include "trust/signature.h"
#include "trust/signed_update.h"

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
    // The input splits at its NULs into verze, soubory, popis, platnost and otisky (missing
    // parts empty, the last part the rest); the last 88 characters of otisky stand for podpis
    // when there are that many.
    std::vector<std::string> parts(5);
    std::size_t at = 0;
    for (std::size_t part = 0; part < parts.size() && at <= bytes.size(); ++part) {
        const std::size_t end = part + 1 < parts.size() ? bytes.find('\0', at) : std::string::npos;
        parts[part] = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? bytes.size() + 1 : end + 1;
    }
    TNovaverze info;
    info.verze = parts[0];
    info.soubory = parts[1];
    info.popis = parts[2];
    info.platnost = parts[3];
    info.otisky = parts[4];
    if (info.otisky.size() >= 88) {
        info.podpis = info.otisky.substr(info.otisky.size() - 88);
        info.otisky.resize(info.otisky.size() - 88);
    }

    if (const TResultOf<std::map<std::string, TSignedFile>> list = ParseHashList(info.otisky);
        list.Ok()) {
        std::vector<THashEntry> entries;
        for (const auto& [name, file] : *list) {
            entries.push_back({name, file});
        }
        const TResultOf<std::map<std::string, TSignedFile>> again =
            ParseHashList(HashListText(entries));
        Require(again.Ok() && *again == *list, "a written hash list does not read back");
    }
    if (const std::optional<std::string> decoded = DecodeBase64(info.podpis)) {
        Require(EncodeBase64(*decoded) == info.podpis, "base64 decoded from a second spelling");
    }
    if (const std::optional<std::int64_t> until = ReadUtcTime(info.platnost)) {
        Require(UtcTimeText(*until) == info.platnost, "a time read from a second spelling");
    }

    TProgramProfile profile;
    GetProfile(0, profile);
    const std::string path = SignedDocumentPath(profile, 5, "");
    TSigningKeys keys;
    keys.keys.push_back(RunKey().publicKey);
    const TStepResult foreignCheck = CheckUpdateSignature(keys, path, profile.tmpExe, info, 0);
    Require(foreignCheck.Failed(), "a document no one signed was accepted");
    Require(!foreignCheck.UserText().empty(), "a refusal without the user's text");
    for (const std::string& name : ListedFileNames(info.soubory)) {
        Require(!name.empty(), "an empty listed name");
    }
    // Signed by the run's key, the same fields pass unless their list lacks an entry or their
    // time is not one.
    info.podpis = EncodeBase64(SignDetached(RunKey().secretKey, SignedUpdateText(path, info)));
    const std::string refused =
        std::string(kNotSignedText) + ": no key of this build accepts its signature";
    const TStepResult ownCheck = CheckUpdateSignature(keys, path, profile.tmpExe, info, 0);
    Require(ownCheck.Reason() != refused,
            "a document signed by the run's key was refused as unsigned");
    Require(ownCheck.Ok() || !ownCheck.UserText().empty(), "a refusal without the user's text");
    return 0;
}
