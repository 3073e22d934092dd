#include "procedures.h"

#include <set>

#include "ascii.h"
#include "download.h"
#include "file_ops.h"
#include "file_version.h"
#include "folder.h"
#include "launcher.h"
#include "output_file.h"
#include "process_list.h"

namespace {

const char kNoVersionStatus[] = "Nepodařilo se zjištit verzi programu.";
const char kBadFormatStatus[] = "Neplatný formát verze programu.";
const char kContactingStatus[] = "Kontaktuji aktualizační server...";
const char kBackupStatus[] = "Zálohuji program...";
const char kDownloadingStatus[] = "Stahuji novou verzi programu...";
const char kStartingStatus[] = "Spušťuji novou verzi...";

std::string NotFoundStatus(const TProgramProfile& profile) {
    return "Soubor " + profile.exe + " nebyl nalezen ve zvolené složce.";
}

// Characters, not bytes, of a UTF-8 text.
std::size_t CharacterCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

bool IsPathSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// The folder of a chosen file, ending in its separator.
std::string FolderOf(const std::string& filePath) {
    std::size_t end = filePath.size();
    while (end > 0 && !IsPathSeparator(filePath[end - 1])) {
        --end;
    }
    return filePath.substr(0, end);
}

void EndSelectionEarly(TUpdaterView& view, TUpdaterState& state, const std::string& verze,
                       const std::string& status) {
    state.FMajorVerze = 0;
    state.FVerzeOK = false;
    view.SetInstalledVersionLine(verze);
    view.SetLatestVersionLine("Nejnovější verze: -");
    view.SetStatus(status);
}

TReceiveCallback ProgressOf(TUpdaterView& view) {
    return [&view](std::int64_t contentLength, std::int64_t readCount) {
        view.ReceiveData(contentLength, readCount);
    };
}

// The same local file for two listed names: separators alike, "." components gone and ASCII
// letters of either case alike, as Windows sees names.
std::string LocalNameKey(const std::string& name) {
    const TRelativeName split = SplitRelativeName(name);
    std::string key;
    for (const std::string& folder : split.folders) {
        key += folder + '/';
    }
    key += split.file;
    for (char& c : key) {
        c = AsciiLower(c);
    }
    return key;
}

// The new build goes to a side file and takes its name only once it proved to be a complete
// Windows executable: an error page or a cut body never sits under `tmpExe`.
bool DownloadNewBuild(TUpdaterView& view, const TUpdaterState& state, const TFolder& program) {
    TOutputFile build;
    return build.Create(program, state.FProfil.tmpExe) &&
           DownloadInto(ExeUrl(state.FProfil, state.FMajorVerze), build, ProgressOf(view)) &&
           IsWindowsExecutable(program.Path() + build.SideName()) && build.Commit();
}

// The ".old" of an extra file takes the copy made before its download. With no file before,
// an earlier ".old" stays: an interrupted or failed run may have left the only copy there.
bool PlaceOldCopy(TOutputFile* copy) {
    return copy == nullptr || copy->Commit();
}

enum class TExtraFileResult { Done, BackupFailed, DownloadFailed };

// One extra file, replaced whole: its ".old" copy and its new content are written to side
// files first and renamed into place only after the download succeeded. A file that already
// holds what the server sends (an interrupted run got that far) is left with its ".old".
TExtraFileResult UpdateExtraFile(TUpdaterView& view, const TFolder& folder, const std::string& file,
                                 const std::string& url) {
    const TEntryKind kind = folder.KindOf(file);
    // A link, a folder or a device is never written through, nor is its content copied.
    if (kind != TEntryKind::File && kind != TEntryKind::Missing) {
        return TExtraFileResult::DownloadFailed;
    }
    const std::string oldName = file + ".old";
    TOutputFile oldCopy;
    const bool existed = kind == TEntryKind::File;
    // Without its ".old" copy the file would have no previous version to go back to.
    if (existed && !(oldCopy.Create(folder, oldName) && CopyInto(folder, file, oldCopy))) {
        return TExtraFileResult::BackupFailed;
    }
    view.ResetProgress();
    TOutputFile body;
    if (!body.Create(folder, file) || !DownloadInto(url, body, ProgressOf(view))) {
        // The file itself stays under its name, so the download's failure is what the user
        // hears of, whether or not its ".old" could be placed too.
        PlaceOldCopy(existed ? &oldCopy : nullptr);
        return TExtraFileResult::DownloadFailed;
    }
    if (existed && SameContent(folder, body.SideName(), file)) {
        return TExtraFileResult::Done;
    }
    if (!PlaceOldCopy(existed ? &oldCopy : nullptr)) {
        return TExtraFileResult::BackupFailed;
    }
    return body.Commit() ? TExtraFileResult::Done : TExtraFileResult::DownloadFailed;
}

bool DownloadExtraFiles(TUpdaterView& view, const TUpdaterState& state, const TFolder& program,
                        const std::string& soubory) {
    // A list of one or two characters is ignored altogether.
    if (CharacterCount(soubory) <= 2) {
        return true;
    }
    std::set<std::string> listed;
    // The program folder was cleaned of leftovers before the backup.
    std::set<std::string> cleaned = {""};
    for (const std::string& name : SplitDelimitedList(soubory, ';')) {
        view.ProcessPendingEvents();
        if (!IsSafeRelativeName(name)) {
            view.ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
        // A name listed again would copy the new file over the ".old" of the first pass.
        const std::string key = LocalNameKey(name);
        if (!listed.insert(key).second) {
            continue;
        }
        const TRelativeName split = SplitRelativeName(name);
        TFolder folder;
        // Every folder on the way must be a real one, never a link out of the program folder.
        if (!folder.OpenBelow(program, split.folders)) {
            view.ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
        if (cleaned.insert(key.substr(0, key.size() - split.file.size())).second) {
            folder.RemoveLeftovers();
        }
        const TExtraFileResult result = UpdateExtraFile(
            view, folder, split.file, FileUrl(state.FProfil, state.FMajorVerze, name));
        if (result == TExtraFileResult::BackupFailed) {
            view.ShowMsg(TMsgKind::Error,
                         "Nepodařilo se vytvořit zálohu souboru (" + name + ".old).");
            return false;
        }
        if (result == TExtraFileResult::DownloadFailed) {
            view.ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<int> MajorVersionOf(const std::string& versionText) {
    const std::size_t dot = versionText.find('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return ReadInteger(versionText.substr(0, dot));
}

bool SelectProgramFile(TUpdaterView& view, TUpdaterState& state) {
    const TProgramProfile& profil = state.FProfil;
    const std::optional<std::string> chosen = view.ChooseFile(
        "Vyberte soubor " + profil.exe + " ze složky programu", profil.nazev, profil.exe);
    if (!chosen) {
        return false;
    }
    // Only the folder counts: the file looked for is always the profile's executable.
    state.FDir = FolderOf(*chosen);
    const std::string exePath = state.FDir + profil.exe;
    if (!FileExists(exePath)) {
        EndSelectionEarly(view, state, "Verze programu: nebyla detekována", NotFoundStatus(profil));
        return true;
    }
    const std::string ver = GetFileVersionText(exePath);
    if (ver.empty()) {
        EndSelectionEarly(view, state, "Verze programu: nepodařilo se zjištit", kNoVersionStatus);
        return true;
    }
    if (!profil.majorMode) {
        state.FMajorVerze = 0;
        view.SetInstalledVersionLine("Verze programu: " + ver);
    } else {
        const std::optional<int> major = MajorVersionOf(ver);
        if (!major) {
            EndSelectionEarly(view, state, "Verze programu: " + ver, kBadFormatStatus);
            return true;
        }
        state.FMajorVerze = *major;
        if (!IsMajorAllowed(profil, state.FMajorVerze)) {
            EndSelectionEarly(view, state, "Verze programu: " + ver,
                              "Neznámá verze programu: " + ver +
                                  ". Podporované major verze: " + profil.povoleniMajory + ".");
            return true;
        }
        view.SetInstalledVersionLine("Verze programu: " + ver + " (" + profil.nazev + " " +
                                     std::to_string(state.FMajorVerze) + ")");
    }

    state.FVerzeOK = true;
    view.SetStatus(kContactingStatus);
    TNovaverze info;
    FetchUpdateInfo(profil, state.FMajorVerze, info);
    view.SetLatestVersionLine(info.stav.empty()
                                  ? "Nejnovější verze: " + NormalizeVersion(info.verze)
                                  : "Nejnovější verze: nepodařilo se načíst");
    view.SetStatus("");
    return true;
}

TUpdateOutcome RunUpdate(TUpdaterView& view, const TUpdaterState& state) {
    if (!state.FVerzeOK) {
        return TUpdateOutcome::Stopped;
    }
    const TProgramProfile& profil = state.FProfil;
    const std::string exePath = state.FDir + profil.exe;
    const std::string tmpPath = state.FDir + profil.tmpExe;
    const std::string bakPath = state.FDir + profil.bak;

    // One update per program folder, from here to the end: a second one would destroy the
    // first one's ".old" copies. The system lets go of the lock if this process dies.
    TFolder program;
    TFolderLock lock;
    if (program.Open(state.FDir) && !lock.TryLock(program)) {
        view.ShowMsg(TMsgKind::Warning, "Aktualizace programu " + profil.nazev +
                                            " již probíhá. Počkejte na její dokončení.");
        return TUpdateOutcome::Stopped;
    }

    if (IsProgramRunning(profil)) {
        view.ShowMsg(TMsgKind::Warning, "Nalezeny spuštěné instance programu " + profil.nazev +
                                            ". Pro dokončení aktualizace je prosím ukončete a "
                                            "akci spusťte znovu.");
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus(kContactingStatus);
    TNovaverze info;
    FetchUpdateInfo(profil, state.FMajorVerze, info);
    if (!info.stav.empty()) {
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se kontaktovat aktualizační server: " + info.stav);
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }

    const std::string current = NormalizeVersion(GetFileVersionText(exePath));
    const std::string latest = NormalizeVersion(info.verze);
    if (current.empty() || latest.empty()) {
        view.ShowMsg(TMsgKind::Error, "Nepodařilo se určit verzi programu.");
        return TUpdateOutcome::Stopped;
    }
    // Any difference counts as a new version: the server may well offer a lower one.
    if (current == latest) {
        view.ShowMsg(TMsgKind::Information,
                     "Používáte nejnovější verzi programu " + profil.nazev + ".");
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }
    if (!view.Confirm(ConfirmationText(profil.nazev, info, current, latest))) {
        view.SetStatus("");
        return TUpdateOutcome::Stopped;
    }

    program.RemoveLeftovers();
    program.Remove(profil.tmpExe);
    program.Remove(profil.bak);
    view.SetStatus(kBackupStatus);
    if (FileExists(exePath) && !CopyFileReplacing(exePath, bakPath)) {
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se vytvořit zálohu programu (" + profil.bak + ").");
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus(kDownloadingStatus);
    view.ShowProgress(true);
    if (!DownloadNewBuild(view, state, program)) {
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.");
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    }
    if (!DownloadExtraFiles(view, state, program, info.soubory)) {
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    }
    view.ShowProgress(false);
    // An extra file may have taken the new build's name: what starts must be what was checked.
    if (program.KindOf(profil.tmpExe) != TEntryKind::File || !IsWindowsExecutable(tmpPath)) {
        program.Remove(profil.tmpExe);
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.");
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus(kStartingStatus);
    if (StartProgram(tmpPath, state.FDir)) {
        view.ShowMsg(TMsgKind::Information, "Aktualizace dokončena. Nová verze programu " +
                                                profil.nazev + " byla spuštěna.");
    } else {
        view.ShowMsg(TMsgKind::Warning, "Aktualizace dokončena, ale novou verzi programu " +
                                            profil.nazev + " se nepodařilo spustit (" +
                                            profil.tmpExe + ").");
    }
    return TUpdateOutcome::Finished;
}

std::string ConfirmationText(const std::string& nazev, const TNovaverze& info,
                             const std::string& current, const std::string& latest) {
    const char* importance = "Nízká";
    if (info.dulezitost == 1) {
        importance = "Vysoká";
    } else if (info.dulezitost == 2) {
        importance = "Střední";
    }
    return "Byla nalezena nová verze programu " + nazev + ".\r\n" + "Popis: " + info.popis +
           "\r\n" + "Důležitost: " + importance + "\r\n" + "Aktuální verze: " + current + "  ->  " +
           latest + "\r\n" + "Chcete provést aktualizaci?";
}

std::string SelectProgramHint(const TProgramProfile& profile) {
    return "Vyberte soubor " + profile.exe + " ze složky programu.";
}

std::vector<std::string> FixedStatusTexts() {
    std::vector<std::string> texts = {kNoVersionStatus, kBadFormatStatus,   kContactingStatus,
                                      kBackupStatus,    kDownloadingStatus, kStartingStatus};
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        texts.push_back(SelectProgramHint(profile));
        texts.push_back(NotFoundStatus(profile));
    }
    return texts;
}
