#include "procedures.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ascii.h"
#include "download.h"
#include "event_log.h"
#include "file_ops.h"
#include "file_version.h"
#include "folder.h"
#include "launcher.h"
#include "messages.h"
#include "output_file.h"
#include "paths.h"
#include "process_list.h"
#include "signature.h"
#include "signed_update.h"

namespace {

void EndSelectionEarly(TUpdaterView& view, TUpdaterState& state, const std::string& verze,
                       const std::string& status) {
    state.FMajorVerze = 0;
    state.FVerzeOK = false;
    view.SetInstalledVersionLine(verze);
    view.SetLatestVersionLine(msg::NoLatestVersionLine());
    view.SetStatus(status);
    view.UpdateButtons();
}

// A final name that a rename may replace: a file, or nothing yet. A link, a folder or a device
// is never written through, nor is its content copied.
bool IsReplaceable(const TFolder& folder, const std::string& name) {
    const TEntryKind kind = folder.KindOf(name);
    return kind == TEntryKind::File || kind == TEntryKind::Missing;
}

// One extra file of the update, from its check to its commit.
struct TStagedFile {
    std::string name;  // as the document lists it
    std::string file;  // its name in `folder`
    const TFolder* folder = nullptr;
    bool existed = false;
    TOutputFile oldCopy;  // what the file held before, to become its ".old"
    TOutputFile body;
    // The file already holds what the server sent (an interrupted run got that far): it and
    // its ".old" stay as they are.
    bool unchanged = false;
};

// Everything an update writes, held until the commit: the folders of the listed names (each
// held open, links refused) and each file's side files. Whatever is not committed is removed
// when this goes.
class TStagedUpdate {
  public:
    explicit TStagedUpdate(const TFolder& program) : program_(program) {}

    // Checks every listed name before anything is asked for: nothing when all are fine, else
    // the first name that is unsafe, lies under a link, stands on something that is not a
    // file or on the new build itself (which would then not be what was checked). A name
    // listed again is fetched once.
    std::optional<std::string> AddNames(const std::vector<std::string>& names,
                                        const std::string& newBuildName) {
        std::set<std::string> listed;
        const std::string newBuildKey = LocalNameKey(newBuildName);
        for (const std::string& name : names) {
            if (!IsSafeRelativeName(name) || LocalNameKey(name) == newBuildKey) {
                LogStep("listed name refused: " + name);
                return name;
            }
            if (!listed.insert(LocalNameKey(name)).second) {
                continue;
            }
            const TRelativeName split = SplitRelativeName(name);
            const TFolder* folder = FolderFor(split.folders);
            if (folder == nullptr || !IsReplaceable(*folder, split.file)) {
                LogStep("listed name refused: a link or no file stands on its way: " + name);
                return name;
            }
            auto staged = std::make_unique<TStagedFile>();
            staged->name = name;
            staged->file = split.file;
            staged->folder = folder;
            files_.push_back(std::move(staged));
        }
        return std::nullopt;
    }

    std::vector<std::unique_ptr<TStagedFile>>& Files() { return files_; }

    // The folders written to, each once.
    std::vector<const TFolder*> Folders() const {
        std::vector<const TFolder*> folders{&program_};
        for (const auto& [key, folder] : folders_) {
            folders.push_back(folder.get());
        }
        return folders;
    }

  private:
    // The held folder below the program folder, cleaned of an earlier run's leftovers once.
    const TFolder* FolderFor(const std::vector<std::string>& components) {
        if (components.empty()) {
            return &program_;
        }
        std::string path;
        for (const std::string& component : components) {
            path += component + '/';
        }
        const std::string key = LocalNameKey(path);
        auto found = folders_.find(key);
        if (found != folders_.end()) {
            return found->second.get();
        }
        auto folder = std::make_unique<TFolder>();
        // Every folder on the way must be a real one, never a link out of the program folder.
        if (!folder->OpenBelow(program_, components)) {
            return nullptr;
        }
        folder->RemoveLeftovers();
        return folders_.emplace(key, std::move(folder)).first->second.get();
    }

