#include "files/output_file.h"

#include "files/paths.h"
#include "platform/file_bytes.h"

TOutputFile::~TOutputFile() {
    Abandon();
}

TStepResult TOutputFile::Create(const TFolder& folder, const std::string& name) {
    Abandon();
    folder_ = &folder;
    name_ = name;
    if (!folder.IsOpen() || name.empty()) {
        return TStepResult::Failed("create side file", "no folder or no name");
    }
    if (folder.KindOf(name) == TEntryKind::Folder) {
        return TStepResult::Failed("create side file", "a folder stands under the name " + name);
    }
    // A fresh random name each try; another one only if the first is taken.
    TStepResult created;
    for (int attempt = 0; attempt < 8; ++attempt) {
        sideName_ = NewSideFileName();
        created = CreateSideFile();
        if (created.Ok()) {
            return created;
        }
    }
    sideName_.clear();
    return created;
}

TStepResult TOutputFile::CreateLinkTo(const TFolder& folder, const std::string& name,
                                      const std::string& existing) {
    Abandon();
    folder_ = &folder;
    name_ = name;
    if (!folder.IsOpen() || name.empty() || folder.KindOf(existing) != TEntryKind::File) {
        return TStepResult::Failed("link side file", "no folder, no name or no file to link");
    }
    TStepResult linked;
    for (int attempt = 0; attempt < 8; ++attempt) {
        sideName_ = NewSideFileName();
        linked = LinkSideFile(existing);
        if (linked.Ok()) {
            finished_ = true;
            return linked;
        }
    }
    sideName_.clear();
    return linked;
}

TStepResult TOutputFile::Create(const std::string& path) {
    Abandon();
    if (TStepResult opened = ownFolder_.Open(FolderOfPath(path)); opened.Failed()) {
        return opened;
    }
    return Create(ownFolder_, NameOfPath(path));
}

std::unique_ptr<THeldFile> TOutputFile::HoldWhileWriting() const {
    if (sideName_.empty() || finished_) {
        return nullptr;
    }
    return HoldWrittenFileIn(*folder_, sideName_, native_);
}

TStepResult TOutputFile::CommitUnflushed() {
    if (sideName_.empty()) {
        return TStepResult::Failed("rename", "no side file");
    }
    if (!finished_) {
        if (TStepResult finished = Finish(); finished.Failed()) {
            return finished;
        }
    }
    return RenameSideFile();
}

TStepResult TOutputFile::Commit() {
    TStepResult renamed = CommitUnflushed();
    return renamed.Ok() ? folder_->Flush() : renamed;
}

void TOutputFile::Abandon() {
    // Removed while still held: no other cleanup can take the name meanwhile.
    if (!sideName_.empty()) {
        RemoveSideFile();
        sideName_.clear();
    }
    CloseSideFile();
    finished_ = false;
}
