#pragma once

// A file replaced whole: written to a side file in the destination's folder, flushed to disk,
// then renamed over its final name. Until the rename the file under that name is untouched;
// a side file that is dropped, or whose writer dies, never takes its place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files/folder.h"

class THeldFile;

class TOutputFile {
  public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Creates a side file in `folder` that is to replace `name` there. Fails when `name` is a
    // folder or no side file can be created; `folder` must outlive this object.
    TStepResult Create(const TFolder& folder, const std::string& name);
    // The same in the folder of `path` (a missing folder fails).
    TStepResult Create(const std::string& path);
    // A side file that is a second name of the file `existing` in `folder`, to replace `name`
    // there: the copy of a file that is itself about to be replaced by a rename, made without
    // copying or flushing a byte. Fails where the system or file system has no such links (the
    // caller then copies); on success the side file is finished.
    TStepResult CreateLinkTo(const TFolder& folder, const std::string& name,
                             const std::string& existing);
    TStepResult Write(const char* data, std::size_t size);
    // Empties the side file for a body that starts again from its first byte.
    TStepResult Truncate();
    // Flushes the data to disk. The side file stays open and locked until Commit or Abandon,
    // so a cleanup in another process never takes it for a dead run's leftover.
    TStepResult Finish();
    // Finishes if need be, then renames the side file over the final name, durably.
    TStepResult Commit();
    // The same rename, but the folder is left for the caller to flush once after several.
    TStepResult CommitUnflushed();
    // Drops the side file; the file under the final name stays as it was.
    void Abandon();
    // The side file's name still leads to the very file this object wrote or linked: nothing
    // was renamed over it since. A rename checks it again after it is made.
    TStepResult StillNamed() const;
    // Lets go of a finished side file's descriptor where descriptors are scarce (POSIX), so a
    // staged file holds one at most; the side file stays under its name for the commit, which
    // then renames it by name, and StillNamed compares that name with the file's identity
    // (device and inode) kept in its place. Elsewhere the handle stays held.
    void LetGoOfFinished();
    // The permission bits the file gets where the system has them (POSIX); ignored elsewhere.
    void SetPermissions(unsigned mode);
    // The side file held for reading beside this writer, to be checked and started through
    // that hold, which stays on the file across its rename (HoldWrittenFileIn). Nothing where
    // the system allows no such hold, or no side file is open.
    std::unique_ptr<THeldFile> HoldWhileWriting() const;

    const TFolder& Folder() const { return *folder_; }
    const std::string& SideName() const { return sideName_; }

  private:
    TStepResult CreateSideFile();
    TStepResult LinkSideFile(const std::string& existing);
    // Renames the open side file over the final name (the side name is then gone, whatever
    // the close that follows reports) and closes it.
    TStepResult RenameSideFile();
    // Deletes the side file, through its handle where it is open.
    void RemoveSideFile();
    void CloseSideFile();

    TFolder ownFolder_;
    const TFolder* folder_ = nullptr;
    std::string name_;
    std::string sideName_;
    bool finished_ = false;
    TNativeFile native_;
};
