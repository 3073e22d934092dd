// Copies go to a side file beside the destination and replace it only once they are complete
// and flushed, so a failed copy changes nothing there. The copy is written by us rather than by
// CopyFileW, which would carry a read-only attribute over to the side file and so stop its
// flush, its rename and any later deletion.

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_ops.h"
#include "output_file.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

constexpr DWORD kCopyBuffer = 256 * 1024;

// A regular file opened for reading, writers kept out meanwhile; with `noFollow` a link or
// other reparse point is refused instead of followed.
TUniqueHandle OpenRegularFile(const std::wstring& path, bool noFollow) {
    const DWORD flags =
        FILE_FLAG_SEQUENTIAL_SCAN | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0});
    TUniqueHandle file = OwnHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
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

bool CopyOpenFile(HANDLE source, TOutputFile& copy) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        DWORD count = 0;
        if (!ReadFull(source, buffer, count)) {
            return false;
        }
        if (count > 0 && !copy.Write(buffer.data(), count)) {
            return false;
        }
        if (count < buffer.size()) {
            return copy.Finish();
        }
    }
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    TOutputFile copy;
    TUniqueHandle source = OpenRegularFile(ExtendedPath(from), false);
    const bool copied = source && copy.Create(to) && CopyOpenFile(source.get(), copy);
    // A file copied onto itself can only be replaced once nothing holds it open.
    source.reset();
    return copied && copy.Commit();
}

bool CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy) {
    const TUniqueHandle source = OpenRegularFile(folder.WidePath() + WideFromUtf8(name), true);
    return source && CopyOpenFile(source.get(), copy);
}

bool SameContent(const TFolder& folder, const std::string& a, const std::string& b) {
    const TUniqueHandle fileA = OpenRegularFile(folder.WidePath() + WideFromUtf8(a), true);
    const TUniqueHandle fileB = OpenRegularFile(folder.WidePath() + WideFromUtf8(b), true);
    LARGE_INTEGER sizeA{};
    LARGE_INTEGER sizeB{};
    if (!fileA || !fileB || !GetFileSizeEx(fileA.get(), &sizeA) ||
        !GetFileSizeEx(fileB.get(), &sizeB) || sizeA.QuadPart != sizeB.QuadPart) {
        return false;
    }
    std::vector<char> bufferA(kCopyBuffer);
    std::vector<char> bufferB(kCopyBuffer);
    for (;;) {
        DWORD filledA = 0;
        DWORD filledB = 0;
        if (!ReadFull(fileA.get(), bufferA, filledA) || !ReadFull(fileB.get(), bufferB, filledB) ||
            filledA != filledB || std::memcmp(bufferA.data(), bufferB.data(), filledA) != 0) {
            return false;
        }
        if (filledA < bufferA.size()) {
            return true;
        }
    }
}
