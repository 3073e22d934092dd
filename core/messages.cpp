/*
 * Builds Czech sentences by joining fixed literals with the values passed in, such as a profile's
 * nazev or exe. The functions keep no state, so they can be called in any order. Some build on
 * others: the status that asks for a file extends the dialog title, and the confirmation takes its
 * importance word from ImportanceText. The functions named Reason return fragments without a
 * closing full stop, because they follow the colon of ServerContactFailedMessage. The three Fixed
 * functions at the end collect texts for measuring, so they have to be kept in step with the
 * functions above them.
 */
#include "messages.h"

namespace msg {

std::string WindowCaption() {
    return "Aktualizace";
}

// Extends the plain caption, so a change there shows in both. A nazev of "Abc" gives "Aktualizace
// - Abc".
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

// Has no full stop because it serves as a title; SelectProgramStatus adds one for the status line.
// Rewording it also changes a text that FixedStatusTexts returns.
std::string ChooseFileTitle(const TProgramProfile& profile) {
    return "Vyberte soubor " + profile.exe + " ze složky programu";
}

std::string SelectProgramStatus(const TProgramProfile& profile) {
    return ChooseFileTitle(profile) + ".";
}

// Names the file but not the folder, so the text depends on the profile alone and can be listed in
// FixedStatusTexts.
std::string NotFoundStatus(const TProgramProfile& profile) {
    return "Soubor " + profile.exe + " nebyl nalezen ve zvolené složce.";
}

std::string NoVersionStatus() {
    return "Nepodařilo se zjištit verzi programu.";
}

std::string BadFormatStatus() {
    return "Neplatný formát verze programu.";
}

// Holds a version known only at run time, which keeps it out of FixedStatusTexts; it can turn out
// longer than the texts listed there. povoleniMajory is inserted as it stands in the profile.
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

// Appends the product and major version to the one-argument line: version "2.5.1", nazev "Abc" and
// major 2 give "Verze programu: 2.5.1 (Abc 2)". The major is not compared with the version here,
// so the caller has to pass a matching pair.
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

// Prints the version as given; normalizing it is up to the caller.
std::string LatestVersionLine(const std::string& normalizedVersion) {
    return "Nejnovější verze: " + normalizedVersion;
}

std::string UpdateRunningMessage(const TProgramProfile& profile) {
    return "Aktualizace programu " + profile.nazev + " již probíhá. Počkejte na její dokončení.";
}

// The folder is joined in byte for byte, so it must be in the same encoding as this file's Czech
// literals, or the message would mix two encodings.
std::string LockFailedMessage(const std::string& folder) {
    return "Nepodařilo se uzamknout složku programu pro aktualizaci (" + folder + ").";
}

std::string ProgramRunningMessage(const TProgramProfile& profile) {
    return "Nalezeny spuštěné instance programu " + profile.nazev +
           ". Pro dokončení aktualizace je prosím ukončete a akci spusťte znovu.";
}

// The reason comes last and nothing follows it. With TimedOutReason() the result is "Nepodařilo se
// kontaktovat aktualizační server: Server neodpověděl v časovém limitu".
std::string ServerContactFailedMessage(const std::string& stav) {
    return "Nepodařilo se kontaktovat aktualizační server: " + stav;
}

std::string VersionUndeterminedMessage() {
    return "Nepodařilo se určit verzi programu.";
}

std::string LatestInstalledMessage(const TProgramProfile& profile) {
    return "Používáte nejnovější verzi programu " + profile.nazev + ".";
}

// Only 1 and 2 have words of their own. Any other number, including 0, 3 or a negative one, reads
// as "Nízká", so an unexpected value still gives a usable text.
std::string ImportanceText(int dulezitost) {
    if (dulezitost == 1) {
        return "Vysoká";
    }
    if (dulezitost == 2) {
        return "Střední";
    }
    return "Nízká";
}

// Gives five lines split by CR LF, with none after the last. nazev and popis go in unchanged, so
// line breaks inside popis would add further lines. Versions "1.2" and "1.3" give "Aktuální verze:
// 1.2  ->  1.3".
std::string ConfirmationText(const std::string& nazev, const std::string& popis, int dulezitost,
                             const std::string& current, const std::string& latest) {
    // The sum runs from left to right, and the first literal plus nazev already makes a
    // std::string. That is why the neighbouring literals later in the chain can be joined with a
    // plus sign.
    return "Byla nalezena nová verze programu " + nazev + ".\r\n" + "Popis: " + popis + "\r\n" +
           "Důležitost: " + ImportanceText(dulezitost) + "\r\n" + "Aktuální verze: " + current +
           "  ->  " + latest + "\r\n" + "Chcete provést aktualizaci?";
}

std::string BackupFailedMessage(const TProgramProfile& profile) {
    return "Nepodařilo se vytvořit zálohu programu (" + profile.bak + ").";
}

// The ".old" ending is added here, so pass the bare file name: "a.dll" shows as "a.dll.old".
// BackupFailedMessage differs in taking its complete name from the profile.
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

// Still reports the update as completed, since only the start failed. It names tmpExe, so the user
// can see which file did not start.
std::string StartFailedMessage(const TProgramProfile& profile) {
    return "Aktualizace dokončena, ale novou verzi programu " + profile.nazev +
           " se nepodařilo spustit (" + profile.tmpExe + ").";
}

std::string HandlerFailedMessage() {
    // The two adjacent literals become one string, so the space before the closing quote is what
    // separates the words.
    return "Při práci programu nastala neočekávaná chyba. Podrobnosti jsou v systémovém "
           "protokolu.";
}

std::string NameNotResolvedReason() {
    return "Název serveru se nepodařilo přeložit na adresu";
}

std::string ProxyNotResolvedReason() {
    return "Název proxy serveru se nepodařilo přeložit na adresu";
}

std::string NoConnectionReason() {
    return "Spojení se serverem se nepodařilo navázat (server je nedostupný nebo spojení odmítl)";
}

std::string TimedOutReason() {
    return "Server neodpověděl v časovém limitu";
}

std::string CertificateRefusedReason() {
    return "Certifikát serveru se nepodařilo ověřit";
}

std::string TrustedCertificatesUnreadableReason() {
    return "Soubor důvěryhodných certifikátů se nepodařilo načíst";
}

std::string SecureChannelFailedReason() {
    return "Zabezpečené spojení (TLS) se serverem se nepodařilo navázat";
}

std::string TransferCutReason() {
    return "Spojení se serverem se přerušilo uprostřed přenosu";
}

std::string NoAnswerReason() {
    return "Server ukončil spojení bez odpovědi";
}

std::string MalformedAnswerReason() {
    return "Odpověď serveru nemá platný tvar";
}

std::string TooManyRedirectsReason() {
    return "Server přesměroval požadavek příliš mnohokrát";
}

std::string NotHttpsReason() {
    return "Adresa nepoužívá zabezpečený protokol HTTPS";
}

std::string TransferCancelledReason() {
    return "Přenos byl přerušen";
}

std::string BadAddressReason() {
    return "Adresa aktualizačního serveru není platná";
}

std::string OutOfMemoryReason() {
    return "Nedostatek paměti";
}

std::string RequestSetupFailedReason() {
    return "Požadavek na server nelze připravit (nedostatek paměti)";
}

std::string UnknownEncodingReason() {
    return "Server poslal data v neznámém kódování";
}

std::string ProxyRefusedReason() {
    return "Proxy server požadavek odmítl";
}

std::string ProxyRefusedTunnelReason(const std::string& proxy, long status) {
    // Built before the branch because both answers end with it; status 403 gives " (HTTP 403)".
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    // In HTTP, 407 means that the proxy wants authentication, which the user may be able to
    // supply, so it gets its own wording. Other statuses are reported as a plain refusal.
    if (status == 407) {
        return "Proxy server " + proxy + " vyžaduje přihlášení" + code;
    }
    return "Proxy server " + proxy + " odmítl spojení s aktualizačním serverem" + code;
}

std::string ProxyUnreachableReason(const std::string& proxy) {
    return "Proxy server " + proxy + " je nedostupný (spojení s ním se nepodařilo navázat)";
}

// Keeps the numeric code in the text, because the wording alone does not say what went wrong.
std::string OtherRequestFailureReason(int code) {
    return "Požadavek na server se nezdařil (chyba " + std::to_string(code) + ")";
}

std::string WholeAnswerTooSlowReason(const std::string& seconds) {
    return "Server neposlal celou odpověď do " + seconds + " sekund";
}

std::string RedirectNotHttpsReason(const std::string& address) {
    return "Přesměrování na adresu mimo HTTPS bylo odmítnuto: " + address;
}

std::string DocumentLargerThanReason(const std::string& bytes) {
    return "Dokument aktualizace je větší než " + bytes + " bajtů";
}

std::string DocumentTooLargeToParseReason() {
    return "Dokument aktualizace je příliš velký na zpracování";
}

std::string ParserNotCreatedReason() {
    return "Nepodařilo se připravit čtení dokumentu XML";
}

std::string DocumentNotParsedReason() {
    return "Dokument aktualizace se nepodařilo přečíst";
}

// The limit arrives as finished text. The noun has one fixed form, which in Czech fits numbers
// from five up; the same holds for the attribute and namespace limits below.
std::string TooManyNodesReason(const std::string& count) {
    return "Dokument má více než " + count + " uzlů";
}

std::string TooManyAttributesReason(const std::string& count) {
    return "Prvek má více než " + count + " atributů";
}

std::string TooManyDeclaredNamespacesReason(const std::string& count) {
    return "Prvek deklaruje více než " + count + " jmenných prostorů";
}

std::string TooManyNamespacesInScopeReason(const std::string& count) {
    return "Současně platí více než " + count + " jmenných prostorů";
}

std::string TooManyDeclaredAttributesReason(const std::string& count) {
    return "Definice typu dokumentu deklaruje více než " + count + " atributů";
}

std::string ElementNotTextReason(const std::string& element) {
    return "Prvek \"" + element + "\" neobsahuje jediný textový uzel";
}

std::string NotSignedReason() {
    return "Dokument aktualizace není podepsán vydavatelem";
}

std::string DocumentExpiredReason(const std::string& until) {
    return "Dokument aktualizace už neplatí: platil do " + until;
}

// Opens with the same words as DocumentExpiredReason but gives no date, as there is no readable
// one to show.
std::string DocumentValidityUnreadableReason() {
    return "Dokument aktualizace už neplatí";
}

// Shows only the position of the faulty key, not its content. The position is printed as passed,
// so the caller decides where counting starts.
std::string MalformedSigningKeysReason(const std::string& position) {
    return "Klíče pro ověření podpisu v tomto sestavení jsou chybné: klíč " + position +
           " není zápis 32 bajtů v base64";
}

std::string TagMismatchReason() {
    return "Počáteční a koncová značka prvku si neodpovídají";
}

// Used when the details are known; the overload without arguments covers the case when they are
// not. Element "a", line "3" and end tag "b" give "Prvek <a> z řádku 3 je ukončen značkou </b>".
// The angle brackets are added here, so pass bare names.
std::string TagMismatchReason(const std::string& element, const std::string& line,
                              const std::string& endTag) {
    return "Prvek <" + element + "> z řádku " + line + " je ukončen značkou </" + endTag + ">";
}

std::string DocumentCutShortReason() {
    return "Dokument aktualizace je neúplný: končí uprostřed zápisu";
}

std::string DocumentEmptyReason() {
    return "Dokument aktualizace je prázdný";
}

std::string NoRootElementAtStartReason() {
    return "Dokument aktualizace nezačíná prvkem XML";
}

std::string DeclarationNotAtStartReason() {
    return "Deklarace XML (<?xml ...?>) smí stát jen na samém začátku dokumentu";
}

std::string ContentAfterRootReason() {
    return "Za koncem kořenového prvku dokumentu následuje další obsah";
}

// One text covers two causes, a forbidden character and bytes invalid in the document's encoding,
// so it names neither alone.
std::string CharacterNotAllowedReason() {
    return "Dokument obsahuje znak, který XML nepovoluje, nebo bajty mimo své kódování";
}

std::string EncodingNotSupportedReason() {
    return "Dokument aktualizace je v nepodporovaném kódování";
}

std::string PrefixNotDeclaredReason(const std::string& prefix) {
    return "Předpona jmenného prostoru \"" + prefix + "\" není deklarována";
}

std::string EntityNotDeclaredReason(const std::string& entity) {
    return "Dokument odkazuje na nedefinovanou entitu \"" + entity + "\"";
}

std::string EntityLoopReason() {
    return "Entity dokumentu odkazují samy na sebe";
}

std::string NotWellFormedReason() {
    return "Dokument aktualizace není správně zapsané XML";
}

std::string FetchFailedReason() {
    return "Informace o nové verzi se nepodařilo získat";
}

// Just the word, without a space or colon; the caller adds the separator and the number.
std::string ParseLineLabel() {
    return "Řádek";
}

// Returns six general texts plus two for each profile, so three profiles give twelve. A new status
// text without run-time values has to be added here as well, or the window will not be fitted to
// it.
std::vector<std::string> FixedStatusTexts() {
    std::vector<std::string> texts = {NoVersionStatus(), BadFormatStatus(),   ContactingStatus(),
                                      BackupStatus(),    DownloadingStatus(), StartingStatus()};
    for (int index = 0; index < ProfileCount(); ++index) {
        // Declared inside the loop, so each round starts with a new object and nothing carries
        // over from the previous profile.
        TProgramProfile profile;
        GetProfile(index, profile);
        texts.push_back(SelectProgramStatus(profile));
        texts.push_back(NotFoundStatus(profile));
    }
    return texts;
}

// The lines showing a real version are left out, since their length is not known in advance. The
// same goes for the latest version below.
std::vector<std::string> FixedInstalledVersionLines() {
    return {VersionNotDetectedLine(), VersionUnreadableLine()};
}

std::vector<std::string> FixedLatestVersionLines() {
    return {NoLatestVersionLine(), LatestVersionFailedLine()};
}

}  // namespace msg
