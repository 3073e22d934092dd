#pragma once

// The fixed table of updatable programs and the pure rules built on it:
// server addresses, the language code, version texts and delimited lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"

struct TProgramProfile {
    std::string nazev;
    std::string exe;
    std::string tmpExe;
    std::string bak;
    bool majorMode = false;
    std::string povoleniMajory;
    std::string folderBase;
    std::string infoPrefix;
    std::string jazyk;
    std::string verzeUzel;
    bool ansiXml = false;
    bool jazykSuffix = false;

    friend bool operator==(const TProgramProfile&, const TProgramProfile&) = default;
};

int ProfileCount();
void GetProfile(int index, TProgramProfile& profile);
bool IsMajorAllowed(const TProgramProfile& profile, int major);

// Splits `text` at `delimiter`: blanks and control characters (codes 1 to 32) separate items
// too, double quotes group, a final delimiter adds one empty item.
std::vector<std::string> SplitDelimitedList(const std::string& text, char delimiter);
// The reverse: `items` joined with `delimiter`, each item that holds blanks, control characters,
// the delimiter or a quote put in quotes (a quote inside doubled), so that SplitDelimitedList
// gives the items back.
std::string JoinDelimitedList(const std::vector<std::string>& items, char delimiter);

// Reads an integer: optional leading blanks, optional sign, then decimal digits in the signed
// 32-bit range or up to 8 significant hexadecimal digits after "$", "x", "X", "0x" or "0X".
// Anything else gives 0.
std::int32_t ReadInteger(const std::string& text);

// "%02d" of this system: at least two characters, padded on the left with a blank.
std::string FormatPadded2(std::int64_t value);

std::string UpdateServerRoot();
// The code for the user's language; the locale name comes from the platform.
std::string LanguageCode(const TProgramProfile& profile);
// The rule itself, for a given locale name such as "English (India)".
std::string LanguageCodeFor(const TProgramProfile& profile, const std::string& localeName);
// The user's default locale as "Language (Region)", in English.
std::string UserLocaleName();

std::string VersionNodeName(const TProgramProfile& profile);
std::string BaseUrl(const TProgramProfile& profile, int major);
std::string InfoUrl(const TProgramProfile& profile, int major);
std::string ExeUrl(const TProgramProfile& profile, int major);
std::string FileUrl(const TProgramProfile& profile, int major, const std::string& name);

// The same addresses on the server at `root` ("https://host:port/data/"), for a language code
// given outright; the functions above are these at UpdateServerRoot() and LanguageCode().
std::string BaseUrlAt(const std::string& root, const TProgramProfile& profile, int major);
std::string InfoUrlAt(const std::string& root, const TProgramProfile& profile, int major,
                      const std::string& languageCode);
std::string ExeUrlAt(const std::string& root, const TProgramProfile& profile, int major);
std::string FileUrlAt(const std::string& root, const TProgramProfile& profile, int major,
                      const std::string& name);
// Every language code LanguageCode can give for the profile, whatever the user's locale: one
// code (possibly empty) unless the document's address carries the code.
std::vector<std::string> LanguageCodesOf(const TProgramProfile& profile);
// The major versions the profile's addresses may carry: those of `povoleniMajory` that read as
// numbers, or 0 alone for a profile without major versions.
std::vector<int> AllowedMajors(const TProgramProfile& profile);

std::string NormalizeVersion(const std::string& text);
