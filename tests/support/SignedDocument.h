#pragma once

// Update documents as a publisher makes them: the new build's and the listed files' sizes and
// hashes in `otisky`, and `podpis` made with a key of the test's own.

#include <string>
#include <utility>
#include <vector>

#include "UProfiles.h"
#include "document/update_record.h"
#include "trust/signature.h"

// A new key pair; throws std::runtime_error when none can be made.
TSigningKeyPair MakeSigningKeyPair();

struct TDocumentFields {
    std::string verze{};
    std::string popis{};
    std::string soubory{};
    std::string dulezitost{};
    std::string otisky{};  // each of these three is written only when it is not empty
    std::string podpis{};
    std::string platnost{};
};

// The record a reader makes of the fields.
TNovaverze RecordOf(const TDocumentFields& fields);

// The `otisky` of an update: the new build under the profile's tmpExe name, then each file
// under its listed name (name, content).
std::string HashListFor(const TProgramProfile& profile, const std::string& newBuild,
                        const std::vector<std::pair<std::string, std::string>>& files);

// Sets `podpis` for the fields as they are, for the profile's document at `major` in the language
// of `languageCode` (as its address carries it).
void SignFields(TDocumentFields& fields, const TSecretKey& key, const TProgramProfile& profile,
                int major, const std::string& languageCode = "");

// The document's XML in UTF-8, the version under the profile's own element name; every text is
// escaped, so the reader gives back exactly the fields.
std::string DocumentXml(const TProgramProfile& profile, const TDocumentFields& fields);

// A whole signed document for an update of these contents.
std::string SignedDocument(const TSecretKey& key, const TProgramProfile& profile, int major,
                           TDocumentFields fields, const std::string& newBuild,
                           const std::vector<std::pair<std::string, std::string>>& files);
