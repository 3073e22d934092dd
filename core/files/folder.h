#pragma once

// A folder held open while files in it are replaced. Work below it goes through the handle, so
// a folder renamed or swapped for a link meanwhile cannot redirect a write. No Qt here.

#include <string>
#include <string_view>
#include <vector>

#include "native_handles.h"
#include "step_result.h"

enum class TEntryKind { Missing, File, Folder, Link, Other };

// Side files are named "~akt" + 8 letters or digits + ".tmp": short and of a fixed length, so any
// name that fits the file system also has a side file that fits, and leftovers are recognisable.
// IsSideFileName is this system's rule, as its cleanup takes names; a listed name is refused
// when it has the pattern in any case, as an update on Windows would remove it.
bool IsSideFileName(std::string_view name);
bool IsSideFileNameInAnyCase(std::string_view name);
std::string NewSideFileName();

class TFolder {
  public:
    TFolder();
    ~TFolder();
    TFolder(TFolder&& other) noexcept;
    TFolder& operator=(TFolder&& other) noexcept;
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    // The folder at `path`; links on the way are followed, as the user chose that path.
    TStepResult Open(const std::string& path);
    // The folder `components` below `base`, every one of them a real folder: a link, junction
    // or other reparse point on the way fails, as does a missing folder.
    TStepResult OpenBelow(const TFolder& base, const std::vector<std::string>& components);

    bool IsOpen() const;
    // The folder at `path` is still this very folder (not another one, or one reached through a
    // link put in its place since it was opened).
    bool IsAt(const std::string& path) const;
    // The folder's path as it was opened, ending in a separator.
    const std::string& Path() const { return path_; }

    // What `name` in this folder is, the name itself never followed if it is a link.
    TEntryKind KindOf(const std::string& name) const;
    // Removes the file or link `name`, never a folder; succeeds when nothing is there
    // afterwards.
    TStepResult Remove(const std::string& name) const;
    // Renames `from` over `to` without waiting; Flush then makes every such rename durable.
    TStepResult Rename(const std::string& from, const std::string& to) const;
    TStepResult Flush() const;
    // Removes the side files an interrupted run left here; a side file still being written by
    // a live process stays.
    void RemoveLeftovers() const;

    // The system's handles, for the platform files.
    const TNativeFolder& Native() const { return native_; }

  private:
    // Deletes the entry `name`, known to be no folder; the caller looks whether it went.
    TStepResult RemoveEntry(const std::string& name) const;

    std::string path_;
    TNativeFolder native_;
};

// Splits a relative name at "/" and "\" into its folders and its file name; "." components go.
struct TRelativeName {
    std::vector<std::string> folders;
    std::string file;
};
TRelativeName SplitRelativeName(const std::string& name);

// The same local file for two listed names: separators alike, "." components gone and ASCII
// letters of either case alike, as Windows sees names.
std::string LocalNameKey(const std::string& name);

// One update of a program folder at a time: held until destroyed, and by the system only while
// the process lives, so no stale lock ever blocks and no lock file is left in the folder.
class TFolderLock {
  public:
    TFolderLock();
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // True when taken, false when another update holds it; a failure with the system's
    // reason when the folder cannot be locked at all (no locks on a network share, say).
    TResultOf<bool> TryLock(const TFolder& folder);
    bool Held() const;

  private:
    TNativeLock native_;
};
