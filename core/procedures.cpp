#include "procedures.h"

#include "download.h"
#include "file_ops.h"
#include "file_version.h"
#include "launcher.h"
#include "process_list.h"

namespace {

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

// Names from the server may use either separator; the local file system has its own.
std::string LocalRelativePath(std::string name) {
#ifndef _WIN32
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
#endif
    return name;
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

bool DownloadNewBuild(TUpdaterView& view, const TUpdaterState& state, const std::string& tmpPath) {
    if (!DownloadToFile(ExeUrl(state.FProfil, state.FMajorVerze), tmpPath, ProgressOf(view))) {
        return false;
    }
    // An error page served with a success status must never be started with raised rights.
    if (!IsWindowsExecutable(tmpPath)) {
        DeleteFileAt(tmpPath);
        return false;
    }
    return true;
}

bool DownloadExtraFiles(TUpdaterView& view, const TUpdaterState& state,
                        const std::string& soubory) {
    // A list of one or two characters is ignored altogether.
    if (CharacterCount(soubory) <= 2) {
        return true;
    }
    for (const std::string& name : SplitDelimitedList(soubory, ';')) {
        view.ProcessPendingEvents();
        if (!IsSafeRelativeName(name)) {
            view.ShowMsg(TMsgKind::Error, "Nepodařilo se stáhnout soubor: " + name);
            return false;
        }
        const std::string path = state.FDir + LocalRelativePath(name);
        const std::string oldPath = path + ".old";
        if (FileExists(oldPath)) {
            DeleteFileAt(oldPath);
        }
        // Without its ".old" copy a failed download would leave the file nowhere.
        if (FileExists(path) && !CopyFileReplacing(path, oldPath)) {
            view.ShowMsg(TMsgKind::Error,
                         "Nepodařilo se vytvořit zálohu souboru (" + name + ".old).");
            return false;
        }
        view.ResetProgress();
        if (!DownloadToFile(FileUrl(state.FProfil, state.FMajorVerze, name), path,
                            ProgressOf(view))) {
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
        EndSelectionEarly(view, state, "Verze programu: nebyla detekována",
                          "Soubor " + profil.exe + " nebyl nalezen ve zvolené složce.");
        return true;
    }
    const std::string ver = GetFileVersionText(exePath);
    if (ver.empty()) {
        EndSelectionEarly(view, state, "Verze programu: nepodařilo se zjištit",
                          "Nepodařilo se zjištit verzi programu.");
        return true;
    }
    if (!profil.majorMode) {
        state.FMajorVerze = 0;
        view.SetInstalledVersionLine("Verze programu: " + ver);
    } else {
        const std::optional<int> major = MajorVersionOf(ver);
        if (!major) {
            EndSelectionEarly(view, state, "Verze programu: " + ver,
                              "Neplatný formát verze programu.");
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
    view.SetStatus("Kontaktuji aktualizační server...");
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

    if (IsProgramRunning(profil)) {
        view.ShowMsg(TMsgKind::Warning, "Nalezeny spuštěné instance programu " + profil.nazev +
                                            ". Pro dokončení aktualizace je prosím ukončete a "
                                            "akci spusťte znovu.");
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus("Kontaktuji aktualizační server...");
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

    DeleteFileAt(tmpPath);
    DeleteFileAt(bakPath);
    view.SetStatus("Zálohuji program...");
    if (FileExists(exePath) && !CopyFileReplacing(exePath, bakPath)) {
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se vytvořit zálohu programu (" + profil.bak + ").");
        return TUpdateOutcome::Stopped;
    }

    view.SetStatus("Stahuji novou verzi programu...");
    view.ShowProgress(true);
    if (!DownloadNewBuild(view, state, tmpPath)) {
        view.ShowMsg(TMsgKind::Error,
                     "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.");
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    }
    if (!DownloadExtraFiles(view, state, info.soubory)) {
        view.ShowProgress(false);
        return TUpdateOutcome::Stopped;
    }
    view.ShowProgress(false);

    view.SetStatus("Spušťuji novou verzi...");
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
