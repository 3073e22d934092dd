#pragma once

// The `zaplaty` list of an update: for a file, the patches from its earlier versions, each named
// by the SHA-256 of the file it applies to; the text `podpiszaplat` signs; and where a patch is
// published beside its file (docs/update.md). No Qt here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "step_result.h"
#include "trust/signed_update.h"

struct TPatchEntry {
    std::string name;
    std::string fromHash;  // 64 lowercase hex
    std::uint64_t patchSize = 0;
    TSignedFile result;  // size and hash of what the patch makes (signed_update.h)
    friend bool operator==(const TPatchEntry&, const TPatchEntry&) = default;
};

// `zaplaty` read: its entries in order, or the first fault.
TResultOf<std::vector<TPatchEntry>> ParsePatchList(const std::string& zaplaty);
// A `zaplaty` text that ParsePatchList reads back as exactly these entries.
std::string PatchListText(const std::vector<TPatchEntry>& entries);
// The text `podpiszaplat` signs.
std::string SignedPatchListText(std::string_view documentPath, const std::string& otisky,
                                const std::string& zaplaty);
// Where the patch from `fromHash` to the file at `fileAddress` is published.
std::string PatchAddress(const std::string& fileAddress, const std::string& fromHash);
