#include "secret_file.h"

#include <windows.h>

#include "files/paths.h"

TStepResult WriteNewSecretFile(const std::string& path, const std::string& text) {
    const std::wstring wide = PathFromUtf8(path).wstring();
    // CREATE_NEW fails on any existing name; no sharing while the key is written. The file
    // inherits the folder's access list, which under a user's profile is the user's own.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FailedWithSystemError("create");
    }
    TStepResult result;
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        result = FailedWithSystemError("write");
    }
    if (result.Ok() && !::FlushFileBuffers(file)) {
        result = FailedWithSystemError("flush");
    }
    ::CloseHandle(file);
    if (result.Failed()) {
        ::DeleteFileW(wide.c_str());
    }
    return result;
}

TStepResult CheckSecretFileKept(const std::string&) {
    return {};
}
