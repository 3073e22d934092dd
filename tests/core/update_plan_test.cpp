// The update's plan alone: which listed names it takes, in what order, and what becomes of each
// ".old", from the names and a folder described by a table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "update/update_plan.h"

namespace {

// A folder by relative names ("sub/x.dll"); "sub/" marks a folder on the way that is no real
// folder. Every other name is missing.
TEntryLookup FolderOf(std::map<std::string, TEntryKind> entries) {
    // The lambda holds its own copy of the table, because the parameter is gone once FolderOf
    // returns while the plan still calls the lookup.
    return [entries](const std::vector<std::string>& folders, const std::string& file) {
        std::string path;
        for (const std::string& folder : folders) {
            path += folder + "/";
            // The path grows from the outermost folder inwards, so for "a/b/c.dll" the keys "a/"
            // and "a/b/" are tried before the file itself. Only the presence of such a key counts:
            // {"sub/", K::Link} answers Other for "sub/x.dll", not Link.
            if (entries.count(path) != 0) {
                return TEntryKind::Other;
            }
        }
        // The match is exact in case and uses forward slashes, and a file at the top has an empty
        // path before its name. Table keys must therefore be spelled as the plan asks for them.
        const auto found = entries.find(path + file);
        return found == entries.end() ? TEntryKind::Missing : found->second;
    };
}

using K = TEntryKind;

TEST(UpdatePlan, EachFileOnceWithWhatBecomesOfItsOld) {
    struct TRow {
        const char* name;
        std::vector<std::string> listed;
        std::map<std::string, TEntryKind> folder;
        // Planned names with their rule, in order.
        std::vector<std::pair<std::string, TOldRule>> planned;
    };
    // In the last row four listed names give two planned files: the first three are one file, kept
    // under its first spelling "sub/x.dll", and y.dll, absent from the table, is new and gets
    // None.
    const TRow rows[] = {
        {"a file that is there keeps what it holds as its .old",
         {"x.dll"},
         {{"x.dll", K::File}},
         {{"x.dll", TOldRule::KeepPrevious}}},
        {"an earlier .old of a file that is there is replaced",
         {"x.dll"},
         {{"x.dll", K::File}, {"x.dll.old", K::File}},
         {{"x.dll", TOldRule::KeepPrevious}}},
        {"an earlier .old of a missing file goes",
         {"x.dll"},
         {{"x.dll.old", K::File}},
         {{"x.dll", TOldRule::RemoveStale}}},
        {"a link as the .old of a missing file goes, never followed",
         {"x.dll"},
         {{"x.dll.old", K::Link}},
         {{"x.dll", TOldRule::RemoveStale}}},
        {"a new file gets no .old", {"x.dll"}, {}, {{"x.dll", TOldRule::None}}},
        {"a name again in another case or spelling is planned once, as first listed",
         {"sub/x.dll", "SUB\\X.DLL", "./sub/x.dll", "y.dll"},
         {{"sub/x.dll", K::File}},
         {{"sub/x.dll", TOldRule::KeepPrevious}, {"y.dll", TOldRule::None}}},
    };
    for (const TRow& row : rows) {
        // All rows share the same checks, so the row's name in the failure message tells which one
        // broke.
        SCOPED_TRACE(row.name);
        const TResultOf<TUpdatePlan> plan =
            PlanUpdate(row.listed, "dulmarona.exe", FolderOf(row.folder));
        // A failed ASSERT leaves the whole test, so the plan's files are never read from a
        // refusal; the rows after it do not run then.
        ASSERT_TRUE(plan.Ok()) << plan.Failure();
        std::vector<std::pair<std::string, TOldRule>> planned;
        for (const TPlannedFile& file : plan->files) {
            planned.emplace_back(file.name, file.old);
        }
        // Comparing whole vectors checks the order and the number of files as well as each rule.
        EXPECT_EQ(planned, row.planned);
    }
    const TResultOf<TUpdatePlan> deep = PlanUpdate({"a/b/c.dll"}, "dulmarona.exe", FolderOf({}));
    ASSERT_TRUE(deep.Ok());
    EXPECT_EQ(deep->files.front().folders, (std::vector<std::string>{"a", "b"}));
    // The .old name is the last part of the name alone; its folders stay in the separate list
    // checked above.
    EXPECT_EQ(deep->files.front().OldName(), "c.dll.old");
}

TEST(UpdatePlan, TheFirstNameTheUpdateMustNotWriteIsRefused) {
    struct TRow {
        const char* name;
        std::vector<std::string> listed;
        std::map<std::string, TEntryKind> folder;
        std::string step;
        // The name as it was listed, with its case and backslashes kept. For a .old that is taken
        // it is still the file's name, "x.dll" and not "x.dll.old".
        std::string refused;
    };
    const TRow rows[] = {
        {"an unsafe name after a good one", {"x.dll", "..\\y.dll"}, {}, kNameRefused, "..\\y.dll"},
        {"an empty name", {"x.dll", ""}, {}, kNameRefused, ""},
        {"the new build's own name in any case",
         {"DULMARONA.EXE"},
         {},
         kNameRefused,
         "DULMARONA.EXE"},
        {"a final file that is a link", {"x.dll"}, {{"x.dll", K::Link}}, kNameRefused, "x.dll"},
        {"a final name taken by a folder",
         {"x.dll"},
         {{"x.dll", K::Folder}},
         kNameRefused,
         "x.dll"},
        {"a folder on the way that is no real folder",
         {"sub/x.dll"},
         {{"sub/", K::Link}},
         kNameRefused,
         "sub/x.dll"},
        {"a .old taken by a folder, the file missing",
         {"x.dll"},
         {{"x.dll.old", K::Folder}},
         kOldNameTaken,
         "x.dll"},
        {"a .old taken by a folder, the file there",
         {"y.dll", "x.dll"},
         {{"x.dll", K::File}, {"x.dll.old", K::Folder}},
         kOldNameTaken,
         "x.dll"},
        {"a .old taken by a device", {"x.dll"}, {{"x.dll.old", K::Other}}, kOldNameTaken, "x.dll"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TResultOf<TUpdatePlan> plan =
            PlanUpdate(row.listed, "dulmarona.exe", FolderOf(row.folder));
        // One bad name refuses the whole plan, even after good ones such as y.dll before x.dll.
        ASSERT_TRUE(plan.Failed());
        EXPECT_EQ(plan.Failure().Step(), row.step);
        EXPECT_EQ(plan.Failure().Reason(), row.refused);
    }
}

}  // namespace