    const TFolder& program_;
    std::map<std::string, std::unique_ptr<TFolder>> folders_;
    // Declared after the folders: side files go before the folders they lie in.
    std::vector<std::unique_ptr<TStagedFile>> files_;
};

// The ".old" copies, made before anything is fetched: nothing is replaced without its
// previous version at hand. The name of the first file whose copy failed, if any.
std::optional<std::string> CopyOldVersions(TStagedUpdate& staged) {
    for (const auto& file : staged.Files()) {
        file->existed = file->folder->KindOf(file->file) == TEntryKind::File;
        if (!file->existed) {
            continue;
        }
        // The file itself is replaced by a rename, so a second name of it is its whole copy.
        TStepResult copied =
            file->oldCopy.CreateLinkTo(*file->folder, file->file + ".old", file->file);
        if (!copied) {
            copied = file->oldCopy.Create(*file->folder, file->file + ".old");
            if (copied) {
                copied = CopyInto(*file->folder, file->file, file->oldCopy);
            }
        }
        if (!copied) {
            LogFailure("copy of " + file->name + " to its .old", copied);
            return file->name;
        }
    }
    return std::nullopt;
}

// The progress bar over every file of the update: the bytes received against the lengths
// announced so far. A length announced later would pull the bar back; it never moves back.
class TUpdateProgress {
  public:
    explicit TUpdateProgress(TUpdaterView& view) : view_(view) {}

    void Show(std::int64_t announced, std::int64_t received) {
        if (announced > 0) {
            MoveTo(ProgressPosition(announced, received));
        }
    }

    void Complete() { MoveTo(100); }

  private:
    void MoveTo(int position) {
        if (position > position_) {
            position_ = position;
            view_.SetProgressPosition(position);
        }
    }

    TUpdaterView& view_;
    int position_ = 0;
};

// The message of the failure the steps' order names first: the new build's, else the first
// failed file in list order. Downloads cancelled because of another failure do not count.
std::string FirstFailureMessage(const std::vector<TFileDownload>& downloads,
                                const std::vector<std::unique_ptr<TStagedFile>>& files) {
    if (!downloads.front().result && !downloads.front().cancelled) {
        return msg::NewBuildFailedMessage();
    }
    for (std::size_t index = 1; index < downloads.size(); ++index) {
        if (!downloads[index].result && !downloads[index].cancelled) {
            return msg::FileFailedMessage(files[index - 1]->name);
        }
    }
    return msg::NewBuildFailedMessage();
}

void LogDownloadFailures(const std::vector<TFileDownload>& downloads) {
    for (const TFileDownload& download : downloads) {
        if (!download.result && !download.cancelled) {
            LogFailure("download of " + download.url, download.result);
        }
    }
}

// With signing keys, each file's SHA-256 as it is written, held against its signed entry once
// the file is on disk; without keys nothing is hashed.
class TSignedHashes {
  public:
    explicit TSignedHashes(const TNovaverze& info)
        : info_(info), required_(ConfiguredSigningKeys().Required()) {}

    // Makes `download` hash its body and fail unless it matches the entry of `listedName`;
    // `otherCheck` runs first.
    void Guard(TFileDownload& download, const std::string& listedName,
               std::function<TStepResult()> otherCheck = {}) {
        if (!required_) {
            download.check = std::move(otherCheck);
            return;
        }
        auto hash = std::make_shared<TSha256>();
        download.observeBody = [hash](const char* data, std::size_t size) {
            hash->Add(data, size);
        };
        download.restartBody = [hash] { (void)hash->FinishHex(); };
        download.verifiedByHash = true;
        download.check = [this, hash, listedName, otherCheck]() -> TStepResult {
            if (otherCheck) {
                if (TStepResult checked = otherCheck(); !checked) {
                    return checked;
                }
            }
            return Compare(listedName, hash->FinishHex());
        };
    }

    // The file as it lies on disk now, held against its entry again.
    TStepResult Recheck(const TFolder& folder, const std::string& name,
                        const std::string& listedName) const {
        if (!required_) {
            return {};
        }
        const std::optional<std::string> hash = Sha256OfFileIn(folder, name);
        if (!hash) {
            return TStepResult::Failed("hash", name + " cannot be read");
        }
        return Compare(listedName, *hash);
    }

  private:
    TStepResult Compare(const std::string& listedName, const std::string& hash) const {
        const std::optional<std::string> expected = SignedHashOf(info_, listedName);
        if (!expected || *expected != hash) {
            return TStepResult::Failed("hash",
                                       listedName + " is not the file the publisher signed");
        }
        return {};
    }

