#include "SignedDocument.h"

#include <optional>
#include <stdexcept>

#include "signed_update.h"
#include "update_info.h"

TSigningKeyPair MakeSigningKeyPair() {
    const std::optional<TSigningKeyPair> pair = GenerateSigningKeyPair();
    if (!pair) {
        throw std::runtime_error("no signing key could be made");
    }
    return *pair;
}

std::string HashListFor(const TProgramProfile& profile, const std::string& newBuild,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {profile.tmpExe, Sha256Hex(newBuild)}};
    for (const auto& [name, content] : files) {
        entries.emplace_back(name, Sha256Hex(content));
    }
    return HashListText(entries);
}

void SignFields(TDocumentFields& fields, const TSecretKey& key, const TProgramProfile& profile,
                int major) {
    const std::string text =
        SignedUpdateText(ServerFolder(profile, major), fields.verze, fields.soubory, fields.otisky);
    fields.podpis = EncodeBase64(SignDetached(key, text));
}

std::string DocumentXml(const TProgramProfile& profile, const TDocumentFields& fields) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aktualizace>\n";
    xml += DocumentElement(VersionNodeName(profile), fields.verze);
    xml += DocumentElement("popis", fields.popis);
    xml += DocumentElement("soubory", fields.soubory);
    xml += DocumentElement("dulezitost", fields.dulezitost);
    if (!fields.otisky.empty()) {
        xml += DocumentElement("otisky", fields.otisky);
    }
    if (!fields.podpis.empty()) {
        xml += DocumentElement("podpis", fields.podpis);
    }
    return xml + "</aktualizace>\n";
}

std::string SignedDocument(const TSecretKey& key, const TProgramProfile& profile, int major,
                           TDocumentFields fields, const std::string& newBuild,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    fields.otisky = HashListFor(profile, newBuild, files);
    SignFields(fields, key, profile, major);
    return DocumentXml(profile, fields);
}
