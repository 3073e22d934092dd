#pragma once

// The names an update writes, checked and decided before anything is fetched: where each
// listed file lies, and what becomes of its ".old". Built from the listed names and what the
// program folder holds, so it is tested without a folder or a server. No Qt here.

#include <functional>
#include <string>
#include <vector>

#include "files/folder.h"
#include "step_result.h"

// What the commit does with a listed file's ".old".
enum class TOldRule {
    None,          // neither the file nor its ".old" is there
    KeepPrevious,  // the file is there: its ".old" becomes what it holds now, changed or not
    RemoveStale,   // only an earlier ".old" is there: it goes with the commit
};

struct TPlannedFile {
    std::string name;                  // as the document lists it
    std::vector<std::string> folders;  // below the program folder
    std::string file;                  // its own name in the last of them
    TOldRule old = TOldRule::None;

    std::string OldName() const { return file + ".old"; }
};

struct TUpdatePlan {
    // Each local file once, in list order.
    std::vector<TPlannedFile> files;
};

// What stands under `file` in the folder `folders` below the program folder. Where a folder on
// the way is missing or is no real folder (a link, say), every name in it is Other.
using TEntryLookup =
    std::function<TEntryKind(const std::vector<std::string>& folders, const std::string& file)>;

// The steps a refusal names; the failure's reason is then the name as listed.
inline constexpr const char* kNameRefused = "name refused";
inline constexpr const char* kOldNameTaken = "old name taken";

// The plan for `listed`, or the first name the update must not write: one that is unsafe,
// names the new build, lies under a link or a missing folder, stands on something that is not
// a file, or whose ".old" name is taken by a folder or a device. A name listed again (in any
// spelling of the same local file) is planned once.
TResultOf<TUpdatePlan> PlanUpdate(const std::vector<std::string>& listed,
                                  const std::string& newBuildName, const TEntryLookup& lookup);
