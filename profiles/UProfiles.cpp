/*
 * Holds the fixed table of programs and derives from a row what an update needs: server addresses,
 * the language code, the permitted majors and the name of the version node. GetProfile copies a
 * row into the caller's record, and the functions that take a profile work from that record, not
 * from the table. The address functions without a root put UpdateServerRoot in front and hand over
 * to their At counterparts, which never ask for the locale. Majors and version texts both go
 * through the list splitter, so a change to its rules reaches them too.
 */
#include "UProfiles.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace {

struct TProfileRow {
    const char* nazev;
    const char* exe;
    const char* tmpExe;
    const char* bak;
    bool majorMode;
    const char* povoleniMajory;
    const char* folderBase;
    const char* infoPrefix;
    const char* verzeUzel;
    bool ansiXml;
    bool jazykSuffix;
};

// The row index is also the position in the window's program list, so the order is fixed.
constexpr std::array<TProfileRow, 6> kProfiles{{
    {"Dulmaron", "dulmaron.exe", "dulmarona.exe", "dulmaron.exe.bak", true, "4;5;6;7;8", "dulmaron",
     "dmr", "", false, false},
    {"R\u016Fvalky", "ruv.exe", "ruva.exe", "ruv.exe.bak", false, "", "ruv", "ruva", "", false,
     true},
    {"Tremby", "tremby.exe", "trembya.exe", "tremby.exe.bak", false, "", "tremby", "tremby",
     "verzetremby", true, false},
    {"kvintor3", "kvintor3.exe", "kvintor3a.exe", "kvintor3.bak", false, "", "dulmaron3",
     "kvintor3a", "", true, false},
    {"V\u011Bjoklik", "vk.exe", "vka.exe", "vk.exe.bak", false, "", "vk", "vka", "", false, true},
    {"\u0158empl\u00EDk3", "remplik.exe", "remplika.exe", "remplik.bak", false, "", "remplik3",
     "remplik3a", "", false, false},
}};

// NUL must not count: the splitter reads a NUL past its end, and its skipping of blanks would then
// never stop.
bool IsBlankOrControl(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 1 && code <= 32;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

int ProfileCount() {
    return static_cast<int>(kProfiles.size());
}

// The record is reset first, so an index outside the table yields a default record, and a field
// with no column, such as jazyk, keeps nothing from an earlier call.
void GetProfile(int index, TProgramProfile& profile) {
    profile = TProgramProfile{};
    if (index < 0 || index >= ProfileCount()) {
        return;
    }
    const TProfileRow& row = kProfiles[static_cast<std::size_t>(index)];
    profile.nazev = row.nazev;
    profile.exe = row.exe;
    profile.tmpExe = row.tmpExe;
    profile.bak = row.bak;
    profile.majorMode = row.majorMode;
    profile.povoleniMajory = row.povoleniMajory;
    profile.folderBase = row.folderBase;
    profile.infoPrefix = row.infoPrefix;
    profile.verzeUzel = row.verzeUzel;
    profile.ansiXml = row.ansiXml;
    profile.jazykSuffix = row.jazykSuffix;
}

// The comparison is of text, not of numbers: major 5 matches the item 5 but would not match 05.
// Without majorMode any number passes.
bool IsMajorAllowed(const TProgramProfile& profile, int major) {
    if (!profile.majorMode) {
        return true;
    }
    const std::string wanted = std::to_string(major);
    for (const std::string& item : SplitDelimitedList(profile.povoleniMajory, ';')) {
        if (EqualsIgnoringAsciiCase(item, wanted)) {
            return true;
        }
    }
    return false;
}

// Outside quotes, blanks separate items just as the delimiter does: with ; as the delimiter, a b;c
// gives a, b and c, while "a b";c gives two items. Two delimiters in a row give an empty item
// between them.
std::vector<std::string> SplitDelimitedList(const std::string& text, char delimiter) {
    constexpr char kQuote = '"';
    std::vector<std::string> items;
    // A NUL ends the text, as it ends the character string the rule was made for.
    const std::string_view source(text.c_str());
    std::size_t pos = 0;
    const auto at = [&](std::size_t i) { return i < source.size() ? source[i] : '\0'; };
    const auto skipBlanks = [&] {
        while (IsBlankOrControl(at(pos))) {
            ++pos;
        }
    };

    skipBlanks();
    while (pos < source.size()) {
        std::string item;
        if (at(pos) == kQuote) {
            ++pos;
            while (pos < source.size()) {
                // A doubled quote stands for one: the first is skipped and the second kept, so
                // "a""b" becomes a"b. A single one closes the item.
                if (at(pos) == kQuote) {
                    ++pos;
                    if (at(pos) != kQuote) {
                        break;
                    }
                }
                item.push_back(at(pos));
                ++pos;
            }
        } else {
            const std::size_t start = pos;
            while (pos < source.size() && !IsBlankOrControl(at(pos)) && at(pos) != delimiter) {
                ++pos;
            }
            item.assign(source.substr(start, pos - start));
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (at(pos) == delimiter) {
            // A delimiter as the very last character leaves one more, empty item: a; gives a and
            // an empty name. The loop ends here and would not add it.
            if (pos + 1 == source.size()) {
                items.emplace_back();
            }
            ++pos;
            skipBlanks();
        }
    }
    return items;
}

std::string JoinDelimitedList(const std::vector<std::string>& items, char delimiter) {
    std::string text;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) {
            text += delimiter;
        }
        const std::string& item = items[index];
        const bool quoted = std::any_of(item.begin(), item.end(), [delimiter](char c) {
            return IsBlankOrControl(c) || c == delimiter || c == '"';
        });
        if (!quoted) {
            text += item;
            continue;
        }
        text += '"';
        for (const char c : item) {
            text += c;
            if (c == '"') {
                text += '"';
            }
        }
        text += '"';
    }
    return text;
}

