#pragma once

// The update document's record as the procedures use it, and the rules of its file list. It
// depends on nothing but the list splitter of the profiles. No Qt here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TNovaverze {
    std::string verze;
    std::string soubory;
    std::string popis;
    std::string stav;  // empty on success, else the failure's message
    std::int32_t dulezitost = 0;
    // The files' sizes and hashes, read by every build (signed_update.h); the signature and
    // its time, read only by builds with signing keys, others leave them empty. Their
    // initializers keep records written with the first five fields free of warnings.
    std::string otisky{};
    std::string podpis{};
    std::string platnost{};  // the UTC time until which the signed document holds; may be empty
    // Patches against earlier versions (patch_list.h) and their signature; every build reads them.
    std::string zaplaty{};
    std::string podpiszaplat{};
};

// The start of the `stav` of a document a keyed build refuses as not its publisher's; a reason
// follows after ": ".
inline constexpr std::string_view kNotSignedText =
    "The update document is not signed by the publisher";

// The names of `soubory` an update works through, in list order, empty ones included; a list of
// one or two characters is ignored altogether.
std::vector<std::string> ListedNames(const std::string& soubory);

// The names of `soubory` the update downloads, as listed: none when the list has one or two
// characters, and never an empty name (the update refuses those before any download).
std::vector<std::string> ListedFileNames(const std::string& soubory);

// The `soubory` text for these names, which ListedNames reads back as exactly these names:
// joined with ";", quoted where SplitDelimitedList needs it, and a lone short name quoted so
// that the list is never one or two characters long.
std::string ListedNamesText(const std::vector<std::string>& names);
