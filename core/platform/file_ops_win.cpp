// The copy goes to a side file beside the destination and replaces it only once it is
// complete and flushed, so a failed copy changes nothing there.

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "file_ops.h"

namespace {

struct THandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using TUniqueHandle = std::unique_ptr<void, THandleCloser>;

// Removes the side file unless it was moved into place.
class TSideFile {
  public:
    explicit TSideFile(std::wstring path) : path_(std::move(path)) {}
    ~TSideFile() {
        if (!path_.empty()) {
            DeleteFileW(path_.c_str());
        }
    }
    TSideFile(const TSideFile&) = delete;
    TSideFile& operator=(const TSideFile&) = delete;

    const std::wstring& Path() const { return path_; }
    void Keep() { path_.clear(); }

  private:
    std::wstring path_;
};

bool FlushToDisk(const std::wstring& path) {
    const HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return false;
    }
    TUniqueHandle file(raw);
    const bool flushed = FlushFileBuffers(file.get()) != 0;
    // A failed close is a failed write.
    return CloseHandle(file.release()) != 0 && flushed;
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    const std::wstring source = PathFromUtf8(from).wstring();
    const std::wstring destination = PathFromUtf8(to).wstring();
    TSideFile sideFile(destination + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp");
    if (!CopyFileW(source.c_str(), sideFile.Path().c_str(), FALSE) ||
        !FlushToDisk(sideFile.Path())) {
        return false;
    }
    if (!MoveFileExW(sideFile.Path().c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    sideFile.Keep();
    return true;
}