// Anything but a whole number in range gives 0, even one with a trailing blank, so a caller can't
// tell a bad text from a real zero. Leading spaces, a sign and the hex prefixes $, x and 0x are
// accepted.
std::int32_t ReadInteger(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }

    bool hex = false;
    if (pos < text.size() && (text[pos] == '$' || text[pos] == 'x' || text[pos] == 'X')) {
        hex = true;
        pos += 1;
    } else if (pos + 1 < text.size() && text[pos] == '0' &&
               (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        hex = true;
        pos += 2;
    }
    if (pos >= text.size()) {
        return 0;
    }

    if (hex) {
        std::uint32_t pattern = 0;
        int significant = 0;
        for (; pos < text.size(); ++pos) {
            const int digit = HexDigitValue(text[pos]);
            if (digit < 0) {
                return 0;
            }
            // Leading zeros don't count towards the eight digits: $0000000001 is 1, while
            // $100000000 has nine and gives 0.
            if (significant > 0 || digit != 0) {
                if (++significant > 8) {
                    return 0;
                }
            }
            pattern = (pattern << 4) | static_cast<std::uint32_t>(digit);
        }
        // A 32-bit pattern: $FFFFFFFF is -1; the sign applies with wrap-around.
        if (negative) {
            pattern = 0u - pattern;
        }
        return static_cast<std::int32_t>(pattern);
    }

    std::int64_t value = 0;
    // The negative side reaches one further, so -2147483648 is read; checking after each digit
    // keeps the 64-bit value far from overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + (c - '0');
        if (value > limit) {
            return 0;
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string FormatPadded2(std::int64_t value) {
    std::string digits = std::to_string(value);
    if (digits.size() < 2) {
        digits.insert(0, 1, ' ');
    }
    return digits;
}

// The closing slash matters, as BaseUrlAt adds none; UpdateInfoRequest also cuts this text off the
// address by its length.
std::string UpdateServerRoot() {
    return std::string("https://") + UPDATE_SERVER_HOST + "/data/";
}

// The order decides: majorMode gives no code, then a jazyk set in the profile wins, and only then
// does the locale count. Both en_US and English give en; any other name, an empty one too, gives
// cs.
std::string LanguageCodeFor(const TProgramProfile& profile, const std::string& localeName) {
    if (profile.majorMode) {
        return "";
    }
    if (!profile.jazyk.empty()) {
        return profile.jazyk;
    }
    if (localeName.size() >= 2 && AsciiLower(localeName[0]) == 'e' &&
        AsciiLower(localeName[1]) == 'n') {
        return "en";
    }
    return "cs";
}

std::string LanguageCode(const TProgramProfile& profile) {
    // The locale is asked only when the rule needs it.
    if (profile.majorMode || !profile.jazyk.empty()) {
        return LanguageCodeFor(profile, "");
    }
    return LanguageCodeFor(profile, UserLocaleName());
}

std::string VersionNodeName(const TProgramProfile& profile) {
    return profile.verzeUzel.empty() ? "verze" : profile.verzeUzel;
}

std::string BaseUrl(const TProgramProfile& profile, int major) {
    return BaseUrlAt(UpdateServerRoot(), profile, major);
}

std::string InfoUrl(const TProgramProfile& profile, int major) {
    // The locale is asked only when the address carries the language code.
    const std::string code = !profile.majorMode && profile.jazykSuffix ? LanguageCode(profile) : "";
    return InfoUrlAt(UpdateServerRoot(), profile, major, code);
}

std::string ExeUrl(const TProgramProfile& profile, int major) {
    return ExeUrlAt(UpdateServerRoot(), profile, major);
}

std::string FileUrl(const TProgramProfile& profile, int major, const std::string& name) {
    return FileUrlAt(UpdateServerRoot(), profile, major, name);
}

std::string BaseUrlAt(const std::string& root, const TProgramProfile& profile, int major) {
    std::string url = root + profile.folderBase;
    if (profile.majorMode) {
        url += std::to_string(major);
    }
    return url;
}

// For the first table row and major 5 the address ends in dulmaron5/dmr5acs.php; the second row
// with code en gives ruv/ruvaen.php.
std::string InfoUrlAt(const std::string& root, const TProgramProfile& profile, int major,
                      const std::string& languageCode) {
    if (profile.majorMode) {
        return BaseUrlAt(root, profile, major) + "/" + profile.infoPrefix + std::to_string(major) +
               "acs.php";
    }
    const std::string suffix = profile.jazykSuffix ? languageCode : "";
    return BaseUrlAt(root, profile, 0) + "/" + profile.infoPrefix + suffix + ".php";
}

std::string ExeUrlAt(const std::string& root, const TProgramProfile& profile, int major) {
    return BaseUrlAt(root, profile, major) + "/" + profile.tmpExe;
}

std::string FileUrlAt(const std::string& root, const TProgramProfile& profile, int major,
                      const std::string& name) {
    return BaseUrlAt(root, profile, major) + "/" + name;
}

// Runs the language rule with fixed names instead of the user's locale: an empty name gives cs and
// English gives en. Where the locale can't change the address, one entry is enough, and in
// majorMode it is empty.
std::vector<std::string> LanguageCodesOf(const TProgramProfile& profile) {
    if (profile.majorMode || !profile.jazykSuffix || !profile.jazyk.empty()) {
        return {LanguageCodeFor(profile, "")};
    }
    return {LanguageCodeFor(profile, ""), LanguageCodeFor(profile, "English")};
}

// The lone 0 stands for a program without majors, so a loop over the result still runs once.
std::vector<int> AllowedMajors(const TProgramProfile& profile) {
    if (!profile.majorMode) {
        return {0};
    }
    std::vector<int> majors;
    for (const std::string& item : SplitDelimitedList(profile.povoleniMajory, ';')) {
        const bool digits = !item.empty() && std::all_of(item.begin(), item.end(), IsAsciiDigit);
        // Nine digits, at most 999999999, fit an int of 32 bits, so std::stoi cannot throw; longer
        // or non-numeric items are passed over.
        if (digits && item.size() <= 9) {
            majors.push_back(std::stoi(item));
        }
    }
    return majors;
}

// Each part is read as a number and padded to two characters, so 4.2.10 becomes " 4. 2.10". Parts
// from 0 to 99 thus have equal width, and as a space sorts before the digits, texts with equally
// many such parts compare as their numbers do.
std::string NormalizeVersion(const std::string& text) {
    std::string rest = text;
    if (const std::size_t blank = rest.find(' '); blank != std::string::npos) {
        rest.erase(blank, 1);
    }
    std::string result;
    bool first = true;
    for (const std::string& item : SplitDelimitedList(rest, '.')) {
        if (!first) {
            result += '.';
        }
        first = false;
        result += FormatPadded2(ReadInteger(item));
    }
    return result;
}
