// Copies go to a side file beside the destination and replace it only once they are complete
// and flushed, so a failed copy changes nothing there. The copy is written by us rather than by
// CopyFileW, which would carry a read-only attribute over to the side file and so stop its
// flush, its rename and any later deletion.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "files/output_file.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

constexpr DWORD kCopyBuffer = 256 * 1024;

// A regular file opened for reading, writers kept out meanwhile; with TLinkRule::Refuse a link
// or other reparse point is refused instead of followed.
TUniqueHandle OpenRegularFile(const std::wstring& path, TLinkRule links) {
    const bool noFollow = links == TLinkRule::Refuse;
    const DWORD flags =
        FILE_FLAG_SEQUENTIAL_SCAN | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0});
    TUniqueHandle file = OwnHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, flags, nullptr));
    // A followed link ends at its target, which may itself be a reparse point (a cloud file).
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                          (noFollow ? FILE_ATTRIBUTE_REPARSE_POINT : DWORD{0});
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & refused) != 0) {
        return nullptr;
    }
    return file;
}

// Reads up to the buffer's size; false on an error.
bool ReadFull(HANDLE file, std::vector<char>& buffer, DWORD& filled) {
    filled = 0;
    while (filled < buffer.size()) {
        DWORD count = 0;
        if (!ReadFile(file, buffer.data() + filled, static_cast<DWORD>(buffer.size()) - filled,
                      &count, nullptr)) {
            return false;
        }
        if (count == 0) {
            break;
        }
        filled += count;
    }
    return true;
}

TStepResult CopyOpenFile(HANDLE source, TOutputFile& copy) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        DWORD count = 0;
        if (!ReadFull(source, buffer, count)) {
            return FailedWithSystemError("read");
        }
        if (count > 0) {
            if (TStepResult written = copy.Write(buffer.data(), count); written.Failed()) {
                return written;
            }
        }
        if (count < buffer.size()) {
            return copy.Finish();
        }
    }
}

TStepResult OpenFailure(const std::string& name) {
    return FailedWithSystemError("open " + name);
}

}  // namespace

TStepResult CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy,
                     TLinkRule links) {
    const TUniqueHandle source =
        OpenRegularFile(folder.Native().widePath + WideFromUtf8(name), links);
    return source ? CopyOpenFile(source.get(), copy) : OpenFailure(name);
}
