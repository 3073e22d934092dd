#include "update/update_plan.h"

#include <set>

#include "files/file_ops.h"

namespace {

// A final name that a rename may replace: a file, or nothing yet. A link, a folder or a device
// is never written through, nor is its content copied.
bool IsReplaceable(TEntryKind kind) {
    return kind == TEntryKind::File || kind == TEntryKind::Missing;
}

// A ".old" is replaced by a rename or removed by name, so a link there is taken itself.
bool IsOldNameFree(TEntryKind kind) {
    return IsReplaceable(kind) || kind == TEntryKind::Link;
}

TOldRule OldRuleFor(TEntryKind file, TEntryKind old) {
    if (file == TEntryKind::File) {
        return TOldRule::KeepPrevious;
    }
    return old == TEntryKind::Missing ? TOldRule::None : TOldRule::RemoveStale;
}

}  // namespace

TResultOf<TUpdatePlan> PlanUpdate(const std::vector<std::string>& listed,
                                  const std::string& newBuildName, const TEntryLookup& lookup) {
    TUpdatePlan plan;
    std::set<std::string> planned;
    const std::string newBuildKey = LocalNameKey(newBuildName);
    for (const std::string& name : listed) {
        if (!IsSafeRelativeName(name) || LocalNameKey(name) == newBuildKey) {
            return TStepResult::Failed(kNameRefused, name);
        }
        if (!planned.insert(LocalNameKey(name)).second) {
            continue;
        }
        const TRelativeName split = SplitRelativeName(name);
        TPlannedFile file{name, split.folders, split.file};
        const TEntryKind kind = lookup(file.folders, file.file);
        const TEntryKind oldKind = lookup(file.folders, file.OldName());
        if (!IsReplaceable(kind)) {
            return TStepResult::Failed(kNameRefused, name);
        }
        if (!IsOldNameFree(oldKind)) {
            return TStepResult::Failed(kOldNameTaken, name);
        }
        file.old = OldRuleFor(kind, oldKind);
        plan.files.push_back(std::move(file));
    }
    return plan;
}
