// The copy goes to a side file beside the destination and replaces it only once it is
// complete and flushed, so a failed copy changes nothing there.

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "file_guard.h"
#include "file_ops.h"
#include "platform/windows_text.h"

namespace {

bool FlushToDisk(const std::wstring& path) {
    TUniqueHandle file = OwnHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    const bool flushed = FlushFileBuffers(file.get()) != 0;
    // A failed close is a failed write.
    return CloseHandle(file.release()) != 0 && flushed;
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    const std::wstring source = PathFromUtf8(from).wstring();
    const std::wstring destination = PathFromUtf8(to).wstring();
    TRemoveUnlessKept sideFile(to + "." + std::to_string(GetCurrentProcessId()) + ".tmp");
    const std::wstring side = PathFromUtf8(sideFile.Path()).wstring();
    if (!CopyFileW(source.c_str(), side.c_str(), FALSE) || !FlushToDisk(side)) {
        return false;
    }
    if (!MoveFileExW(side.c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    sideFile.Keep();
    return true;
}
