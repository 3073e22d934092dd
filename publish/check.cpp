#include "check.h"
#include "check_common.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "document/windows_1250.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "files/paths.h"
#include "input_file.h"
#include "listed_names.h"
#include "messages.h"
#include "options.h"
#include "patch/patch.h"
#include "patches.h"
#include "pe/file_version.h"
#include "pe/pe_image.h"
#include "previous.h"
#include "progress.h"
#include "publish.h"
#include "transfer/download.h"
#include "transfer/http_request.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"
#include "update/procedures.h"
#include "update/update_info.h"

namespace fs = std::filesystem;

namespace {

// The encoding the document's XML declaration names; "UTF-8" when it names none.
std::string DeclaredEncoding(const std::string& body) {
    const std::string start = "<?xml";
    std::size_t at = body.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    if (body.compare(at, start.size(), start) != 0) {
        return "UTF-8";
    }
    const std::size_t end = body.find("?>", at);
    const std::size_t name = body.find("encoding", at);
    if (name == std::string::npos || name > end) {
        return "UTF-8";
    }
    const std::size_t quote = body.find_first_of("\"'", name);
    if (quote == std::string::npos || quote > end) {
        return "UTF-8";
    }
    const std::size_t close = body.find(body[quote], quote + 1);
    return close == std::string::npos ? "" : body.substr(quote + 1, close - quote - 1);
}

bool IsValidUtf8WithLetters(const std::string& bytes) {
    bool multiByte = false;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::optional<TUtf8Character> character = ReadUtf8Character(bytes, at);
        if (!character) {
            return false;
        }
        multiByte = multiByte || character->length > 1;
        at += character->length;
    }
    return multiByte;
}

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The document's bytes against the encoding its profile's documents have. Called only for a
// document the updater read: another declared encoding is then no fault of what users see.
// True when its UTF-8 bytes are read as windows-1250: its listed names with Czech letters are
// then that fault's, named in it.
bool CheckEncoding(const TProgramProfile& profile, const std::string& body, const TNovaverze& info,
                   TReport& report) {
    const std::string wanted = profile.ansiXml ? "windows-1250" : "UTF-8";
    const std::string declared = DeclaredEncoding(body);
    if (!EqualsIgnoringAsciiCase(declared, wanted)) {
        report.Note("encoding", "declared " + declared + ", while " + profile.nazev +
                                    "'s documents are " + wanted +
                                    "; the updater reads it right all the same");
        return false;
    }
    // windows-1250 text that is also valid UTF-8 with letters beyond ASCII is UTF-8 under the
    // wrong name: every Czech letter is read as two others.
    if (profile.ansiXml && IsValidUtf8WithLetters(body)) {
        std::string names;
        std::string failed;
        for (const std::string& name : ListedNames(info.soubory)) {
            if (IsAscii(name)) {
                continue;
            }
            const TResultOf<std::string> meant = EncodeWindows1250(name);
            names += (names.empty() ? "" : ", ") + (meant.Ok() ? *meant : name) + " as " + name;
            // The update stops at the first file it cannot fetch.
            if (failed.empty()) {
                failed = ", then \"" + msg::FileFailedMessage(name) + "\"";
            }
        }
        report.Fault("encoding",
                     "declared windows-1250, but its bytes are UTF-8: Czech letters are read "
                     "as two characters each" +
                         (names.empty() ? "" : " (the listed " + names + ")"),
                     "the description with every Czech letter as two others" + failed);
        return true;
    }
    report.Ok("encoding", wanted);
    return false;
}

// What a user of this updater sees when a file does not arrive as it should.
std::string InstalledAsServed() {
    return "no message: an updater without signing keys installs it as served";
}

