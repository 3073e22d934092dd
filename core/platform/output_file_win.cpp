#include <windows.h>

#include "output_file.h"
#include "platform/windows_text.h"

bool TOutputFile::CreateSideFile() {
    finished_ = false;
    // No sharing while it is written: a cleanup elsewhere cannot delete a live side file, and
    // a new file never carries the read-only attribute that would stop its rename or deletion.
    const std::wstring path = folder_->WidePath() + WideFromUtf8(sideName_);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = file;
    return true;
}

void TOutputFile::CloseSideFile() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

void TOutputFile::SetPermissions(unsigned) {}

bool TOutputFile::Write(const char* data, std::size_t size) {
    if (handle_ == nullptr) {
        return false;
    }
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, chunk, &written, nullptr) ||
            written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool TOutputFile::Finish() {
    if (handle_ == nullptr) {
        return false;
    }
    const bool flushed = FlushFileBuffers(static_cast<HANDLE>(handle_)) != 0;
    const bool closed = CloseHandle(static_cast<HANDLE>(handle_)) != 0;
    handle_ = nullptr;
    finished_ = flushed && closed;
    return finished_;
}
