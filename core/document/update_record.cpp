/*
 * Reads the names out of a `soubory` text and writes them back. Both readers share one split at
 * ";" and one rule for very short lists, and the writer runs the reader on its own result to see
 * whether that rule would swallow it.
 */
#include "document/update_record.h"

#include <cstddef>
#include <utility>

#include "UProfiles.h"

std::vector<std::string> ListedNames(const std::string& soubory) {
    // Characters, not bytes, of the UTF-8 text.
    std::size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so "čš" counts as two characters though it
    // has four bytes.
    for (const char c : soubory) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    if (characters <= 2) {
        return {};
    }
    return SplitDelimitedList(soubory, ';');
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

std::string ListedNamesText(const std::vector<std::string>& names) {
    std::string text = JoinDelimitedList(names, ';');
    // A lone "ab" would read back as no names; its two quotes make it four characters long.
    if (!text.empty() && ListedNames(text).empty()) {
        text = '"' + text + '"';
    }
    return text;
}
