#pragma once

// Signed updates: the `otisky` list of file sizes and hashes, the text the publisher signs,
// the time a signed document holds until, and the check a build with signing keys makes of a
// document it read (docs/signed-updates.md). With no keys nothing here is used. No Qt here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UProfiles.h"
#include "document/update_record.h"
#include "files/folder.h"
#include "step_result.h"
#include "trust/signature.h"

// The start of the `stav` of a signed document past its `platnost`; a reason follows.
inline constexpr std::string_view kExpiredText = "The update document is no longer valid";

// The program's folder on the server as its addresses name it ("dulmaron5", "ruv").
std::string ServerFolder(const TProgramProfile& profile, int major);
// The document's path below the update root, as its signature names it
// ("dulmaron5/dulmaron5acs.php"): each language's document is signed for itself.
std::string SignedDocumentPath(const TProgramProfile& profile, int major,
                               const std::string& languageCode);

// The exact text a `podpis` signs: the document's path and the fields the user is shown or the
// update relies on, each with its length, so no part can be moved into another.
std::string SignedUpdateText(std::string_view documentPath, const TNovaverze& info);

// One file of an update as the publisher signed it: its size and SHA-256 (64 lowercase hex).
struct TSignedFile {
    std::uint64_t size = 0;
    std::string hash;

    friend bool operator==(const TSignedFile&, const TSignedFile&) = default;
};

// A SHA-256 as the lists spell it: 64 lowercase hexadecimal digits.
bool IsLowerHexHash(std::string_view text);
// A size as the lists spell it: decimal digits, no sign, no leading zero, at most 18 digits (below
// 2^63, as the transfer counts it), so one size has one spelling.
std::optional<std::uint64_t> ReadSize(std::string_view text);
// Appends one part of a signed text: "name length-in-bytes", LF, the value, LF.
void AddSignedPart(std::string& text, std::string_view name, std::string_view value);

// `otisky` read: each entry's name and its signed file, or the first fault.
TResultOf<std::map<std::string, TSignedFile>> ParseHashList(const std::string& otisky);

// One "name=value" item of a delimited list such as `otisky` or `zaplaty`.
struct TNamedItem {
    std::string name;
    std::string value;
};
// Hands each item of `list` (";"-separated, quoted as SplitDelimitedList reads them), split at
// its last "=", to `take`, in order; the first failure: an empty item, one without "=" or
// without a name (of step `step`), or what `take` said.
TStepResult ForEachNamedItem(const std::string& list, const std::string& step,
                             const std::function<TStepResult(TNamedItem item)>& take);

struct THashEntry {
    std::string name;
    TSignedFile file;
};
// An `otisky` text for these entries, in their order; names with blanks, ";" or quotes are
// quoted so that ParseHashList reads them back.
std::string HashListText(const std::vector<THashEntry>& entries);

// A `platnost`: "2027-01-31T12:00:00Z", a UTC time to the second, and only that spelling.
// Seconds since 1970-01-01T00:00:00Z, or nothing.
std::optional<std::int64_t> ReadUtcTime(std::string_view text);
std::string UtcTimeText(std::int64_t secondsSinceEpoch);
// Now, in the same count.
std::int64_t UtcNow();

// Succeeds when `info`, fetched from `documentPath`, is signed by one of `keys`, its `otisky`
// covers the new build (`newBuildName`) and every listed file, and its `platnost` (if any) has
// not passed at `now`. The failure's reason is the fetch's `stav`.
TStepResult CheckUpdateSignature(const TSigningKeys& keys, std::string_view documentPath,
                                 const std::string& newBuildName, const TNovaverze& info,
                                 std::int64_t now);

// The signed size and hash of a listed file, or of the new build under the profile's tmpExe
// name. Meaningful only after a fetch that checked the signature.
std::optional<TSignedFile> SignedFileOf(const TNovaverze& info, const std::string& listedName);

// What an update holds its files to: the size and SHA-256 a well-formed `otisky` gives each
// file it names (the new build under the profile's tmpExe name). With keys the fetch took only a
// signed list naming every file, and a file without an entry fails. Without keys the list
// proves no origin, only that each file it names arrived as it was listed (nothing cut, mixed,
// coded or stale), and a missing or malformed list holds no file to anything.
class TKnownFiles {
  public:
    TKnownFiles(const TNovaverze& info, bool keyed);

    // The entry of `name`, or nullptr when the update does not know that file.
    const TSignedFile* Find(const std::string& name) const;
    // Every file must have an entry: the update is signed.
    bool Required() const { return keyed_; }
    // Why a list that is there counts for nothing; success when it counts or is not there.
    const TStepResult& Fault() const { return fault_; }

  private:
    std::map<std::string, TSignedFile> files_;
    bool keyed_;
    TStepResult fault_;
};
