#include "check_common.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "document/windows_1250.h"
#include "files/paths.h"
#include "input_file.h"
#include "messages.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"
#include "update/procedures.h"
#include "update/update_info.h"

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

}  // namespace

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TDocumentState CheckDocument(const TCheckOptions& options, const TProgramProfile& profile,
                             int major, bool mustExist, const std::string& url, TNovaverze& info,
                             TOfferState& state, TReport& report) {
    TDocumentRequest request;
    request.url = url;
    request.caFile = options.caFile;
    request.signedFields = TSignedFields::Read;
    const TDocumentAnswer answer = FetchUpdateDocument(*options.http, request, profile, info);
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
