#pragma once

// The bytes of one file read at any offset, of a size fixed when it was opened: what the PE
// reader, the signatures' hashes and the patches' sources read through. Each platform supplies
// the file access (platform/file_bytes.h). No Qt here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

using TBytes = std::vector<unsigned char>;

class TFileBytes {
  public:
    explicit TFileBytes(std::uint64_t size) : size_(size) {}
    virtual ~TFileBytes() = default;
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    std::uint64_t Size() const { return size_; }
    // Exactly `length` bytes at `offset`; nothing when any of them lies outside the file or
    // cannot be read. A read past the end fails here, before any buffer is made for it.
    std::optional<TBytes> ReadAt(std::uint64_t offset, std::size_t length) const;

  protected:
    // For a file still being written beside this reader: its size as it is now.
    void SetSize(std::uint64_t size) { size_ = size; }

  private:
    // Fills all of `bytes` from `offset`; they lie inside the file.
    virtual bool ReadInto(std::uint64_t offset, TBytes& bytes) const = 0;

    std::uint64_t size_;
};