    const TNovaverze& info_;
    bool required_;
};

// Fetches the new build and every extra file side by side into their side files; the new
// build is checked as a complete executable as soon as it has arrived.
bool FetchAll(TUpdaterView& view, const TUpdaterState& state, const TFolder& program,
              TOutputFile& build, TStagedUpdate& staged, TSignedHashes& hashes) {
    std::vector<TFileDownload> downloads;
    TFileDownload buildDownload;
    buildDownload.url = ExeUrl(state.FProfil, state.FMajorVerze);
    buildDownload.file = &build;
    hashes.Guard(buildDownload, state.FProfil.tmpExe, [&program, &build]() -> TStepResult {
        if (!IsWindowsExecutable(program, build.SideName())) {
            return TStepResult::Failed("check", "the new build is not a complete executable");
        }
        return {};
    });
    downloads.push_back(std::move(buildDownload));
    for (const auto& file : staged.Files()) {
        TFileDownload download;
        download.url = FileUrl(state.FProfil, state.FMajorVerze, file->name);
        download.file = &file->body;
        hashes.Guard(download, file->name);
        downloads.push_back(std::move(download));
    }
    TUpdateProgress progress(view);
    TDownloadObserver observer;
    observer.onProgress = [&progress](std::int64_t announced, std::int64_t received) {
        progress.Show(announced, received);
    };
    observer.onIdle = [&view] { view.ProcessPendingEvents(); };
    LogStep("fetching " + std::to_string(downloads.size()) + " files, up to " +
            std::to_string(kParallelDownloads) + " at once");
    if (!DownloadAll(downloads, kParallelDownloads, observer)) {
        LogDownloadFailures(downloads);
        view.ShowMsg(TMsgKind::Error, FirstFailureMessage(downloads, staged.Files()));
        return false;
    }
    progress.Complete();
    view.ProcessPendingEvents();
    LogStep("every file has arrived");
    return true;
}

// Files that already hold what the server sent stay with their ".old" (an interrupted run got
// that far, and its ".old" holds the version before).
void KeepUnchangedFiles(TStagedUpdate& staged) {
    for (const auto& file : staged.Files()) {
        if (file->existed && SameContent(*file->folder, file->body.SideName(), file->file)) {
            file->unchanged = true;
            file->body.Abandon();
            file->oldCopy.Abandon();
        }
    }
}

// Renames every staged file into place: the ".old" copies, then the extra files in list
// order, then the new build; each folder is flushed once after its renames. Every file that
// arrived is flushed first, all at once, so a kill in here leaves each name with a whole file.
// The message for the step that failed, if one did.
std::optional<std::string> Commit(TStagedUpdate& staged, TOutputFile& build) {
    std::vector<TOutputFile*> arrived{&build};
    for (const auto& file : staged.Files()) {
        if (!file->unchanged) {
            arrived.push_back(&file->body);
        }
    }
    if (TStepResult flushed = FlushAll(arrived); !flushed) {
        LogFailure("flush of the files that arrived", flushed);
        return msg::NewBuildFailedMessage();
    }
    for (const auto& file : staged.Files()) {
        if (file->existed && !file->unchanged) {
            if (TStepResult placed = file->oldCopy.CommitUnflushed(); !placed) {
                LogFailure("rename of the .old copy of " + file->name, placed);
                return msg::OldCopyFailedMessage(file->name);
            }
            LogStep("renamed into place: " + file->name + ".old");
        }
    }
    for (const auto& file : staged.Files()) {
        if (!file->unchanged) {
            if (TStepResult placed = file->body.CommitUnflushed(); !placed) {
                LogFailure("rename of " + file->name, placed);
                return msg::FileFailedMessage(file->name);
            }
            LogStep("renamed into place: " + file->name);
        }
    }
    if (TStepResult placed = build.CommitUnflushed(); !placed) {
        LogFailure("rename of the new build", placed);
        return msg::NewBuildFailedMessage();
    }
    LogStep("renamed into place: the new build");
    for (const TFolder* folder : staged.Folders()) {
        if (TStepResult flushed = folder->Flush(); !flushed) {
            LogFailure("flush of " + folder->Path(), flushed);
            return msg::NewBuildFailedMessage();
        }
    }
    return std::nullopt;
}

// The executable's backup, through the held program folder: a folder swapped for a link
// meanwhile cannot take it elsewhere.
TStepResult MakeBackup(const TFolder& program, const TProgramProfile& profil) {
    TOutputFile backup;
    TStepResult result = backup.Create(program, profil.bak);
    if (result) {
        result = CopyInto(program, profil.exe, backup);
    }
    return result ? backup.Commit() : result;
}

}  // namespace

