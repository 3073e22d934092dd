#include <windows.h>

#include <cstring>
#include <vector>

#include "files/file_events.h"
#include "files/output_file.h"
#include "platform/extended_path.h"
#include "platform/windows_text.h"

namespace {

HANDLE HandleOf(void* handle) {
    return static_cast<HANDLE>(handle);
}

}  // namespace

TStepResult TOutputFile::CreateSideFile() {
    finished_ = false;
    // Shared for reading only (the update checks what arrived) while it is held: a cleanup
    // elsewhere cannot delete a live side file, and a new file never carries the read-only
    // attribute that would stop its rename or deletion. DELETE access lets the open handle
    // itself be renamed into place.
    const std::wstring path = folder_->Native().widePath + WideFromUtf8(sideName_);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FailedWithSystemError("create side file");
    }
    native_.handle = file;
    return {};
}

// Two names of one file share its attributes here, so clearing the read-only attribute of a
// file about to be replaced would change its ".old" too: copies are made instead.
TStepResult TOutputFile::LinkSideFile(const std::string&) {
    return TStepResult::Failed("link side file", "copies are made instead on Windows");
}

void TOutputFile::RemoveSideFile() {
    // A file open without sharing cannot be deleted by name, but through its own handle.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (native_.handle == nullptr ||
        !SetFileInformationByHandle(HandleOf(native_.handle), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
        CloseSideFile();
        folder_->Remove(sideName_);
    }
}

void TOutputFile::CloseSideFile() {
    if (native_.handle != nullptr) {
        CloseHandle(HandleOf(native_.handle));
        native_.handle = nullptr;
    }
}

void TOutputFile::SetPermissions(unsigned) {}

TStepResult TOutputFile::Write(const char* data, std::size_t size) {
    if (native_.handle == nullptr || finished_) {
        return TStepResult::Failed("write", "the side file is not open for writing");
    }
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(HandleOf(native_.handle), data, chunk, &written, nullptr)) {
            return FailedWithSystemError("write");
        }
        if (written == 0) {
            return TStepResult::Failed("write", "nothing was written");
        }
        data += written;
        size -= written;
    }
    return {};
}

TStepResult TOutputFile::Truncate() {
    if (native_.handle == nullptr || finished_) {
        return TStepResult::Failed("truncate", "the side file is not open for writing");
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(HandleOf(native_.handle), start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(HandleOf(native_.handle))) {
        return FailedWithSystemError("truncate");
    }
    return {};
}

TStepResult TOutputFile::Finish() {
    if (native_.handle == nullptr) {
        return TStepResult::Failed("flush", "the side file is not open");
    }
    if (!FlushFileBuffers(HandleOf(native_.handle))) {
        return FailedWithSystemError("flush");
    }
    NoteFileEvent(TFileEventKind::FileFlushed, folder_->Path(), sideName_);
    finished_ = true;
    return {};
}

// The side file is held without delete sharing until its rename, which goes through that
// handle: nothing can be renamed over it meanwhile.
TStepResult TOutputFile::StillNamed() const {
    if (sideName_.empty() || native_.handle == nullptr) {
        return TStepResult::Failed("check side file", "no side file");
    }
    return {};
}

// Handles are no scarce resource here, and a held one keeps every cleanup off the side file.
void TOutputFile::LetGoOfFinished() {}

TStepResult TOutputFile::RenameSideFile() {
    // Renamed through its own handle, so nobody can take or delete the side file before it is
    // in place; the final name is relative to the same folder.
    const std::wstring target = folder_->Native().widePath + WideFromUtf8(name_);
    ClearReadOnly(target);
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), info->FileNameLength);
    if (!SetFileInformationByHandle(HandleOf(native_.handle), FileRenameInfo, info,
                                    static_cast<DWORD>(bytes))) {
        return FailedWithSystemError("rename");
    }
    NoteFileEvent(TFileEventKind::Renamed, folder_->Path(), sideName_, name_);
    sideName_.clear();
    const bool closed = CloseHandle(HandleOf(native_.handle)) != 0;
    native_.handle = nullptr;
    return closed ? TStepResult() : FailedWithSystemError("close");
}
