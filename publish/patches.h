#pragma once

// The patches a release offers: for the new build and each listed file, one from each distinct
// earlier version the maker gave, made in parallel where there are several. No Qt here.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "previous.h"
#include "step_result.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"

// A file the release publishes, as written: its name in `otisky`, the maker's file, its size
// and hash.
struct TPatchTarget {
    std::string name;
    std::string source;
    TSignedFile file;
};

// A patch that was made and kept.
struct TMadePatch {
    TPatchEntry entry;
    std::string earlierPath;  // the maker's earlier file it applies to
};

struct TPatchRun {
    std::vector<TMadePatch> patches;    // in the order of the targets, then of the earlier files
    std::vector<std::string> notes;     // versions that needed no patch or gained nothing by one
    std::vector<std::string> warnings;  // versions too large for the patch window
};

// Takes a patch's bytes (a side file, say) before they are dropped; a failure stops the run.
using TKeepPatch = std::function<TStepResult(const TMadePatch& made, const std::string& bytes)>;

// Makes the patches from `earlier` to `targets`, handing each one worth listing (smaller than
// its target) to `keep`. A failure names the patch; one stopped by an interrupt has the step
// "stopped". `progress` is the terminal for a moving line, or null.
TResultOf<TPatchRun> MakePatches(const std::vector<TPatchTarget>& targets,
                                 const std::vector<TEarlierFile>& earlier, const TKeepPatch& keep,
                                 std::ostream* progress);

// The name of the patch from `fromHash` to the file listed as `name`, beside it.
std::string PatchFileName(const std::string& name, const std::string& fromHash);
