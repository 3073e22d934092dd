#include "messages.h"

namespace msg {

std::string WindowCaption() {
    return "Aktualizace";
}

std::string WindowCaption(const TProgramProfile& profile) {
    return WindowCaption() + " - " + profile.nazev;
}

std::string ChooseFileButton() {
    return "Vybrat soubor programu...";
}

std::string UpdateButton() {
    return "Aktualizovat";
}

std::string CloseProgramHint(const TProgramProfile& profile) {
    return "Vždy nejprve ukončete všechny instance programu " + profile.nazev +
           ". Aktualizace stáhne nový soubor " + profile.tmpExe + " a spustí ho.";
}

std::string ChooseFileTitle(const TProgramProfile& profile) {
    return "Vyberte soubor " + profile.exe + " ze složky programu";
}

std::string SelectProgramStatus(const TProgramProfile& profile) {
    return ChooseFileTitle(profile) + ".";
}

std::string NotFoundStatus(const TProgramProfile& profile) {
    return "Soubor " + profile.exe + " nebyl nalezen ve zvolené složce.";
}

std::string NoVersionStatus() {
    return "Nepodařilo se zjištit verzi programu.";
}

std::string BadFormatStatus() {
    return "Neplatný formát verze programu.";
}

std::string UnsupportedMajorStatus(const std::string& version, const TProgramProfile& profile) {
    return "Neznámá verze programu: " + version +
           ". Podporované major verze: " + profile.povoleniMajory + ".";
}

std::string ContactingStatus() {
    return "Kontaktuji aktualizační server...";
}

std::string BackupStatus() {
    return "Zálohuji program...";
}

std::string DownloadingStatus() {
    return "Stahuji novou verzi programu...";
}

std::string StartingStatus() {
    return "Spušťuji novou verzi...";
}

std::string VersionNotDetectedLine() {
    return "Verze programu: nebyla detekována";
}

std::string VersionUnreadableLine() {
    return "Verze programu: nepodařilo se zjištit";
}

std::string InstalledVersionLine(const std::string& version) {
    return "Verze programu: " + version;
}

std::string InstalledVersionLine(const std::string& version, const TProgramProfile& profile,
                                 int major) {
    return InstalledVersionLine(version) + " (" + profile.nazev + " " + std::to_string(major) + ")";
}

std::string NoLatestVersionLine() {
    return "Nejnovější verze: -";
}

std::string LatestVersionFailedLine() {
    return "Nejnovější verze: nepodařilo se načíst";
}

std::string LatestVersionLine(const std::string& normalizedVersion) {
    return "Nejnovější verze: " + normalizedVersion;
}

std::string UpdateRunningMessage(const TProgramProfile& profile) {
    return "Aktualizace programu " + profile.nazev + " již probíhá. Počkejte na její dokončení.";
}

std::string LockFailedMessage(const std::string& folder) {
    return "Nepodařilo se uzamknout složku programu pro aktualizaci (" + folder + ").";
}

std::string ProgramRunningMessage(const TProgramProfile& profile) {
    return "Nalezeny spuštěné instance programu " + profile.nazev +
           ". Pro dokončení aktualizace je prosím ukončete a akci spusťte znovu.";
}

std::string ServerContactFailedMessage(const std::string& stav) {
    return "Nepodařilo se kontaktovat aktualizační server: " + stav;
}

std::string VersionUndeterminedMessage() {
    return "Nepodařilo se určit verzi programu.";
}

std::string LatestInstalledMessage(const TProgramProfile& profile) {
    return "Používáte nejnovější verzi programu " + profile.nazev + ".";
}

std::string ImportanceText(int dulezitost) {
    if (dulezitost == 1) {
        return "Vysoká";
    }
    if (dulezitost == 2) {
        return "Střední";
    }
    return "Nízká";
}

std::string ConfirmationText(const std::string& nazev, const std::string& popis, int dulezitost,
                             const std::string& current, const std::string& latest) {
    return "Byla nalezena nová verze programu " + nazev + ".\r\n" + "Popis: " + popis + "\r\n" +
           "Důležitost: " + ImportanceText(dulezitost) + "\r\n" + "Aktuální verze: " + current +
           "  ->  " + latest + "\r\n" + "Chcete provést aktualizaci?";
}

std::string BackupFailedMessage(const TProgramProfile& profile) {
    return "Nepodařilo se vytvořit zálohu programu (" + profile.bak + ").";
}

std::string OldCopyFailedMessage(const std::string& name) {
    return "Nepodařilo se vytvořit zálohu souboru (" + name + ".old).";
}

std::string NewBuildFailedMessage() {
    return "Nepodařilo se stáhnout novou verzi programu. Zkuste to později.";
}

std::string FileFailedMessage(const std::string& name) {
    return "Nepodařilo se stáhnout soubor: " + name;
}

std::string UpdateStartedMessage(const TProgramProfile& profile) {
    return "Aktualizace dokončena. Nová verze programu " + profile.nazev + " byla spuštěna.";
}

std::string StartFailedMessage(const TProgramProfile& profile) {
    return "Aktualizace dokončena, ale novou verzi programu " + profile.nazev +
           " se nepodařilo spustit (" + profile.tmpExe + ").";
}

std::vector<std::string> FixedStatusTexts() {
    std::vector<std::string> texts = {NoVersionStatus(), BadFormatStatus(),   ContactingStatus(),
                                      BackupStatus(),    DownloadingStatus(), StartingStatus()};
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        texts.push_back(SelectProgramStatus(profile));
        texts.push_back(NotFoundStatus(profile));
    }
    return texts;
}

std::vector<std::string> FixedInstalledVersionLines() {
    return {VersionNotDetectedLine(), VersionUnreadableLine()};
}

std::vector<std::string> FixedLatestVersionLines() {
    return {NoLatestVersionLine(), LatestVersionFailedLine()};
}

}  // namespace msg
