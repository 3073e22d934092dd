#include "SignedDocument.h"

#include <optional>
#include <stdexcept>

#include "signed_update.h"

namespace {

std::string EscapedText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\r':
                // A plain CR would reach the reader as LF.
                escaped += "&#13;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string Element(const std::string& name, const std::string& text) {
    return "  <" + name + ">" + EscapedText(text) + "</" + name + ">\n";
}

}  // namespace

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
    xml += Element(VersionNodeName(profile), fields.verze);
    xml += Element("popis", fields.popis);
    xml += Element("soubory", fields.soubory);
    xml += Element("dulezitost", fields.dulezitost);
    if (!fields.otisky.empty()) {
        xml += Element("otisky", fields.otisky);
    }
    if (!fields.podpis.empty()) {
        xml += Element("podpis", fields.podpis);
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
