/*
 * Takes a replacement file from Create to Commit or Abandon, using the folder's own operations to
 * rename or remove the side file. A non-empty sideName_ marks a side file that still has to be
 * dealt with, and Abandon, which each Create and the destructor run, removes it.
 */
#include "output_file.h"

namespace {

std::size_t LastSeparator(const std::string& path) {
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

}  // namespace

std::string FolderOfPath(const std::string& path) {
    const std::size_t separator = LastSeparator(path);
    // The separator stays with the folder, so "/a" splits into "/" and "a" and the root is not
    // lost.
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string NameOfPath(const std::string& path) {
    const std::size_t separator = LastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

TOutputFile::~TOutputFile() {
    Abandon();
}

bool TOutputFile::Create(const TFolder& folder, const std::string& name) {
    Abandon();
    folder_ = &folder;
    name_ = name;
    if (!folder.IsOpen() || name.empty() || folder.KindOf(name) == TEntryKind::Folder) {
        return false;
    }
    // A fresh random name each try; another one only if the first is taken.
    for (int attempt = 0; attempt < 8; ++attempt) {
        sideName_ = NewSideFileName();
        if (CreateSideFile()) {
            return true;
        }
    }
    // The last name tried may belong to someone else's file; left set, it would make Abandon
    // remove that file.
    sideName_.clear();
    return false;
}

bool TOutputFile::Create(const std::string& path) {
    Abandon();
    if (!ownFolder_.Open(FolderOfPath(path))) {
        return false;
    }
    return Create(ownFolder_, NameOfPath(path));
}

bool TOutputFile::Commit() {
    // An empty side name means nothing was created, or it was already committed or abandoned, so a
    // second Commit returns false.
    if (sideName_.empty() || (!finished_ && !Finish())) {
        return false;
    }
    if (!folder_->Replace(sideName_, name_)) {
        // The side name is kept here, so Abandon or the destructor can still remove the file.
        return false;
    }
    sideName_.clear();
    return true;
}

void TOutputFile::Abandon() {
    CloseSideFile();
    if (!sideName_.empty()) {
        folder_->Remove(sideName_);
        sideName_.clear();
    }
    finished_ = false;
}
