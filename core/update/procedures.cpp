#include "procedures.h"

#include "download.h"
#include "event_log.h"
#include "file_ops.h"
#include "file_version.h"
#include "folder.h"
#include "http_request.h"
#include "messages.h"
#include "output_file.h"
#include "paths.h"
#include "process_list.h"
#include "resource_limits.h"
#include "staged_update.h"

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
    if (result) {
        result = CopyInto(program, profil.exe, backup, TLinkRule::Follow);
    }
    return result ? backup.Commit() : result;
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
    LogStep("update of " + profil.nazev + " in " + state.FDir + " started");
    // Every staged file holds a descriptor until the commit.
    RaiseOpenFileLimit();

    // One update per program folder, from here to the end: a second one would destroy the
    // first one's ".old" copies. The system lets go of the lock if this process dies.
    TFolder program;
    TFolderLock lock;
    if (program.Open(state.FDir)) {
        const TResultOf<bool> locked = lock.TryLock(program);
        if (!locked) {
            LogFailure("lock of " + state.FDir, locked.Failure());
            view.ShowMsg(TMsgKind::Error, msg::LockFailedMessage(state.FDir));
            return TUpdateOutcome::Stopped;
        }
        if (!*locked) {
            LogStep("another update holds " + state.FDir);
            view.ShowMsg(TMsgKind::Warning, msg::UpdateRunningMessage(profil));
            return TUpdateOutcome::Stopped;
        }
        // Whatever an interrupted run left goes now, however this run ends.
        program.RemoveLeftovers();
    }

    // No instance of the program may run.
    if (IsProgramRunning(profil)) {
        LogStep("stopped: the program is running");
        view.ShowMsg(TMsgKind::Warning, msg::ProgramRunningMessage(profil));
        return TUpdateOutcome::Stopped;
    }

    // The update document, fetched again; the files' connections come up while it is on its
    // way.
    PrepareConnections(BaseUrl(profil, state.FMajorVerze), kParallelDownloads);
    view.SetStatus(msg::ContactingStatus());
    TNovaverze info;
    FetchUpdateInfo(profil, state.FMajorVerze, info);
    // The fetch has logged its cause; info.stav holds what the user reads.
    if (!info.stav.empty()) {
        view.ShowMsg(TMsgKind::Error, msg::ServerContactFailedMessage(info.stav));
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }

    // The listed names are checked now, so their folders are cleaned of leftovers however
    // this run ends; a refusal is reported where the update would fetch them.
    TStagedUpdate staged(program, profil, state.FMajorVerze, info, THttpLibrary::SigningKeys());
    const TStageResult names = staged.CheckNames();

    // The versions compared.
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

    // The user's answer.
    if (!view.Confirm(
            msg::ConfirmationText(profil.nazev, info.popis, info.dulezitost, current, latest))) {
        LogStep("stopped: the user declined version " + latest);
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }
    LogStep("the user confirmed version " + latest);

    // The backup. The new build under `tmpExe` is replaced only by the commit, so a
    // failed update leaves it as it was.
    program.Remove(profil.bak);
    view.SetStatus(msg::BackupStatus());
    if (HasExecutable(program, exePath, profil.exe)) {
        if (TStepResult backup = MakeBackup(program, profil); !backup) {
            LogFailure("backup of " + profil.exe, backup);
            view.ShowMsg(TMsgKind::Error, msg::BackupFailedMessage(profil));
            return TUpdateOutcome::Stopped;
        }
        LogStep("backup made: " + profil.bak);
    }

    // Every file staged beside its final name, then all of them committed at once.
    view.SetStatus(msg::DownloadingStatus());
    view.ShowProgress(true);
    const auto stop = [&view](const TStageResult& failed) {
        view.ShowMsg(TMsgKind::Error, failed.Message());
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    };
    if (!names) {
        return stop(names);
    }
    if (const TStageResult copies = staged.MakeOldCopies(); !copies) {
        return stop(copies);
    }
    if (const TStageResult sides = staged.CreateSideFiles(); !sides) {
        return stop(sides);
    }
    TUpdateProgress progress(view);
    TDownloadObserver observer;
    observer.onProgress = [&progress](std::int64_t announced, std::int64_t received) {
        progress.Show(announced, received);
    };
    observer.onIdle = [&view] { view.ProcessPendingEvents(); };
    if (const TStageResult fetched = staged.Fetch(observer); !fetched) {
        return stop(fetched);
    }
    progress.Complete();
    view.ProcessPendingEvents();
    if (const TStageResult committed = staged.Commit(); !committed) {
        return stop(committed);
    }
    LogStep("every file of version " + latest + " is in place");
    view.ShowProgress(false);

    // What starts is what was checked, held from its check to its start.
    if (const TStageResult held = staged.HoldNewBuild(); !held) {
        view.ShowMsg(TMsgKind::Error, held.Message());
        return TUpdateOutcome::Stopped;
    }
    view.SetStatus(msg::StartingStatus());
    if (const TStepResult started = staged.Start(state.FDir); started) {
        LogStep("started " + profil.tmpExe);
        view.ShowMsg(TMsgKind::Information, msg::UpdateStartedMessage(profil));
    } else {
        LogFailure("start of " + profil.tmpExe, started);
        view.ShowMsg(TMsgKind::Warning, msg::StartFailedMessage(profil));
    }
    return TUpdateOutcome::Finished;
}
