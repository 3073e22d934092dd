/*
 * Makes update documents signed with a test's own key. SignedDocument runs the whole chain: hash
 * the contents into `otisky`, sign the fields into `podpis`, then write the XML. The steps can
 * also be called singly, and then the same order has to be kept.
 */
#include "SignedDocument.h"

#include <optional>
#include <stdexcept>

#include "document/update_document.h"
#include "trust/signed_update.h"

TSigningKeyPair MakeSigningKeyPair() {
    const std::optional<TSigningKeyPair> pair = GenerateSigningKeyPair();
    // Throwing here lets callers use the pair without checking it.
    if (!pair) {
        throw std::runtime_error("no signing key could be made");
    }
    return *pair;
}

std::string HashListFor(const TProgramProfile& profile, const std::string& newBuild,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    // The new build comes first, then the files in the order given. Each entry holds the size in
    // bytes and the SHA-256 of the same content, so "abc" is entered with size 3.
    std::vector<THashEntry> entries = {{profile.tmpExe, {newBuild.size(), Sha256Hex(newBuild)}}};
    for (const auto& [name, content] : files) {
        entries.push_back({name, {content.size(), Sha256Hex(content)}});
    }
    return HashListText(entries);
}

TNovaverze RecordOf(const TDocumentFields& fields) {
    TNovaverze info;
    info.verze = fields.verze;
    info.popis = fields.popis;
    info.soubory = fields.soubory;
    // The fields hold this as text, the record as the result of ReadInteger.
    info.dulezitost = ReadInteger(fields.dulezitost);
    info.otisky = fields.otisky;
    info.podpis = fields.podpis;
    info.platnost = fields.platnost;
    return info;
}

void SignFields(TDocumentFields& fields, const TSecretKey& key, const TProgramProfile& profile,
                int major, const std::string& languageCode) {
    // The signature is made over the document's path as well as the record, so profile, major and
    // language must be those it is served under. Fields changed afterwards leave `podpis` as it
    // was, which lets a test make a document that no longer matches its signature.
    const std::string text =
        SignedUpdateText(SignedDocumentPath(profile, major, languageCode), RecordOf(fields));
    fields.podpis = EncodeBase64(SignDetached(key, text));
}

std::string DocumentXml(const TProgramProfile& profile, const TDocumentFields& fields) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aktualizace>\n";
    xml += ChildElementXml(VersionNodeName(profile), fields.verze);
    xml += ChildElementXml("popis", fields.popis);
    // Written even when empty, unlike the three elements below.
    xml += ChildElementXml("soubory", fields.soubory);
    xml += ChildElementXml("dulezitost", fields.dulezitost);
    if (!fields.otisky.empty()) {
        xml += ChildElementXml("otisky", fields.otisky);
    }
    if (!fields.platnost.empty()) {
        xml += ChildElementXml("platnost", fields.platnost);
    }
    if (!fields.podpis.empty()) {
        xml += ChildElementXml("podpis", fields.podpis);
    }
    return xml + "</aktualizace>\n";
}

std::string SignedDocument(const TSecretKey& key, const TProgramProfile& profile, int major,
                           TDocumentFields fields, const std::string& newBuild,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    // Replaces any `otisky` the caller passed, and must come before signing so that the signed
    // record holds it. `fields` is a copy, so the caller's stays unsigned.
    fields.otisky = HashListFor(profile, newBuild, files);
    SignFields(fields, key, profile, major);
    return DocumentXml(profile, fields);
}
