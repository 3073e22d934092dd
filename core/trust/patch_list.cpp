/*
 * Turns the text of a patch list into entries and back, and builds the text to be signed and the
 * address of a patch. ParsePatchList has each named item's value checked by ReadEntryValue and
 * returns either the entries or a failure, never a partial list. PatchListText writes the fields
 * in the order ReadEntryValue takes them, so the two must change together.
 */
#include "trust/patch_list.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "UProfiles.h"

namespace {

constexpr std::string_view kSignedPatchListStart = "aktualizace-zaplaty-1\n";

TStepResult Fault(std::string reason) {
    return TStepResult::Failed("zaplaty", std::move(reason));
}

// "fromHash:patchSize:toSize:toHash" of the entry of `name`.
TResultOf<TPatchEntry> ReadEntryValue(std::string name, std::string_view value) {
    const auto field = [&value]() {
        // Each call cuts the next field off the front of `value`, so the calls below must keep the
        // order of the fields. When no colon is left, the call returns the rest and leaves `value`
        // empty.
        const std::size_t colon = value.find(':');
        const std::string_view text = value.substr(0, colon);
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        return text;
    };
    // Counted before the first field() call, which shortens `value`. A missing field and an extra
    // one are both refused by this count.
    const bool hasFourFields = std::count(value.begin(), value.end(), ':') == 3;
    TPatchEntry entry;
    entry.fromHash = std::string(field());
    if (!hasFourFields) {
        return Fault("the entry of " + name + " is not fromHash:patchSize:toSize:toHash");
    }
    if (!IsLowerHexHash(entry.fromHash)) {
        return Fault("the source hash of " + name + " is not 64 lowercase hexadecimal digits");
    }
    const std::optional<std::uint64_t> patchSize = ReadSize(field());
    if (!patchSize) {
        return Fault("the patch size of " + name + " is not a size in bytes");
    }
    const std::optional<std::uint64_t> toSize = ReadSize(field());
    if (!toSize) {
        return Fault("the result size of " + name + " is not a size in bytes");
    }
    const std::string_view toHash = field();
    if (!IsLowerHexHash(toHash)) {
        return Fault("the result hash of " + name + " is not 64 lowercase hexadecimal digits");
    }
    // Moved only here, because the faults above still name the entry.
    entry.name = std::move(name);
    entry.patchSize = *patchSize;
    entry.result = {*toSize, std::string(toHash)};
    return entry;
}

}  // namespace

TResultOf<std::vector<TPatchEntry>> ParsePatchList(const std::string& zaplaty) {
    std::vector<TPatchEntry> entries;
    const TStepResult read = ForEachNamedItem(zaplaty, "zaplaty", [&](TNamedItem item) {
        TResultOf<TPatchEntry> entry = ReadEntryValue(std::move(item.name), item.value);
        if (entry.Failed()) {
            return entry.Failure();
        }
        // Name and source hash together identify an entry, so one file may have patches from
        // several sources. An exact repeat is dropped; one that differs in its sizes or result
        // hash is a fault.
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const TPatchEntry& e) {
            return e.name == entry->name && e.fromHash == entry->fromHash;
        });
        if (same == entries.end()) {
            entries.push_back(std::move(entry).Value());
        } else if (!(*same == *entry)) {
            return Fault(entry->name + " has two different patches from one source");
        }
        return TStepResult();
    });
    if (read.Failed()) {
        return read;
    }
    return entries;
}

// Keeps the order of the entries. A patch of 10 bytes that yields 25 reads
// "name=fromHash:10:25:toHash".
std::string PatchListText(const std::vector<TPatchEntry>& entries) {
    std::vector<std::string> items;
    for (const TPatchEntry& entry : entries) {
        items.push_back(entry.name + "=" + entry.fromHash + ":" + std::to_string(entry.patchSize) +
                        ":" + std::to_string(entry.result.size) + ":" + entry.result.hash);
    }
    return JoinDelimitedList(items, ';');
}

// A signature holds only for identical bytes, so changing the first line, a label or the order of
// the parts invalidates existing ones. The lists go in as given, without being parsed and
// rewritten.
std::string SignedPatchListText(std::string_view documentPath, const std::string& otisky,
                                const std::string& zaplaty) {
    std::string text(kSignedPatchListStart);
    AddSignedPart(text, "dokument", documentPath);
    AddSignedPart(text, "otisky", otisky);
    AddSignedPart(text, "zaplaty", zaplaty);
    return text;
}

// The source hash in the address keeps patches of one file from different sources apart: "app.exe"
// gives "app.exe.<fromHash>.zst".
std::string PatchAddress(const std::string& fileAddress, const std::string& fromHash) {
    return fileAddress + "." + fromHash + ".zst";
}
