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

// Whether others may go on writing a file while it is read.
enum class TWriters { KeptOut, Allowed };

// A regular file opened for reading; with `noFollow` a link or other reparse point is refused
// instead of followed. A copy keeps writers out meanwhile; a comparison must read this
// update's own side files, which are still held for writing.
TUniqueHandle OpenRegularFile(const std::wstring& path, bool noFollow,
                              TWriters writers = TWriters::KeptOut) {
    const DWORD flags =
        FILE_FLAG_SEQUENTIAL_SCAN | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0});
    const DWORD sharing =
        FILE_SHARE_READ |
        (writers == TWriters::Allowed ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : DWORD{0});
    TUniqueHandle file = OwnHandle(
        CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, flags, nullptr));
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

TStepResult CopyOpenFile(HANDLE source, TOutputFile& copy) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        DWORD count = 0;
        if (!ReadFull(source, buffer, count)) {
            return FailedWithSystemError("read");
        }
        if (count > 0) {
            if (TStepResult written = copy.Write(buffer.data(), count); !written) {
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

TStepResult CopyFileReplacing(const std::string& from, const std::string& to) {
    TOutputFile copy;
    TUniqueHandle source = OpenRegularFile(ExtendedPath(from), false);
    if (!source) {
        return OpenFailure(from);
    }
    TStepResult result = copy.Create(to);
    if (result) {
        result = CopyOpenFile(source.get(), copy);
    }
    // A file copied onto itself can only be replaced once nothing holds it open.
    source.reset();
    return result ? copy.Commit() : result;
}

TStepResult CopyInto(const TFolder& folder, const std::string& name, TOutputFile& copy) {
    const TUniqueHandle source =
        OpenRegularFile(folder.Native().widePath + WideFromUtf8(name), true);
    return source ? CopyOpenFile(source.get(), copy) : OpenFailure(name);
}

bool SameContent(const TFolder& folder, const std::string& a, const std::string& b) {
    const TUniqueHandle fileA =
        OpenRegularFile(folder.Native().widePath + WideFromUtf8(a), true, TWriters::Allowed);
    const TUniqueHandle fileB =
        OpenRegularFile(folder.Native().widePath + WideFromUtf8(b), true, TWriters::Allowed);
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
