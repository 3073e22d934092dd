/*
 * Checks that an update document was signed by one of the build's keys, covers the files it needs
 * and has not expired. The signed text is rebuilt from the document's path and fields, in a fixed
 * order with lengths, and verified against `podpis`. `otisky` is parsed into a map of sizes and
 * hashes, which the check, `SignedFileOf` and `TKnownFiles` each build for themselves from the
 * document. The writers of lists and times produce the spellings that the strict readers here
 * accept.
 */
#include "trust/signed_update.h"

#include "platform/file_bytes.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "ascii.h"
#include "messages.h"

namespace {

constexpr std::size_t kHashDigits = 64;
// The longest size written: below 2^63, as the transfer counts it.
constexpr std::size_t kMaxSizeDigits = 18;
// Part of what is signed: a change here, or in the names or order of the parts, makes existing
// signatures fail.
constexpr std::string_view kSignedTextStart = "aktualizace-podpis-2\n";
constexpr std::string_view kUtcTimeExample = "2027-01-31T12:00:00Z";

// There is no overflow check, so callers must pass short text; the time reader passes two or four
// digits.
std::optional<int> ReadDigits(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// Keeps the last two decimal digits: 7 gives "07".
std::string TwoDigits(unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

// The exact reason goes into the failure's own text, while the user gets one general message for
// all these cases.
TStepResult NotSigned(const std::string& reason) {
    return TStepResult::Failed("signature", std::string(kNotSignedText) + ": " + reason)
        .ForUser(msg::NotSignedReason());
}

TStepResult NoLongerValid(const std::string& reason, std::string userText) {
    return TStepResult::Failed("validity", std::string(kExpiredText) + ": " + reason)
        .ForUser(std::move(userText));
}

// A signed document holds until its `platnost`; one without it holds for ever.
TStepResult CheckValidity(const std::string& platnost, std::int64_t now) {
    if (platnost.empty()) {
        return {};
    }
    const std::optional<std::int64_t> until = ReadUtcTime(platnost);
    // A time that cannot be read fails the document instead of counting as no limit.
    if (!until) {
        return NoLongerValid(
            "its \"platnost\" is not a UTC time such as " + std::string(kUtcTimeExample),
            msg::DocumentValidityUnreadableReason());
    }
    // The named second itself still counts as valid; the document fails from the next one.
    if (now > *until) {
        return NoLongerValid("it held until " + platnost, msg::DocumentExpiredReason(platnost));
    }
    return {};
}

}  // namespace

// Uppercase is refused because hashes are compared as plain strings, where "AB" and "ab" would
// differ.
bool IsLowerHexHash(std::string_view text) {
    return text.size() == kHashDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return IsAsciiDigit(c) || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::uint64_t> ReadSize(std::string_view text) {
    // "0" is a size, but "00" and "007" are not. Eighteen nines stay below 2^63, so the sum below
    // cannot overflow.
    if (text.empty() || text.size() > kMaxSizeDigits || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), IsAsciiDigit)) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    for (const char c : text) {
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return size;
}

// The name "verze" with the value "5.1" adds "verze 3", a line feed, "5.1" and a line feed. The
// length is in bytes and tells where the value ends, so line feeds inside it cannot pass for the
// start of another part.
void AddSignedPart(std::string& text, std::string_view name, std::string_view value) {
    text += name;
    text += ' ';
    text += std::to_string(value.size());
    text += '\n';
    text += value;
    text += '\n';
}

std::string ServerFolder(const TProgramProfile& profile, int major) {
    return BaseUrlAt("", profile, major);
}

std::string SignedDocumentPath(const TProgramProfile& profile, int major,
                               const std::string& languageCode) {
    // Uses the builder of the document's address with an empty root, so the signed path follows
    // the same naming.
    return InfoUrlAt("", profile, major, languageCode);
}

// Signer and checker must build this byte for byte alike. An empty field is still written, as in
// "platnost 0", so removing or adding a `platnost` later breaks the signature.
std::string SignedUpdateText(std::string_view documentPath, const TNovaverze& info) {
    std::string text(kSignedTextStart);
    AddSignedPart(text, "dokument", documentPath);
    AddSignedPart(text, "platnost", info.platnost);
    AddSignedPart(text, "verze", info.verze);
    AddSignedPart(text, "dulezitost", std::to_string(info.dulezitost));
    AddSignedPart(text, "popis", info.popis);
    AddSignedPart(text, "soubory", info.soubory);
    AddSignedPart(text, "otisky", info.otisky);
    return text;
}

TStepResult ForEachNamedItem(const std::string& list, const std::string& step,
                             const std::function<TStepResult(TNamedItem item)>& take) {
    for (const std::string& item : SplitDelimitedList(list, ';')) {
        // The last "=" splits the item, so a name may contain one: "a=b.dll=5:..." names
        // "a=b.dll". The value after it may be empty, which is left to `take` to judge.
        const std::size_t equals = item.rfind('=');
        if (equals == std::string::npos) {
            return TStepResult::Failed(step, item.empty()
                                                 ? "an entry is empty"
                                                 : "the entry \"" + item + "\" has no \"=\"");
        }
        if (equals == 0) {
            return TStepResult::Failed(step, "an entry has no name");
        }
        // The first failure ends the walk, with earlier items already handed to `take`.
        if (TStepResult taken = take({item.substr(0, equals), item.substr(equals + 1)});
            taken.Failed()) {
            return taken;
        }
    }
    return {};
}

TResultOf<std::map<std::string, TSignedFile>> ParseHashList(const std::string& otisky) {
    const auto fault = [](std::string reason) {
        return TStepResult::Failed("otisky", std::move(reason));
    };
    std::map<std::string, TSignedFile> files;
    const TStepResult read = ForEachNamedItem(otisky, "otisky", [&](TNamedItem item) {
        const std::string& name = item.name;
        const std::string_view value = item.value;
        const std::size_t colon = value.find(':');
        // Without a colon there is no size, and the return below keeps `colon + 1` from being
        // computed on `npos`.
        const std::optional<std::uint64_t> size =
            colon == std::string_view::npos ? std::nullopt : ReadSize(value.substr(0, colon));
        if (!size) {
            return fault("the entry of " + name + " does not begin with its size in bytes");
        }
        const std::string_view hash = value.substr(colon + 1);
        if (!IsLowerHexHash(hash)) {
            return fault("the hash of " + name + " is not 64 lowercase hexadecimal digits");
        }
        TSignedFile file{*size, std::string(hash)};
        // `emplace` keeps the first entry of a name. An identical repeat is harmless, while a
        // differing one fails, as it would be unclear which to hold the file to.
        const auto [at, added] = files.emplace(name, file);
        if (!added && (at->second.hash != file.hash || at->second.size != file.size)) {
            return fault(name + " is listed twice with different sizes or hashes");
        }
        return TStepResult();
    });
    if (read.Failed()) {
        return read;
    }
    return files;
}

// Entries are written as given, without a check of the hash or of repeated names; `ParseHashList`
// is what would refuse them.
std::string HashListText(const std::vector<THashEntry>& entries) {
    std::vector<std::string> items;
    for (const THashEntry& entry : entries) {
        items.push_back(entry.name + "=" + std::to_string(entry.file.size) + ":" + entry.file.hash);
    }
    return JoinDelimitedList(items, ';');
}

std::optional<std::int64_t> ReadUtcTime(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SSZ"
    if (text.size() != kUtcTimeExample.size() || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // The length test above makes these fixed positions valid, and `ReadDigits` refuses signs and
    // blanks inside them.
    const std::optional<int> year = ReadDigits(text.substr(0, 4));
    const std::optional<int> month = ReadDigits(text.substr(5, 2));
    const std::optional<int> day = ReadDigits(text.substr(8, 2));
    const std::optional<int> hour = ReadDigits(text.substr(11, 2));
    const std::optional<int> minute = ReadDigits(text.substr(14, 2));
    const std::optional<int> second = ReadDigits(text.substr(17, 2));
    // Second 60 is refused, so a leap second cannot be written.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Catches what the digits alone allow, such as month 13, 31 April or 29 February 2027.
    if (!date.ok()) {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // 1970-01-02T00:00:01Z is day 1, so 86400 + 1 = 86401.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string UtcTimeText(std::int64_t secondsSinceEpoch) {
    const std::chrono::sys_seconds time{std::chrono::seconds(secondsSinceEpoch)};
    // `floor` rounds towards the past, which keeps `inDay` from 0 to 86399 even before 1970: -1
    // gives day -1 and 86399, written as 1969-12-31T23:59:59Z.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::int64_t inDay = (time - day).count();
    const int year = static_cast<int>(date.year());
    std::string text = std::to_string(year);
    // The year is padded to four digits, as `ReadUtcTime` expects; the text reads back for years 0
    // to 9999.
    text.insert(0, text.size() < 4 ? 4 - text.size() : 0, '0');
    // Appended piece by piece: GCC 12 sees a false overlap in a literal + a temporary.
    const auto append = [&text](char separator, unsigned value) {
        text += separator;
        text += TwoDigits(value);
    };
    append('-', static_cast<unsigned>(date.month()));
    append('-', static_cast<unsigned>(date.day()));
    append('T', static_cast<unsigned>(inDay / 3600));
    append(':', static_cast<unsigned>(inDay / 60 % 60));
    append(':', static_cast<unsigned>(inDay % 60));
    text += 'Z';
    return text;
}

std::int64_t UtcNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TStepResult CheckUpdateSignature(const TSigningKeys& keys, std::string_view documentPath,
                                 const std::string& newBuildName, const TNovaverze& info,
                                 std::int64_t now) {
    // The form of `podpis` and `otisky` is checked before the signature, so a malformed field is
    // named as the reason instead of a general mismatch.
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
    const TResultOf<std::map<std::string, TSignedFile>> files = ParseHashList(info.otisky);
    if (files.Failed()) {
        return NotSigned("in \"otisky\", " + files.Failure().Reason());
    }
    if (!VerifyDetached(keys.keys, SignedUpdateText(documentPath, info), *signature)) {
        return NotSigned("no key of this build accepts its signature");
    }
    // The new build is not taken from `soubory`, so it is added by name; a signed list that leaves
    // out any needed file still fails.
    std::vector<std::string> needed = {newBuildName};
    for (std::string& name : ListedFileNames(info.soubory)) {
        needed.push_back(std::move(name));
    }
    for (const std::string& name : needed) {
        if (files->find(name) == files->end()) {
            return NotSigned("\"otisky\" has no entry for " + name);
        }
    }
    // Comes last, when the signature has shown `platnost` to be the signed one. An expired
    // document is thus reported as expired only if it passed everything else.
    return CheckValidity(info.platnost, now);
}

// Reads the whole list anew on each call, and gives nothing both for a malformed list and for a
// name not in it.
std::optional<TSignedFile> SignedFileOf(const TNovaverze& info, const std::string& listedName) {
    const TResultOf<std::map<std::string, TSignedFile>> files = ParseHashList(info.otisky);
    if (files.Failed()) {
        return std::nullopt;
    }
    const auto at = files->find(listedName);
    if (at == files->end()) {
        return std::nullopt;
    }
    return at->second;
}

// Parses the list once for many lookups. After a fault `files_` stays empty, so `Find` knows no
// file and `Fault` tells why; `keyed` does not change the parsing.
TKnownFiles::TKnownFiles(const TNovaverze& info, bool keyed) : keyed_(keyed) {
    TResultOf<std::map<std::string, TSignedFile>> files = ParseHashList(info.otisky);
    if (files.Ok()) {
        files_ = std::move(files).Value();
    } else {
        fault_ = files.Failure();
    }
}

// The pointer leads into this object's own map, so it must not outlive the object.
const TSignedFile* TKnownFiles::Find(const std::string& name) const {
    const auto at = files_.find(name);
    return at == files_.end() ? nullptr : &at->second;
}
