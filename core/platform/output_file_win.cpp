#include <windows.h>

#include <filesystem>

#include "file_ops.h"
#include "output_file.h"

TOutputFile::~TOutputFile() {
    Abandon();
}

bool TOutputFile::Create(const std::string& path) {
    Abandon();
    const HANDLE file = CreateFileW(PathFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = file;
    return true;
}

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
    return flushed && closed;
}

void TOutputFile::Abandon() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}
