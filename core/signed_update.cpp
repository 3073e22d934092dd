/*
 * Decides whether an update document may be used and which hash each of its files must have.
 * ConfiguredSigningKeys supplies the keys, and CheckUpdateSignature rebuilds the signed text from
 * the document and the program's own profile, verifies it, then requires a hash for each needed
 * file. SignedHashOf and Sha256OfFileIn give the two sides of the later comparison, both as
 * lowercase hex. The only state shared between calls is the key set: one parsed from the build
 * setting, and a pointer that can put another in its place.
 */
#include "signed_update.h"

#include "platform/file_bytes.h"

#include <algorithm>
#include <cstddef>
#include <string>

#ifndef UPDATE_SIGNING_KEYS
#define UPDATE_SIGNING_KEYS ""
#endif

namespace {

constexpr std::size_t kHashDigits = 64;
// Part of what is signed: changing it makes every existing signature fail.
constexpr std::string_view kSignedTextStart = "aktualizace-podpis-1\n";

// Points into a living TSigningKeysOverride, or is null. It is read and written without a lock.
const TSigningKeys* gOverride = nullptr;

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlankOrTab(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlankOrTab(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Capitals are refused because hashes are compared as plain strings and FinishHex writes
// lowercase.
bool IsLowerHexHash(std::string_view text) {
    return text.size() == kHashDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return IsAsciiDigit(c) || (c >= 'a' && c <= 'f');
           });
}

std::string NotSigned(const std::string& reason) {
    return std::string(kNotSignedText) + ": " + reason;
}

}  // namespace

// Each comma must have a key on both sides, so "key1,,key2" and a trailing comma are errors, and
// so is a setting of blanks alone. One bad key drops the good ones too, which leaves either all
// the keys or an error.
TSigningKeys ParseSigningKeys(std::string_view setting) {
    TSigningKeys result;
    if (setting.empty()) {
        return result;
    }
    int position = 0;
    while (true) {
        ++position;
        const std::size_t comma = setting.find(',');
        // Without a comma the length is npos, and substr takes all that is left.
        const std::string_view item = TrimBlanks(setting.substr(0, comma));
        const std::optional<TPublicKey> key = ReadPublicKey(item);
        if (!key) {
            result.keys.clear();
            result.error = "The update signing keys of this build are malformed: key " +
                           std::to_string(position) + " is not base64 of 32 bytes";
            return result;
        }
        result.keys.push_back(*key);
        if (comma == std::string_view::npos) {
            return result;
        }
        setting.remove_prefix(comma + 1);
    }
}

const TSigningKeys& ConfiguredSigningKeys() {
    // Parsed at the first call and kept, so references to it stay valid until the program ends. A
    // reference to an override's keys is good only while that override lives.
    static const TSigningKeys configured = ParseSigningKeys(UPDATE_SIGNING_KEYS);
    return gOverride != nullptr ? *gOverride : configured;
}

// The pointer leads to this object's own member, so the object must stay where it is. Overrides
// may nest if they end in reverse order, since each puts back the one it found.
TSigningKeysOverride::TSigningKeysOverride(TSigningKeys keys)
    : keys_(std::move(keys)), previous_(gOverride) {
    gOverride = &keys_;
}

TSigningKeysOverride::~TSigningKeysOverride() {
    gOverride = previous_;
}

std::string ServerFolder(const TProgramProfile& profile, int major) {
    return profile.majorMode ? profile.folderBase + std::to_string(major) : profile.folderBase;
}

// Folder "ruv", version "12" and files "a.dll" give the start line, then "ruv", "12" and "a.dll"
// on lines of their own, then `otisky` with no line break after it. Signer and checker must agree
// on every byte, so nothing is trimmed or reordered here.
std::string SignedUpdateText(std::string_view serverFolder, std::string_view verze,
                             std::string_view soubory, std::string_view otisky) {
    std::string text(kSignedTextStart);
    for (const std::string_view part : {serverFolder, verze, soubory}) {
        text += part;
        text += '\n';
    }
    text += otisky;
    return text;
}