// The size and hash `otisky` lists for a served file: false after reporting a fault. A keyless
// updater never looks at them, but bytes other than the signed ones are a broken tree all the
// same.
bool SameAsSigned(const TCheckOptions& options, const TNovaverze& info, bool signatureAccepted,
                  const std::string& what, const std::string& name, const TServed& served,
                  const std::string& failedMessage, TReport& report, std::string& detail) {
    if (info.otisky.empty() || (options.Keyed() && !signatureAccepted)) {
        return true;
    }
    const std::optional<TSignedFile> signedFile = SignedFileOf(info, name);
    if (!signedFile) {
        if (options.Keyed()) {
            report.Fault(what, name + ": \"otisky\" has no valid entry for it", failedMessage);
            return false;
        }
        return true;
    }
    // A keyed updater stops a download at its signed size, so that is what its users meet.
    if (served.size != signedFile->size) {
        report.Fault(what,
                     name + ": its size " + std::to_string(served.size) +
                         " differs from the signed " + std::to_string(signedFile->size),
                     options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    if (served.hash != signedFile->hash) {
        report.Fault(
            what,
            name + ": its SHA-256 " + served.hash + " differs from the signed " + signedFile->hash,
            options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    detail += ", size and hash as signed";
    return true;
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// An error page served in a file's place arrives as text/html; a listed web page may.
void WarnOfHtml(const std::string& what, const std::string& name, const TServed& served,
                TReport& report) {
    const bool isPage =
        EndsWithIgnoringAsciiCase(name, ".html") || EndsWithIgnoringAsciiCase(name, ".htm");
    if (StartsWithIgnoringAsciiCase(served.contentType, "text/html") && !isPage) {
        report.Warning(what, name + ": served as " + served.contentType +
                                 ", as an error page would be; is it the file?");
    }
}

void CheckNewBuild(const TCheckOptions& options, const TProgramProfile& profile, int major,
                   const TNovaverze& info, TOfferState& state, const TScratchFolder& scratch,
                   TReport& report) {
    const std::string path = scratch.File("build");
    const std::string url = ExeUrlAt(options.root, profile, major);
    const TServed served = Fetch(options, url, profile.tmpExe, path);
    if (served.result.Failed()) {
        report.Fault("new build", profile.tmpExe + ": " + served.result.Text(),
                     msg::NewBuildFailedMessage());
        return;
    }
    state.served[profile.tmpExe] = {served.size, served.hash};
    WarnOfHtml("new build", profile.tmpExe, served, report);
    if (!IsWindowsExecutable(path)) {
        report.Fault("new build", profile.tmpExe + ": not a complete Windows executable",
                     msg::NewBuildFailedMessage());
        return;
    }
    // A keyed updater takes only the signed bytes: a build that is not them fails to download
    // whatever its version says.
    std::string detail;
    if (options.Keyed() &&
        !SameAsSigned(options, info, state.signatureAccepted, "new build", profile.tmpExe, served,
                      msg::NewBuildFailedMessage(), report, detail)) {
        return;
    }
    const std::string version = GetFileVersionText(path);
    if (version.empty()) {
        report.Fault("new build", profile.tmpExe + ": no version resource",
                     "after the update, at every selection: " + msg::NoVersionStatus());
        return;
    }
    // Without a version in the document the mismatch is that fault's, reported already.
    if (state.versionKnown && NormalizeVersion(version) != NormalizeVersion(info.verze)) {
        report.Fault("new build",
                     profile.tmpExe + ": its version resource says " + version + ", the document " +
                         info.verze,
                     "after installing it, the same update again and again (installed " +
                         NormalizeVersion(version) + ", offered " + NormalizeVersion(info.verze) +
                         ")");
        return;
    }
    detail = profile.tmpExe + ": complete executable, version " + version + detail;
    if ((options.Keyed() ||
         SameAsSigned(options, info, state.signatureAccepted, "new build", profile.tmpExe, served,
                      msg::NewBuildFailedMessage(), report, detail)) &&
        SameAsTree(options, "new build", profile.tmpExe, url, served, msg::NewBuildFailedMessage(),
                   report, detail)) {
        report.Ok("new build", detail);
    }
}

void CheckListedFiles(const TCheckOptions& options, const TProgramProfile& profile, int major,
                      const TNovaverze& info, TOfferState& state, TReport& report) {
    std::set<std::string> fetched;
    const std::vector<std::string> names = ListedNames(info.soubory);
    for (const std::string& name : names) {
        if (!IsSafeRelativeName(name) || LocalNameKey(name) == LocalNameKey(profile.tmpExe)) {
            report.Fault("file", "\"" + name + "\": a name the updater refuses",
                         msg::FileFailedMessage(name));
            continue;
        }
        if (TStepResult spared = CheckNameSparesFolder(profile, name, names); spared.Failed()) {
            report.Fault("file", "\"" + name + "\": " + spared.Reason(),
                         "no message: the update writes it into the program folder all the same");
            continue;
        }
        if (!fetched.insert(LocalNameKey(name)).second || (state.misencoded && !IsAscii(name))) {
            continue;
        }
        const std::string url = FileUrlAt(options.root, profile, major, name);
        const TServed served = Fetch(options, url, name);
        if (served.result.Failed()) {
            report.Fault("file", name + ": " + served.result.Text(), msg::FileFailedMessage(name));
            continue;
        }
        state.served[name] = {served.size, served.hash};
        WarnOfHtml("file", name, served, report);
        std::string detail = name + ": " + std::to_string(served.size) + " bytes";
        if (SameAsSigned(options, info, state.signatureAccepted, "file", name, served,
                         msg::FileFailedMessage(name), report, detail) &&
            SameAsTree(options, "file", name, url, served, msg::FileFailedMessage(name), report,
                       detail)) {
            report.Ok("file", detail);
        }
    }
}

// A failed fetch as the window shows it, in the user's words: at the selection, then at the
// update.
std::string FetchFailureSeen(const TStepResult& failure) {
    // Appended piece by piece: GCC 12 sees a false overlap in a literal + a temporary.
    std::string seen = "\"";
    seen += msg::LatestVersionFailedLine();
    seen += "\", then \"";
    seen += msg::ServerContactFailedMessage(failure.UserText().empty() ? failure.Reason()
                                                                       : failure.UserText());
    seen += '"';
    return seen;
}

// A signed document's `platnost` this close ahead is worth a new release before it passes.
constexpr std::int64_t kValidityWarningSeconds = 14 * 86400;

// How long the document still holds; a keyed build refuses it once its `platnost` has passed.
// Reported with any keys or none: the tree is the same for every build.
void CheckValidity(const TNovaverze& info, std::int64_t now, TReport& report) {
    if (info.platnost.empty()) {
        return;
    }
    const std::optional<std::int64_t> until = ReadUtcTime(info.platnost);
    const std::string refused = "with signing keys, ";
    if (!until) {
        report.Fault(
            "validity", "\"platnost\" " + info.platnost + " is not a UTC time",
            refused + FetchFailureSeen(TStepResult::Failed("validity", "unreadable")
                                           .ForUser(msg::DocumentValidityUnreadableReason())));
    } else if (*until < now) {
        report.Fault(
            "validity", "held until " + info.platnost + ", which has passed",
            refused + FetchFailureSeen(TStepResult::Failed("validity", "passed")
                                           .ForUser(msg::DocumentExpiredReason(info.platnost))));
    } else if (*until - now < kValidityWarningSeconds) {
        report.Warning("validity", "holds until " + info.platnost + ", less than " +
                                       std::to_string(kValidityWarningSeconds / 86400) +
                                       " days from now: publish the release again");
    } else {
        report.Ok("validity", "holds until " + info.platnost);
    }
}

// A keyed updater takes `zaplaty` only under a `podpiszaplat` one of its keys made, for this
// document's path, its `otisky` and its `zaplaty`.
void CheckPatchSignature(const TCheckOptions& options, const std::string& documentPath,
                         const TNovaverze& info, TOfferState& state, TReport& report) {
    if (info.zaplaty.empty() || !options.Keyed() || !state.signatureAccepted) {
        return;
    }
    const std::optional<std::string> signature = DecodeBase64(info.podpiszaplat);
    if (info.podpiszaplat.empty() || !signature ||
        !VerifyDetached(options.keys.keys,
                        SignedPatchListText(documentPath, info.otisky, info.zaplaty), *signature)) {
        report.Fault("patches",
                     info.podpiszaplat.empty()
                         ? "\"zaplaty\" without \"podpiszaplat\""
                         : "\"podpiszaplat\" is no signature of the patches by a key of this build",
                     "no message: with signing keys, the updater ignores every patch and fetches "
                     "whole files");
        state.patchesTrusted = false;
    } else {
        report.Ok("patches", "signed");
    }
}

// A program with major versions has one folder for each: a document offering a version of
// another major there (a folder copied, say) moves its users to that major for good.
void CheckMajor(const TProgramProfile& profile, int major, const TNovaverze& info,
                TReport& report) {
    const std::optional<int> offered = MajorVersionOf(NormalizeVersion(info.verze));
    if (!profile.majorMode || !offered || *offered == major) {
        return;
    }
    report.Fault("version",
                 info.verze + " is of major version " + std::to_string(*offered) + ", not " +
                     std::to_string(major),
                 "the update to " + info.verze + ", and from then on " + profile.nazev + " " +
                     std::to_string(*offered) + "'s updates");
}

enum class TDocumentState { Read, Failed, NotPublished, NoAnswer };

// Reads one of the program's documents. A major version the maker does not publish (404) is
// no fault of the server, unless the check was asked for that major version.
// The served document against the tree's, for the detail line or a fault.
void CompareWithTree(const TCheckOptions& options, const std::string& url,
                     const std::string& served, std::string& detail, TReport& report) {
    if (options.tree.empty()) {
        return;
    }
    const TResultOf<std::string> inTree =
        ReadInputText(TreePathOf(options, url), TDocumentLimits{}.maxBytes);
    if (inTree.Failed() || *inTree != served) {
        report.Fault("document",
                     url + ": " +
                         (inTree.Ok() ? "the served document differs from the tree's"
                                      : "not in the tree (" + inTree.Failure().Reason() + ")"),
                     "");
    } else {
        detail += ", as in the tree";
    }
}

// The signature as the checked kind of updater takes it; false when it refuses the document.
bool CheckSignature(const TCheckOptions& options, const TProgramProfile& profile,
                    const std::string& url, const TNovaverze& info, std::int64_t now,
                    TReport& report) {
    if (!options.Keyed()) {
        report.Ok("signature", "not checked (" + options.keysSource + ")");
        return true;
    }
    const TStepResult checked = CheckUpdateSignature(options.keys, url.substr(options.root.size()),
                                                     profile.tmpExe, info, now);
    if (checked.Ok()) {
        report.Ok("signature", "accepted");
        return true;
    }
    // A passed or unreadable `platnost` is the validity line's one fault, not two.
    if (checked.Step() == "validity") {
        report.Ok("signature", "made by a key of this build, but refused for its validity");
    } else {
        report.Fault("signature", checked.Reason(), FetchFailureSeen(checked));
    }
    return false;
}

// A server that answers every missing path with one page gives it for every major version not
// published: it is reported with the first of them, and the others name it.
bool IsThePageOfAnotherMajor(const TCheckOptions& options, const std::string& url,
                             const TDocumentAnswer& answer, TOfferState& state) {
    TSha256 hash;
    hash.Add(answer.body.data(), answer.body.size());
    const auto [first, added] = options.pages->emplace(hash.FinishHex(), url);
    if (added) {
        return false;
    }
    state.notPublishedWhy =
        url + " answers 200 with the page of " + first->second + ", no update document";
    return true;
}

TDocumentState CheckDocument(const TCheckOptions& options, const TProgramProfile& profile,
                             int major, bool mustExist, const std::string& url, TNovaverze& info,
                             TOfferState& state, TReport& report) {
    TDocumentRequest request;
    request.url = url;
    request.caFile = options.caFile;
    request.signedFields = TSignedFields::Read;
    const TDocumentAnswer answer = FetchUpdateDocument(request, profile, info);
    if (answer.status == 0 && !info.stav.empty()) {
        state.noAnswerSeen = FetchFailureSeen(answer.failure);
        return TDocumentState::NoAnswer;
    }
    if (answer.status == 404 && profile.majorMode && !mustExist) {
        state.notPublishedWhy = url + " answers 404";
        return TDocumentState::NotPublished;
    }
    if (profile.majorMode && !mustExist && answer.status == 200 &&
        (!info.stav.empty() || NormalizeVersion(info.verze).empty()) &&
        IsThePageOfAnotherMajor(options, url, answer, state)) {
        return TDocumentState::NotPublished;
    }
    if (!info.stav.empty()) {
        report.Fault("document", url + ": " + info.stav, FetchFailureSeen(answer.failure));
        return TDocumentState::Failed;
    }
    const std::size_t count = ListedNames(info.soubory).size();
    std::string detail = url + ": " + VersionNodeName(profile) + " " + info.verze + ", " +
                         std::to_string(count) + (count == 1 ? " file" : " files") +
                         ", dulezitost " + std::to_string(info.dulezitost);
    CompareWithTree(options, url, answer.body, detail, report);
    report.Ok("document", detail);
    WarnOfHtml("document", NameOfPath(url), TServed{{}, answer.contentType, {}, 0}, report);
    state.misencoded = CheckEncoding(profile, answer.body, info, report);
    const std::int64_t now = UtcNow();
    if (!CheckSignature(options, profile, url, info, now, report)) {
        state.signatureAccepted = false;
    }
    // A keyed updater refuses a document it does not trust before it reads the version.
    if (!options.Keyed() || state.signatureAccepted) {
        if (NormalizeVersion(info.verze).empty()) {
            report.Fault("version", "the document gives no version",
                         msg::VersionUndeterminedMessage());
        } else {
            CheckMajor(profile, major, info, report);
        }
    }
    state.versionKnown = !NormalizeVersion(info.verze).empty();
    CheckValidity(info, now, report);
    CheckPatchSignature(options, url.substr(options.root.size()), info, state, report);
    return TDocumentState::Read;
}

// "282.0 MiB", "512 bytes": a size as the maker reads it.
std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1024 * 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const std::uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The side files a stopped or killed release left in the program's folder of the tree: no
// update fetches them, but a copy of the tree would put them on the server.
void CheckLeftovers(const TCheckOptions& options, const TProgramProfile& profile, int major,
                    TReport& report) {
    const fs::path root = PathFromUtf8(options.tree) / "data";
    const fs::path folder = root / PathFromUtf8(ServerFolder(profile, major));
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator at(folder, error), end; !error && at != end;
         at.increment(error)) {
        if (at->is_regular_file(error) &&
            IsSideFileNameInAnyCase(Utf8FromPath(at->path().filename()))) {
            std::string path = "data/" + Utf8FromPath(at->path().lexically_relative(root));
            std::replace(path.begin(), path.end(), '\\', '/');
            found.push_back(path + " (" + SizeText(at->file_size(error)) + ")");
        }
    }
    if (found.empty()) {
        return;
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (const std::string& item : found) {
        list += (list.empty() ? "" : ", ") + item;
    }
    report.Warning("tree", "side files a stopped or killed release left: " + list +
                               "; the next release removes them, upload does not send them, a "
                               "plain copy of the tree would");
}

// Each language's document is signed for itself, so their signatures differ; what they offer
// must not.
bool SameOffer(const TNovaverze& a, const TNovaverze& b) {
    return a.verze == b.verze && a.soubory == b.soubory && a.otisky == b.otisky &&
           a.platnost == b.platnost && a.zaplaty == b.zaplaty;
}

enum class TProgramState { Right, Faults, NotPublished, NoAnswer };

// Why the server gave no answer, and what users see of it.
struct TNoAnswer {
    std::string why;
    std::string seen;
};

// The program at one major version, its table printed on `out`. When the server gives no
// answer at all, `noAnswer` says why and nothing is printed.
TProgramState CheckProgram(const TCheckOptions& options, int index, int major, bool mustExist,
                           std::ostream& out, TNoAnswer& noAnswer) {
    TProgramProfile profile;
    GetProfile(index, profile);
    std::string title = profile.nazev;
    if (profile.majorMode) {
        title += ' ';
        title += std::to_string(major);
    }
    TReport report;
    std::optional<TNovaverze> offer;
    TOfferState state;
    for (const std::string& code : LanguageCodesOf(profile)) {
        const std::string url = InfoUrlAt(options.root, profile, major, code);
        TNovaverze info;
        const TDocumentState read =
            CheckDocument(options, profile, major, mustExist, url, info, state, report);
        if (read == TDocumentState::NoAnswer) {
            noAnswer = {url + ": " + info.stav, state.noAnswerSeen};
            return TProgramState::NoAnswer;
        }
        if (read == TDocumentState::NotPublished) {
            out << title << ": not published (" << state.notPublishedWhy << ")\n";
            return TProgramState::NotPublished;
        }
        if (read == TDocumentState::Failed) {
            continue;
        }
        if (!offer) {
            offer = info;
        } else if (!SameOffer(*offer, info)) {
            report.Fault("document",
                         url + " offers another version or other files than the first document",
                         "users of another language get another update");
        }
    }
    if (!options.tree.empty()) {
        CheckLeftovers(options, profile, major, report);
    }
    if (offer) {
        TScratchFolder scratch;
        if (!scratch.Made()) {
            report.Fault("downloads", "no temporary folder for them", "");
        } else {
            CheckNewBuild(options, profile, major, *offer, state, scratch, report);
            CheckListedFiles(options, profile, major, *offer, state, report);
            CheckPatches(options, profile, major, *offer, state, scratch, report);
        }
    }
    out << title << ": " << (report.AllRight() ? "right" : "FAULTS") << "\n";
    report.Print(out);
    if (!report.AllRight()) {
        return TProgramState::Faults;
    }
    return TProgramState::Right;
}

std::string ReadKeys(const TOptions& options, TCheckOptions& check) {
    const std::optional<std::string> keys = options.Value("keys");
    if (!keys) {
        // The keys the tool's own THttpLibrary carries: this build's.
        const TSigningKeys& configured = THttpLibrary::SigningKeys();
        if (!configured.error.empty()) {
            return "this build's signing keys cannot be read (" + configured.error +
                   "); give --keys";
        }
        check.keys = configured;
        check.keysSource = configured.keys.empty() ? "this build has no signing keys"
                                                   : "this build's signing keys";
        return {};
    }
    if (*keys == "none") {
        check.keysSource = "--keys none";
        return {};
    }
    check.keys = ParseSigningKeys(*keys);
    check.keysSource = "--keys";
    if (!check.keys.error.empty() || check.keys.keys.empty()) {
        return "--keys: give base64 public keys separated by commas, as UPDATE_SIGNING_KEYS "
               "takes them, or none";
    }
    return {};
}

std::string ReadOptions(const TOptions& options, TCheckOptions& check) {
    const std::optional<std::string> server = options.Value("server");
    if (!server || server->empty() || server->find_first_of("/\\?# ") != std::string::npos) {
        return "--server HOST[:PORT] is missing or holds more than a host and port";
    }
    check.root = "https://" + *server + "/data/";
    check.caFile = ConfiguredCaFile();
    if (const std::optional<std::string> ca = options.Value("ca")) {
        if (TStepResult checked = CheckInputFile(*ca); checked.Failed()) {
            return "--ca " + *ca + ": " + checked.Reason();
        }
        check.caFile = *ca;
    }
    if (std::string fault = ReadKeys(options, check); !fault.empty()) {
        return fault;
    }
    if (const std::optional<std::string> tree = options.Value("tree")) {
        std::error_code error;
        if (!fs::is_directory(PathFromUtf8(*tree) / "data", error)) {
            return "--tree " + *tree + ": no tree as release writes it (no folder data in it)";
        }
        check.tree = *tree;
    }
    if (const std::optional<std::string> program = options.Value("program")) {
        check.profile = FindProfile(*program);
        if (check.profile < 0) {
            return "unknown program \"" + *program + "\"; the programs are: " + ProfileNames();
        }
    }
    check.previous = options.Values("previous");
    if (!check.previous.empty() && check.profile < 0) {
        return "--previous needs --program: its files are the named program's";
    }
    if (const std::optional<std::string> major = options.Value("major")) {
        TProgramProfile profile;
        if (check.profile >= 0) {
            GetProfile(check.profile, profile);
        }
        check.major = ReadDecimal(*major);
        if (check.profile < 0 || !profile.majorMode || !check.major ||
            !IsMajorAllowed(profile, *check.major)) {
            return "--major needs --program naming a program with major versions, and one of "
                   "its majors";
        }
    }
    return {};
}

}  // namespace

TServed Fetch(const TCheckOptions& options, const std::string& url, const std::string& name,
              const std::string& keepAt) {
    TServed served;
    std::ofstream keep;
    if (!keepAt.empty()) {
        keep.open(PathFromUtf8(keepAt), std::ios::binary | std::ios::trunc);
        if (!keep) {
            served.result = TStepResult::Failed("scratch", "cannot write " + keepAt);
            return served;
        }
    }
    std::optional<TProgressLine> line;
    THttpRequest request;
    request.url = url;
    request.caFile = options.caFile;
    request.onReceive = [&](std::int64_t length, std::int64_t read) {
        if (!line) {
            line.emplace(options.progress, name, length);
        }
        line->Update(read);
    };
    TSha256 hash;
    const THttpResult result = HttpGet(request, [&](const char* data, std::size_t size) {
        hash.Add(data, size);
        served.size += size;
        if (keep.is_open()) {
            keep.write(data, static_cast<std::streamsize>(size));
            return keep.good();
        }
        return true;
    });
    line.reset();
    served.contentType = result.contentType;
    served.result = FileAnswerFailure(result);
    if (served.result.Ok() && keep.is_open()) {
        keep.close();
        if (!keep) {
            served.result = TStepResult::Failed("scratch", "cannot write " + keepAt);
        }
    }
    served.hash = hash.FinishHex();
    return served;
}

std::string TreePathOf(const TCheckOptions& options, const std::string& url) {
    const std::string relative = url.substr(options.root.size());
    fs::path path = PathFromUtf8(options.tree) / "data";
    for (const std::string& component : SplitRelativeName(relative).folders) {
        path /= PathFromUtf8(component);
    }
    return Utf8FromPath(path / PathFromUtf8(SplitRelativeName(relative).file));
}

bool SameAsTree(const TCheckOptions& options, const std::string& what, const std::string& name,
                const std::string& url, const TServed& served, const std::string& failedMessage,
                TReport& report, std::string& detail) {
    if (options.tree.empty()) {
        return true;
    }
    const std::string path = TreePathOf(options, url);
    const TResultOf<std::uint64_t> size = InputFileSize(path);
    const TResultOf<std::string> hash = Sha256OfInputFile(path);
    if (size.Failed() || hash.Failed()) {
        report.Fault(what,
                     name + ": served, but not in the tree (" + path + ": " +
                         (size.Ok() ? hash.Failure() : size.Failure()).Reason() + ")",
                     "");
        return false;
    }
    if (*hash != served.hash) {
        report.Fault(what,
                     name + ": the served bytes differ from the tree's (" +
                         std::to_string(served.size) + " bytes served, " + std::to_string(*size) +
                         " in the tree)",
                     options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    detail += ", as in the tree";
    return true;
}
int Check(const std::vector<std::string>& args, TPublishIo& io) {
    std::ostream& out = io.out;
    const TOptions options(
        args, {{"server", "ca", "keys", "program", "major", "tree", "previous"}, {"previous"}, {}});
    TCheckOptions check;
    check.progress = io.progress;
    std::map<std::string, std::string> pages;
    check.pages = &pages;
    std::string problem = options.Error();
    if (problem.empty()) {
        problem = ReadOptions(options, check);
    }
    if (!problem.empty()) {
        io.err << "aktualizace-publish check: " << problem << " (see aktualizace-publish --help)\n";
        return 2;
    }
    out << "Checking " << check.root << " as "
        << (check.Keyed()
                ? "an updater with " + std::to_string(check.keys.keys.size()) +
                      (check.keys.keys.size() == 1 ? " signing key (" : " signing keys (") +
                      check.keysSource + ")"
                : "an updater without signing keys (" + check.keysSource + ")")
        << (check.tree.empty() ? "" : ", against the tree " + check.tree) << "\n";
    int faulty = 0;
    int checked = 0;
    for (int index = 0; index < ProfileCount(); ++index) {
        if (check.profile >= 0 && index != check.profile) {
            continue;
        }
        TProgramProfile profile;
        GetProfile(index, profile);
        const std::vector<int> majors =
            check.major ? std::vector<int>{*check.major} : AllowedMajors(profile);
        bool published = false;
        for (const int major : majors) {
            TNoAnswer noAnswer;
            const TProgramState state =
                CheckProgram(check, index, major, check.major.has_value(), out, noAnswer);
            // Every request goes to the one server: its silence is one fault, not one a program.
            if (state == TProgramState::NoAnswer) {
                out << "Server: FAULTS\n  FAIL  server     " << noAnswer.why
                    << "\n        users see: " << noAnswer.seen << "\n"
                    << "Faults: the server gave no answer, so no program was checked\n";
                return 1;
            }
            checked += state == TProgramState::NotPublished ? 0 : 1;
            published = published || state != TProgramState::NotPublished;
            faulty += state == TProgramState::Faults ? 1 : 0;
        }
        // Named alone, a program with major versions must have at least one of them published.
        if (check.profile == index && !check.major && !published) {
            out << profile.nazev << ": FAULTS\n  FAIL  published  no major version is published\n";
            ++faulty;
            ++checked;
        }
    }
    if (faulty == 0) {
        out << "All right: " << checked << " of " << checked << " checked programs\n";
    } else {
        out << "Faults in " << faulty << " of " << checked << " checked programs\n";
    }
    return faulty == 0 ? 0 : 1;
}
