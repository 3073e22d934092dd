#pragma once

// Signed updates: the publisher's keys this build trusts, the `otisky` list of file hashes and
// the text the publisher signs (docs/signed-updates.md). With no keys nothing here is used.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UProfiles.h"
#include "folder.h"
#include "signature.h"
#include "update_info.h"

// The start of every failed check's `stav`; a reason follows after ": ".
inline constexpr std::string_view kNotSignedText =
    "The update document is not signed by the publisher";

struct TSigningKeys {
    std::vector<TPublicKey> keys;
    // Set when the build setting could not be read; every fetch then fails with it.
    std::string error;

    // Whether documents must be signed: with keys, or with a setting that names some badly.
    bool Required() const { return !keys.empty() || !error.empty(); }
};

// UPDATE_SIGNING_KEYS: empty, or base64 public keys separated by commas, with blanks and tabs
// allowed around each. Anything else fills `error`, never an empty list.
TSigningKeys ParseSigningKeys(std::string_view setting);

// The keys the build was configured with, or those a TSigningKeysOverride put in their place.
const TSigningKeys& ConfiguredSigningKeys();

// Puts other keys in place of the build's for its lifetime (tests). Not thread-safe.
class TSigningKeysOverride {
  public:
    explicit TSigningKeysOverride(TSigningKeys keys);
    ~TSigningKeysOverride();
    TSigningKeysOverride(const TSigningKeysOverride&) = delete;
    TSigningKeysOverride& operator=(const TSigningKeysOverride&) = delete;

  private:
    TSigningKeys keys_;
    const TSigningKeys* previous_;
};

// The program's folder on the server as its addresses name it ("dulmaron5", "ruv").
std::string ServerFolder(const TProgramProfile& profile, int major);

// The exact text a `podpis` signs.
std::string SignedUpdateText(std::string_view serverFolder, std::string_view verze,
                             std::string_view soubory, std::string_view otisky);

// `otisky` read: each entry's name and its 64 lowercase hex digits, or the first fault.
struct THashList {
    std::map<std::string, std::string> hashes;
    std::string error;  // empty when the whole list is well-formed
};
THashList ParseHashList(const std::string& otisky);
// An `otisky` text for these entries, in their order; names with blanks, ";" or quotes are
// quoted so that ParseHashList reads them back.
std::string HashListText(const std::vector<std::pair<std::string, std::string>>& entries);

// The names of `soubory` the update downloads, as listed: none when the list has one or two
// characters, and never an empty name (the update refuses those before any download).
std::vector<std::string> ListedFileNames(const std::string& soubory);

// Empty when `info` is signed for this program by one of `keys` and its `otisky` covers the
// new build and every listed file; else the fetch's `stav`.
std::string CheckUpdateSignature(const TSigningKeys& keys, const TProgramProfile& profile,
                                 int major, const TNovaverze& info);

// SHA-256 of the regular file `name` of `folder` as it lies on disk, never through a link.
std::optional<std::string> Sha256OfFileIn(const TFolder& folder, const std::string& name);

// The signed hash of a listed file, or of the new build under the profile's tmpExe name, as 64
// lowercase hex digits. Meaningful only after a fetch that checked the signature.
std::optional<std::string> SignedHashOf(const TNovaverze& info, const std::string& listedName);