THashList ParseHashList(const std::string& otisky) {
    THashList list;
    for (const std::string& entry : SplitDelimitedList(otisky, ';')) {
        // The last "=" divides the entry, because a hash has none while a name may:
        // "a=b.dll=<hash>" is the file "a=b.dll".
        const std::size_t equals = entry.rfind('=');
        if (equals == std::string::npos) {
            list.error =
                entry.empty() ? "an entry is empty" : "the entry \"" + entry + "\" has no \"=\"";
            break;
        }
        std::string name = entry.substr(0, equals);
        std::string hash = entry.substr(equals + 1);
        if (name.empty()) {
            list.error = "an entry has no name";
            break;
        }
        if (!IsLowerHexHash(hash)) {
            list.error = "the hash of " + name + " is not 64 lowercase hexadecimal digits";
            break;
        }
        // emplace keeps the first entry of a name. A repeat with the same hash is harmless, but a
        // different one would leave it open which file was meant.
        const auto [at, added] = list.hashes.emplace(name, hash);
        if (!added && at->second != hash) {
            list.error = name + " is listed twice with different hashes";
            break;
        }
    }
    // Entries read before the fault are dropped, so a caller that overlooks `error` finds no hash
    // instead of part of a list.
    if (!list.error.empty()) {
        list.hashes.clear();
    }
    return list;
}

std::string HashListText(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> items;
    for (const auto& [name, hash] : entries) {
        items.push_back(name + "=" + hash);
    }
    return JoinDelimitedList(items, ';');
}

std::vector<std::string> ListedFileNames(const std::string& soubory) {
    std::vector<std::string> names;
    for (std::string& name : ListedNames(soubory)) {
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// An empty result means accepted. A fault in the key setting comes first and is returned as it
// stands, because it lies in the build and not in the document.
std::string CheckUpdateSignature(const TSigningKeys& keys, const TProgramProfile& profile,
                                 int major, const TNovaverze& info) {
    if (!keys.error.empty()) {
        return keys.error;
    }
    if (info.podpis.empty()) {
        return NotSigned("it has no \"podpis\"");
    }
    const std::optional<std::string> signature = DecodeBase64(info.podpis);
    if (!signature || signature->size() != kSignatureBytes) {
        return NotSigned("\"podpis\" is not base64 of 64 bytes");
    }
    if (info.otisky.empty()) {
        return NotSigned("it has no \"otisky\"");
    }
    const THashList list = ParseHashList(info.otisky);
    if (!list.error.empty()) {
        return NotSigned("in \"otisky\", " + list.error);
    }
    // Only `soubory` may span lines, so the signed text splits into its parts one way only.
    if (info.verze.find('\n') != std::string::npos || info.otisky.find('\n') != std::string::npos) {
        // Otherwise version "1" with files "a\nb" and version "1\na" with files "b" would give the
        // same signed text, and one signature would fit both.
        return NotSigned("its version or \"otisky\" spans more than one line");
    }
    // The folder comes from the caller's profile, not from the document, so a document signed for
    // a program with another folder fails here.
    const std::string signedText =
        SignedUpdateText(ServerFolder(profile, major), info.verze, info.soubory, info.otisky);
    if (!VerifyDetached(keys.keys, signedText, *signature)) {
        return NotSigned("no key of this build accepts its signature");
    }
    // Names must match those in `otisky` exactly, case included. Entries there that no needed file
    // uses are allowed.
    std::vector<std::string> needed = {profile.tmpExe};
    for (std::string& name : ListedFileNames(info.soubory)) {
        needed.push_back(std::move(name));
    }
    for (const std::string& name : needed) {
        if (list.hashes.find(name) == list.hashes.end()) {
            return NotSigned("\"otisky\" has no entry for " + name);
        }
    }
    return {};
}

std::optional<std::string> SignedHashOf(const TNovaverze& info, const std::string& listedName) {
    const THashList list = ParseHashList(info.otisky);
    const auto at = list.hashes.find(listedName);
    if (!list.error.empty() || at == list.hashes.end()) {
        return std::nullopt;
    }
    return at->second;
}

std::optional<std::string> Sha256OfFileIn(const TFolder& folder, const std::string& name) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, name);
    if (!file) {
        return std::nullopt;
    }
    // Reading in pieces keeps memory use small whatever the file's size: 600 KiB is read as 256,
    // 256 and 88 KiB. An empty file skips the loop and gets the hash of no bytes.
    constexpr std::uint64_t kPiece = 256 * 1024;
    TSha256 hash;
    for (std::uint64_t offset = 0; offset < file->Size(); offset += kPiece) {
        const auto length = static_cast<std::size_t>(std::min(kPiece, file->Size() - offset));
        const std::optional<TBytes> bytes = file->ReadAt(offset, length);
        if (!bytes) {
            return std::nullopt;
        }
        hash.Add(bytes->data(), bytes->size());
    }
    return hash.FinishHex();
}