std::optional<int> MajorVersionOf(const std::string& versionText) {
    const std::size_t dot = versionText.find('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return ReadInteger(versionText.substr(0, dot));
}

void ChangeProgram(TUpdaterView& view, TUpdaterState& state, int index) {
    if (index < 0 || index >= ProfileCount()) {
        state.FVerzeOK = false;
        view.UpdateButtons();
        return;
    }
    GetProfile(index, state.FProfil);
    state.FDir.clear();
    state.FMajorVerze = 0;
    state.FVerzeOK = false;
    const TProgramProfile& profil = state.FProfil;
    view.SetCaption(msg::WindowCaption(profil));
    view.SetHint(msg::CloseProgramHint(profil));
    view.SetInstalledVersionLine(msg::VersionNotDetectedLine());
    view.SetLatestVersionLine(msg::NoLatestVersionLine());
    view.SetStatus(msg::SelectProgramStatus(profil));
    view.UpdateButtons();
}

bool SelectProgramFile(TUpdaterView& view, TUpdaterState& state) {
    const TProgramProfile& profil = state.FProfil;
    const std::optional<std::string> chosen =
        view.ChooseFile(msg::ChooseFileTitle(profil), profil.nazev, profil.exe);
    if (!chosen) {
        return false;
    }
    // Only the folder counts: the file looked for is always the profile's executable.
    state.FDir = FolderOfPath(*chosen);
    const std::string exePath = state.FDir + profil.exe;
    if (!FileExists(exePath)) {
        EndSelectionEarly(view, state, msg::VersionNotDetectedLine(), msg::NotFoundStatus(profil));
        return true;
    }
    const std::string ver = GetFileVersionText(exePath);
    if (ver.empty()) {
        EndSelectionEarly(view, state, msg::VersionUnreadableLine(), msg::NoVersionStatus());
        return true;
    }
    if (!profil.majorMode) {
        state.FMajorVerze = 0;
        view.SetInstalledVersionLine(msg::InstalledVersionLine(ver));
    } else {
        const std::optional<int> major = MajorVersionOf(ver);
        if (!major) {
            EndSelectionEarly(view, state, msg::InstalledVersionLine(ver), msg::BadFormatStatus());
            return true;
        }
        state.FMajorVerze = *major;
        if (!IsMajorAllowed(profil, state.FMajorVerze)) {
            EndSelectionEarly(view, state, msg::InstalledVersionLine(ver),
                              msg::UnsupportedMajorStatus(ver, profil));
            return true;
        }
        view.SetInstalledVersionLine(msg::InstalledVersionLine(ver, profil, state.FMajorVerze));
    }

    state.FVerzeOK = true;
    view.SetStatus(msg::ContactingStatus());
    TNovaverze info;
    FetchUpdateInfo(profil, state.FMajorVerze, info);
    view.SetLatestVersionLine(info.stav.empty()
                                  ? msg::LatestVersionLine(NormalizeVersion(info.verze))
                                  : msg::LatestVersionFailedLine());
    view.SetStatus("");
    view.UpdateButtons();
    return true;
}

TUpdateOutcome RunUpdate(TUpdaterView& view, const TUpdaterState& state) {
    if (!state.FVerzeOK) {
        return TUpdateOutcome::Stopped;
    }
    const TProgramProfile& profil = state.FProfil;
    const std::string exePath = state.FDir + profil.exe;
    const std::string tmpPath = state.FDir + profil.tmpExe;
    LogStep("update of " + profil.nazev + " in " + state.FDir + " started");

    // One update per program folder, from here to the end: a second one would destroy the
    // first one's ".old" copies. The system lets go of the lock if this process dies.
    TFolder program;
    TFolderLock lock;
    if (program.Open(state.FDir)) {
        if (!lock.TryLock(program)) {
            LogStep("another update holds " + state.FDir);
            view.ShowMsg(TMsgKind::Warning, msg::UpdateRunningMessage(profil));
            return TUpdateOutcome::Stopped;
        }
        // Whatever an interrupted run left goes now, however this run ends.
        program.RemoveLeftovers();
    }

    if (IsProgramRunning(profil)) {
        LogStep("stopped: the program is running");
        view.ShowMsg(TMsgKind::Warning, msg::ProgramRunningMessage(profil));
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus(msg::ContactingStatus());
    // The files' connections come up while the document is on its way.
    PrepareConnections(BaseUrl(profil, state.FMajorVerze), kParallelDownloads);
    TNovaverze info;
    FetchUpdateInfo(profil, state.FMajorVerze, info);
    if (!info.stav.empty()) {
        LogFailure("fetch of the update document", TStepResult::Failed("fetch", info.stav));
        view.ShowMsg(TMsgKind::Error, msg::ServerContactFailedMessage(info.stav));
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }

    // The listed names are checked now, so their folders are cleaned of leftovers however
    // this run ends; a refusal is reported where the update would fetch them.
    TStagedUpdate staged(program);
    const std::optional<std::string> refused =
        staged.AddNames(ListedNames(info.soubory), profil.tmpExe);

    const std::string current = NormalizeVersion(GetFileVersionText(exePath));
    const std::string latest = NormalizeVersion(info.verze);
    if (current.empty() || latest.empty()) {
        LogStep("stopped: no version to compare (installed \"" + current + "\", offered \"" +
                latest + "\")");
        view.ShowMsg(TMsgKind::Error, msg::VersionUndeterminedMessage());
        return TUpdateOutcome::Stopped;
    }
    // Any difference counts as a new version: the server may well offer a lower one.
    if (current == latest) {
        LogStep("stopped: the installed version is the latest");
        view.ShowMsg(TMsgKind::Information, msg::LatestInstalledMessage(profil));
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }
    if (!view.Confirm(
            msg::ConfirmationText(profil.nazev, info.popis, info.dulezitost, current, latest))) {
        LogStep("stopped: the user declined version " + latest);
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }
    LogStep("the user confirmed version " + latest);

    // The new build under `tmpExe` is replaced only by the commit, so a failed update leaves
    // it as it was.
    program.Remove(profil.bak);
    view.SetStatus(msg::BackupStatus());
    if (program.KindOf(profil.exe) == TEntryKind::File) {
        if (TStepResult backup = MakeBackup(program, profil); !backup) {
            LogFailure("backup of " + profil.exe, backup);
            view.ShowMsg(TMsgKind::Error, msg::BackupFailedMessage(profil));
            return TUpdateOutcome::Stopped;
        }
        LogStep("backup made: " + profil.bak);
    }

    view.SetStatus(msg::DownloadingStatus());
    view.ShowProgress(true);
    const auto stop = [&view](const std::string& message) {
        view.ShowMsg(TMsgKind::Error, message);
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    };
    if (refused) {
        return stop(msg::FileFailedMessage(*refused));
    }
    if (!IsReplaceable(program, profil.tmpExe)) {
        LogStep("stopped: " + profil.tmpExe + " is not a file");
        return stop(msg::NewBuildFailedMessage());
    }
    if (const std::optional<std::string> failed = CopyOldVersions(staged)) {
        return stop(msg::OldCopyFailedMessage(*failed));
    }
    TOutputFile build;
    if (TStepResult created = build.Create(program, profil.tmpExe); !created) {
        LogFailure("side file of the new build", created);
        return stop(msg::NewBuildFailedMessage());
    }
    for (const auto& file : staged.Files()) {
        if (TStepResult created = file->body.Create(*file->folder, file->file); !created) {
            LogFailure("side file of " + file->name, created);
            return stop(msg::FileFailedMessage(file->name));
        }
    }
    TSignedHashes hashes(info);
    if (!FetchAll(view, state, program, build, staged, hashes)) {
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    }
    KeepUnchangedFiles(staged);
    if (const std::optional<std::string> failed = Commit(staged, build)) {
        return stop(*failed);
    }
    LogStep("every file of version " + latest + " is in place");
    view.ShowProgress(false);

    // What starts must be what was checked: nothing may have taken the name meanwhile.
    const TStepResult stillSigned = hashes.Recheck(program, profil.tmpExe, profil.tmpExe);
    if (!IsWindowsExecutable(program, profil.tmpExe) || !stillSigned) {
        LogStep("stopped: " + profil.tmpExe + " is no longer the checked build");
        program.Remove(profil.tmpExe);
        view.ShowMsg(TMsgKind::Error, msg::NewBuildFailedMessage());
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus(msg::StartingStatus());
    // The start goes by path: it must still lead to the folder that was checked.
    TStepResult started = program.IsAt(state.FDir)
                              ? StartProgram(tmpPath, state.FDir)
                              : TStepResult::Failed("start", state.FDir +
                                                                 " is no longer the folder "
                                                                 "that was updated");
    if (started) {
        LogStep("started " + profil.tmpExe);
        view.ShowMsg(TMsgKind::Information, msg::UpdateStartedMessage(profil));
    } else {
        LogFailure("start of " + profil.tmpExe, started);
        view.ShowMsg(TMsgKind::Warning, msg::StartFailedMessage(profil));
    }
    return TUpdateOutcome::Finished;
}
