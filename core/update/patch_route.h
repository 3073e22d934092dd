#pragma once

// The update's way to a file through a patch against what is installed: which patches of the
// document this build may use, the hash of the file a patch would apply to, the memory one
// takes, and a download that streams the patch through TPatchApplier into the file's side
// file. Any failure here sends the caller back to the whole file. No Qt here.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "document/update_record.h"
#include "step_result.h"
#include "transfer/download.h"
#include "trust/patch_list.h"
#include "trust/signature.h"
#include "trust/signed_update.h"

class TFolder;

// The patches of `info` this build may use, in list order, and of those only the ones whose
// result is the `known` entry of their name: without keys all of `zaplaty` (a file `otisky`
// does not name keeps any patch); with keys none unless `podpiszaplat` verifies for
// `documentPath`. A list that cannot be used gives none and says why in the log; it never
// fails the update.
std::vector<TPatchEntry> UsablePatches(const TNovaverze& info, const TSigningKeys& keys,
                                       std::string_view documentPath, const TKnownFiles& known);

// The SHA-256 of the regular file `name` of `folder`, read through the held folder and never
// through a link; a file larger than the patch window fails, as no patch could use it.
struct TPatchSource {
    std::uint64_t size = 0;
    std::string hash;
};
TResultOf<TPatchSource> ReadPatchSource(const TFolder& folder, const std::string& name);

// What applying a patch holds in memory at most (PatchApplyMemory): the whole source, a decoding
// buffer of at most the result's size, and about 0.34 MiB of buffers. The applier refuses a frame
// that names another result or a wider window, so what it holds never passes this figure.
std::uint64_t PatchMemory(std::uint64_t sourceSize, std::uint64_t resultSize);
// Patches apply side by side while their PatchMemory sums to at most this; one alone always
// may (at most 256.3 MiB), so the fetch holds at most about 320 MiB for patches at any time.
inline constexpr std::uint64_t kPatchMemoryBudget = std::uint64_t{320} << 20;

// Turns `download` (its `file` created, not yet written) into the fetch of `entry`'s patch from
// `patchUrl`, applied against `sourceName` of `folder` into that file. Its check passes when the
// frame is whole and the result is exactly `entry.result`, then runs `otherCheck`. The download
// fails alone: its failure cancels no other.
void RouteThroughPatch(TFileDownload& download, const std::string& patchUrl, const TFolder& folder,
                       const std::string& sourceName, const TPatchEntry& entry,
                       std::function<TStepResult()> otherCheck);
