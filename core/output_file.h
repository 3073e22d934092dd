#pragma once

// A file being written in the program folder: created (or emptied) on open, every write
// checked, flushed to disk and closed on Finish. Closed without flushing when dropped.

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include "platform/unique_fd_posix.h"
#endif

class TOutputFile {
  public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Creates the file, replacing any content; false when it cannot be created (a folder, a
    // missing folder, no right to write).
    bool Create(const std::string& path);
    bool Write(const char* data, std::size_t size);
    // Flushes the data to disk and closes the file; a failed flush or close is a failed write.
    bool Finish();
    // Closes without flushing, for a file that is about to be deleted.
    void Abandon();

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    TUniqueFd fd_;
    std::int64_t written_ = 0;
    std::int64_t writebackStart_ = 0;  // where the bytes not yet handed to the disk begin
#endif
};
