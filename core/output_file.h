#pragma once

// A file replaced whole: written to a side file in the destination's folder, flushed to disk,
// then renamed over its final name. Until the rename the file under that name is untouched;
// a side file that is dropped, or whose writer dies, never takes its place.

#include <cstddef>
#include <cstdint>
#include <string>

#include "folder.h"

class TOutputFile {
  public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Creates a side file in `folder` that is to replace `name` there. False when `name` is a
    // folder or no side file can be created; `folder` must outlive this object.
    bool Create(const TFolder& folder, const std::string& name);
    // The same in the folder of `path` (a missing folder fails).
    bool Create(const std::string& path);
    bool Write(const char* data, std::size_t size);
    // Flushes the data to disk and closes the side file; a failed flush or close is a failed
    // write. The side file stays until Commit or Abandon.
    bool Finish();
    // Finishes if need be, then renames the side file over the final name, durably.
    bool Commit();
    // Drops the side file; the file under the final name stays as it was.
    void Abandon();
    // The permission bits the file gets where the system has them (POSIX); ignored elsewhere.
    void SetPermissions(unsigned mode);

    const TFolder& Folder() const { return *folder_; }
    const std::string& SideName() const { return sideName_; }

  private:
    bool CreateSideFile();
    void CloseSideFile();

    TFolder ownFolder_;
    const TFolder* folder_ = nullptr;
    std::string name_;
    std::string sideName_;
    bool finished_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    TUniqueFd fd_;
    std::int64_t written_ = 0;
    std::int64_t writebackStart_ = 0;  // where the bytes not yet handed to the disk begin
#endif
};

// The folder part of `path` (up to its last "/" or "\"; empty for a bare name) and its name.
std::string FolderOfPath(const std::string& path);
std::string NameOfPath(const std::string& path);
