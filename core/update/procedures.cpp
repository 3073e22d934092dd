#include "update/procedures.h"

#include "build_settings.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "files/paths.h"
#include "files/resource_limits.h"
#include "messages.h"
#include "pe/file_version.h"
#include "system/event_log.h"
#include "system/process_list.h"
#include "transfer/download.h"
#include "transfer/http_request.h"
#include "update/staged_update.h"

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

// The executable's backup, written through the held program folder: a folder swapped for a
// link meanwhile cannot take it elsewhere. A linked executable is backed up as what it leads
// to, as its version was read.
TStepResult MakeBackup(const TFolder& program, const TProgramProfile& profil) {
    TOutputFile backup;
    TStepResult result = backup.Create(program, profil.bak);
    if (result.Ok()) {
        result = CopyInto(program, profil.exe, backup, TLinkRule::Follow);
    }
    return result.Ok() ? backup.Commit() : result;
}

// The executable is there to be backed up: a file, or a link that leads to one.
bool HasExecutable(const TFolder& program, const std::string& exePath, const std::string& exe) {
    const TEntryKind kind = program.KindOf(exe);
    return kind == TEntryKind::File || (kind == TEntryKind::Link && FileExists(exePath));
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

bool SelectProgramFile(THttpLibrary& http, TUpdaterView& view, TUpdaterState& state) {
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
    FetchUpdateInfo(http, profil, state.FMajorVerze, info);
    view.SetLatestVersionLine(info.stav.empty()
                                  ? msg::LatestVersionLine(NormalizeVersion(info.verze))
                                  : msg::LatestVersionFailedLine());
    view.SetStatus("");
    view.UpdateButtons();
    return true;
}

namespace {

// One update, step by step. Each step either lets the update go on or has told the user why it
// stops (and logged the cause).
class TUpdateRun {
  public:
    TUpdateRun(THttpLibrary& http, TUpdaterView& view, const TUpdaterState& state)
        : http_(http),
          view_(view),
          state_(state),
          profil_(state.FProfil),
          exePath_(state.FDir + profil_.exe) {}

    TUpdateOutcome Run() {
        LogStep("update of " + profil_.nazev + " in " + state_.FDir + " started");
        // Every staged file holds a descriptor until the commit.
        RaiseOpenFileLimit();
        const bool committed = TakeTheFolder() && NoInstanceRuns() && FetchTheDocument() &&
                               IsAnotherVersion() && UserAgrees() && BackUpTheProgram() &&
                               StageAndCommit() && HoldTheNewBuild();
        if (!committed) {
            StopPreparingConnections(http_);
            return TUpdateOutcome::Stopped;
        }
        StartTheNewBuild();
        return TUpdateOutcome::Finished;
    }

  private:
    // One update per program folder, from here to the end: a second one would destroy the
    // first one's ".old" copies. The system lets go of the lock if this process dies.
    bool TakeTheFolder() {
        if (program_.Open(state_.FDir).Failed()) {
            return true;  // the backup step reports a folder that cannot be used
        }
        const TResultOf<bool> locked = lock_.TryLock(program_);
        if (locked.Failed()) {
            LogFailure("lock of " + state_.FDir, locked.Failure());
            view_.ShowMsg(TMsgKind::Error, msg::LockFailedMessage(state_.FDir));
            return false;
        }
        if (!*locked) {
            LogStep("another update holds " + state_.FDir);
            view_.ShowMsg(TMsgKind::Warning, msg::UpdateRunningMessage(profil_));
            return false;
        }
        // Whatever an interrupted run left goes now, however this run ends.
        program_.RemoveLeftovers();
        return true;
    }

    bool NoInstanceRuns() {
        if (!IsProgramRunning(profil_)) {
            return true;
        }
        LogStep("stopped: the program is running");
        view_.ShowMsg(TMsgKind::Warning, msg::ProgramRunningMessage(profil_));
        return false;
    }

    // Fetched again; the files' connections come up while it is on its way. The listed names
    // are checked at once, so their folders are cleaned of leftovers however this run ends; a
    // refusal is reported where the update would fetch them.
    bool FetchTheDocument() {
        PrepareConnections(http_, BaseUrl(profil_, state_.FMajorVerze), kParallelDownloads);
        view_.SetStatus(msg::ContactingStatus());
        FetchUpdateInfo(http_, profil_, state_.FMajorVerze, info_);
        // The fetch has logged its cause; info.stav holds what the user reads.
        if (!info_.stav.empty()) {
            view_.ShowMsg(TMsgKind::Error, msg::ServerContactFailedMessage(info_.stav));
            view_.SetStatus("");
            return false;
        }
        // A fetch that succeeded had keys that read.
        staged_.emplace(http_, program_, profil_, state_.FMajorVerze, info_,
                        http_.Settings().signingKeys.Value());
        names_ = staged_->CheckNames();
        return true;
    }

    // Any difference counts as a new version: the server may well offer a lower one.
    bool IsAnotherVersion() {
        current_ = NormalizeVersion(GetFileVersionText(exePath_));
        latest_ = NormalizeVersion(info_.verze);
        if (current_.empty() || latest_.empty()) {
            LogStep("stopped: no version to compare (installed \"" + current_ + "\", offered \"" +
                    latest_ + "\")");
            view_.ShowMsg(TMsgKind::Error, msg::VersionUndeterminedMessage());
            return false;
        }
        if (current_ == latest_) {
            LogStep("stopped: the installed version is the latest");
            view_.ShowMsg(TMsgKind::Information, msg::LatestInstalledMessage(profil_));
            view_.SetStatus("");
            return false;
        }
        return true;
    }

    bool UserAgrees() {
        // The files' connections go on being made ready while the user reads.
        const std::string question =
            msg::ConfirmationText(profil_.nazev, info_.popis, info_.dulezitost, current_, latest_);
        if (!view_.ConfirmMeanwhile(question, [this] { DrivePreparedConnections(http_); })) {
            LogStep("stopped: the user declined version " + latest_);
            view_.SetStatus("");
            return false;
        }
        LogStep("the user confirmed version " + latest_);
        return true;
    }

    // The new build under `tmpExe` is replaced only by the commit, so a failed update leaves
    // it as it was.
    bool BackUpTheProgram() {
        program_.Remove(profil_.bak);
        view_.SetStatus(msg::BackupStatus());
        if (!HasExecutable(program_, exePath_, profil_.exe)) {
            return true;
        }
        if (TStepResult backup = MakeBackup(program_, profil_); backup.Failed()) {
            LogFailure("backup of " + profil_.exe, backup);
            view_.ShowMsg(TMsgKind::Error, msg::BackupFailedMessage(profil_));
            return false;
        }
        LogStep("backup made: " + profil_.bak);
        return true;
    }

    // Every file staged beside its final name, then all of them committed at once.
    bool StageAndCommit() {
        view_.SetStatus(msg::DownloadingStatus());
        view_.ShowProgress(true);
        TStagedUpdate& staged = *staged_;
        const bool committed = Staged(names_) && Staged(staged.MakeOldCopies()) &&
                               Staged(staged.CreateSideFiles()) && Fetched(staged) &&
                               Staged(staged.Commit());
        if (!committed) {
            return false;
        }
        LogStep("every file of version " + latest_ + " is in place");
        view_.ShowProgress(false);
        return true;
    }

    bool Fetched(TStagedUpdate& staged) {
        TUpdateProgress progress(view_);
        TDownloadObserver observer;
        observer.onProgress = [&progress](std::int64_t announced, std::int64_t received) {
            progress.Show(announced, received);
        };
        observer.onIdle = [this] { view_.ProcessPendingEvents(); };
        if (!Staged(staged.Fetch(observer))) {
            return false;
        }
        progress.Complete();
        view_.ProcessPendingEvents();
        return true;
    }

    // A stage that failed has its message shown, and the bar goes.
    bool Staged(const TStepResult& stage) {
        if (stage.Ok()) {
            return true;
        }
        view_.ShowMsg(TMsgKind::Error, stage.UserText());
        view_.ShowProgress(false);
        return false;
    }

    // What starts is what was checked, held from its check to its start.
    bool HoldTheNewBuild() {
        if (const TStepResult held = staged_->HoldNewBuild(); held.Failed()) {
            view_.ShowMsg(TMsgKind::Error, held.UserText());
            return false;
        }
        return true;
    }

    // The update is done either way: only the message tells whether the new build started.
    void StartTheNewBuild() {
        view_.SetStatus(msg::StartingStatus());
        if (const TStepResult started = staged_->Start(state_.FDir); started.Ok()) {
            LogStep("started " + profil_.tmpExe);
            view_.ShowMsg(TMsgKind::Information, msg::UpdateStartedMessage(profil_));
        } else {
            LogFailure("start of " + profil_.tmpExe, started);
            view_.ShowMsg(TMsgKind::Warning, msg::StartFailedMessage(profil_));
        }
    }

    THttpLibrary& http_;
    TUpdaterView& view_;
    const TUpdaterState& state_;
    const TProgramProfile& profil_;
    const std::string exePath_;
    TFolder program_;
    TFolderLock lock_;
    TNovaverze info_;
    std::optional<TStagedUpdate> staged_;
    TStepResult names_;
    std::string current_;
    std::string latest_;
};

}  // namespace

TUpdateOutcome RunUpdate(THttpLibrary& http, TUpdaterView& view, const TUpdaterState& state) {
    if (!state.FVerzeOK) {
        return TUpdateOutcome::Stopped;
    }
    return TUpdateRun(http, view, state).Run();
}
