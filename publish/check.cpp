/*
 * Checks what an update server publishes and gives the verdict as printed text and an exit code.
 * Check first turns the arguments into one TCheckOptions, which the later steps take as const, and
 * then walks the program table. CheckProfile goes through a program's major versions, and
 * CheckProgram reads each language's document of one major before it looks at the files they
 * offer. Results travel back as a TProgramState and are added up in a single TCheckCounts. A
 * server that gives no answer ends the walk at every level, while other faults are collected and
 * the walk goes on.
 */
#include "check.h"
#include "check_common.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "build_settings.h"
#include "files/paths.h"
#include "input_file.h"
#include "options.h"
#include "publish.h"
#include "transfer/http_request.h"

namespace fs = std::filesystem;

namespace {

// Each language's document is signed for itself, so their signatures differ; what they offer
// must not.
bool SameOffer(const TNovaverze& a, const TNovaverze& b) {
    // The signature `podpis` is left out on purpose, and the description `popis` is not compared
    // either, so documents that differ in those alone count as the same offer.
    return a.verze == b.verze && a.soubory == b.soubory && a.otisky == b.otisky &&
           a.platnost == b.platnost && a.zaplaty == b.zaplaty;
}

// NotPublished stays out of the counts, and NoAnswer ends the whole run, so neither may be folded
// into Faults.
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
    // One state serves all the languages and then the file checks, so what CheckDocument leaves in
    // it is still there for CheckNewBuild, CheckListedFiles and CheckPatches.
    TOfferState state;
    for (const std::string& code : LanguageCodesOf(profile)) {
        const std::string url = InfoUrlAt(options.root, profile, major, code);
        TNovaverze info;
        const TDocumentState read =
            CheckDocument(options, profile, major, mustExist, url, info, state, report);
        // Returns before anything is written to `out`; the caller prints the server's silence
        // itself, once.
        if (read == TDocumentState::NoAnswer) {
            noAnswer = {url + ": " + info.stav, state.noAnswerSeen};
            return TProgramState::NoAnswer;
        }
        if (read == TDocumentState::NotPublished) {
            out << title << ": not published (" << state.notPublishedWhy << ")\n";
            return TProgramState::NotPublished;
        }
        // A failed document gives no offer, but the remaining languages are still read, and one of
        // them can supply the offer for the file checks.
        if (read == TDocumentState::Failed) {
            continue;
        }
        // The first document read successfully becomes the reference. With three languages of
        // which the first fails, the second is stored and the third is compared with it.
        if (!offer) {
            offer = info;
        } else if (!SameOffer(*offer, info)) {
            report.Fault("document",
                         url + " offers another version or other files than the first document",
                         "users of another language get another update");
        }
    }
    // Stands outside the offer's block, so the tree is compared even when no document could be
    // read.
    if (!options.tree.empty()) {
        CheckLeftovers(options, profile, major, report);
    }
    if (offer) {
        // Made once and handed to both CheckNewBuild and CheckPatches, so it has to outlive the
        // two calls.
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

// Fills `check.keys` and `check.keysSource` from one of three sources: the build's settings
// without --keys, no keys for "none", or the list given. Unreadable build keys are refused just in
// the first case, so --keys gets past them.
TStepResult ReadKeys(const TOptions& options, const TUpdateSettings& build, TCheckOptions& check) {
    const std::optional<std::string> keys = options.Value("keys");
    if (!keys) {
        // The keys of the settings the tool's THttpLibrary was made with: this build's.
        const TResultOf<TSigningKeys>& configured = build.signingKeys;
        if (configured.Failed()) {
            return Refused("this build's signing keys cannot be read (" +
                           configured.Failure().Reason() + "); give --keys");
        }
        check.keys = configured.Value();
        check.keysSource = check.keys.keys.empty() ? "this build has no signing keys"
                                                   : "this build's signing keys";
        return {};
    }
    if (*keys == "none") {
        check.keysSource = "--keys none";
        return {};
    }
    const TResultOf<TSigningKeys> given = ParseSigningKeys(*keys);
    check.keysSource = "--keys";
    // An empty list is refused here although a build may have one; checking without keys has to be
    // asked for as "none".
    if (given.Failed() || given->keys.empty()) {
        return Refused(
            "--keys: give base64 public keys separated by commas, as UPDATE_SIGNING_KEYS "
            "takes them, or none");
    }
    check.keys = given.Value();
    return {};
}

TStepResult ReadOptions(const TOptions& options, const TUpdateSettings& build,
                        TCheckOptions& check) {
    const std::optional<std::string> server = options.Value("server");
    if (!server || server->empty() || server->find_first_of("/\\?# ") != std::string::npos) {
        return Refused("--server HOST[:PORT] is missing or holds more than a host and port");
    }
    check.root = "https://" + *server + "/data/";
    check.caFile = build.caFile;
    if (const std::optional<std::string> ca = options.Value("ca")) {
        if (TStepResult checked = CheckInputFile(*ca); checked.Failed()) {
            return Refused("--ca " + *ca + ": " + checked.Reason());
        }
        check.caFile = *ca;
    }
    if (TStepResult keys = ReadKeys(options, build, check); keys.Failed()) {
        return keys;
    }
    if (const std::optional<std::string> tree = options.Value("tree")) {
        // With an error code, a path that cannot be examined reads as no directory instead of
        // throwing, and ends in the same refusal.
        std::error_code error;
        if (!fs::is_directory(PathFromUtf8(*tree) / "data", error)) {
            return Refused("--tree " + *tree +
                           ": no tree as release writes it (no folder data in it)");
        }
        check.tree = *tree;
    }
    if (const std::optional<std::string> program = options.Value("program")) {
        // A negative index means that no program is selected. The checks of --previous and --major
        // below rely on it, so --program is read before them.
        check.profile = FindProfile(*program);
        if (check.profile < 0) {
            return Refused("unknown program \"" + *program +
                           "\"; the programs are: " + ProfileNames());
        }
    }
    check.previous = options.Values("previous");
    if (!check.previous.empty() && check.profile < 0) {
        return Refused("--previous needs --program: its files are the named program's");
    }
    if (const std::optional<std::string> major = options.Value("major")) {
        TProgramProfile profile;
        // GetProfile is called with a real index alone; without a program the condition below
        // refuses before the blank profile matters.
        if (check.profile >= 0) {
            GetProfile(check.profile, profile);
        }
        check.major = ReadDecimal(*major);
        // The order matters: `check.major` is tested for a value before IsMajorAllowed
        // dereferences it.
        if (check.profile < 0 || !profile.majorMode || !check.major ||
            !IsMajorAllowed(profile, *check.major)) {
            return Refused(
                "--major needs --program naming a program with major versions, and one of "
                "its majors");
        }
    }
    return {};
}

// The updater the check reads as, and the tree it checks against.
std::string CheckedUpdaterLine(const TCheckOptions& check) {
    return "Checking " + check.root + " as " +
           (check.Keyed()
                ? "an updater with " + std::to_string(check.keys.keys.size()) +
                      (check.keys.keys.size() == 1 ? " signing key (" : " signing keys (") +
                      check.keysSource + ")"
                : "an updater without signing keys (" + check.keysSource + ")") +
           (check.tree.empty() ? "" : ", against the tree " + check.tree) + "\n";
}

struct TCheckCounts {
    int faulty = 0;
    int checked = 0;
    // Every request goes to the one server: its silence is one fault, not one a program.
    bool serverSilent = false;
};

// Every major of one program that the check names, counted into `counts`; it stops at a server
// that gives no answer.
void CheckProfile(const TCheckOptions& check, int index, std::ostream& out, TCheckCounts& counts) {
    TProgramProfile profile;
    GetProfile(index, profile);
    const std::vector<int> majors =
        check.major ? std::vector<int>{*check.major} : AllowedMajors(profile);
    bool published = false;
    for (const int major : majors) {
        TNoAnswer noAnswer;
        // A major named with --major is passed as one that must exist; those from AllowedMajors
        // may be unpublished.
        const TProgramState state =
            CheckProgram(check, index, major, check.major.has_value(), out, noAnswer);
        if (state == TProgramState::NoAnswer) {
            out << "Server: FAULTS\n  FAIL  server     " << noAnswer.why
                << "\n        users see: " << noAnswer.seen << "\n"
                << "Faults: the server gave no answer, so no program was checked\n";
            counts.serverSilent = true;
            return;
        }
        // Majors that end as Right, NotPublished and Faults add 2 to `checked` and 1 to `faulty`.
        counts.checked += state == TProgramState::NotPublished ? 0 : 1;
        published = published || state != TProgramState::NotPublished;
        counts.faulty += state == TProgramState::Faults ? 1 : 0;
    }
    // Named alone, a program with major versions must have at least one of them published.
    if (check.profile == index && !check.major && !published) {
        out << profile.nazev << ": FAULTS\n  FAIL  published  no major version is published\n";
        // The unpublished majors added nothing above, so both counts rise here and `faulty` never
        // exceeds `checked`: the summary reads 1 of 1.
        ++counts.faulty;
        ++counts.checked;
    }
}

}  // namespace

// Returns 0 when no fault was counted, 1 for faults or a silent server, and 2 when the arguments
// are refused, before any program is checked.
int Check(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io) {
    std::ostream& out = io.out;
    const TOptions options(
        args, {{"server", "ca", "keys", "program", "major", "tree", "previous"}, {"previous"}, {}});
    TCheckOptions check;
    check.http = &http;
    check.progress = io.progress;
    // `check` holds a plain pointer to this map, so the map must live as long as the checks run;
    // every program shares it.
    std::map<std::string, std::string> pages;
    check.pages = &pages;
    TStepResult problem = options.Result();
    if (problem.Ok()) {
        problem = ReadOptions(options, http.Settings(), check);
    }
    if (problem.Failed()) {
        io.err << "aktualizace-publish check: " << problem.Reason()
               << " (see aktualizace-publish --help)\n";
        return 2;
    }
    out << CheckedUpdaterLine(check);
    TCheckCounts counts;
    for (int index = 0; index < ProfileCount(); ++index) {
        if (check.profile >= 0 && index != check.profile) {
            continue;
        }
        CheckProfile(check, index, out, counts);
        // CheckProfile has already printed the closing line for this case, so the summary below is
        // skipped.
        if (counts.serverSilent) {
            return 1;
        }
    }
    if (counts.faulty == 0) {
        out << "All right: " << counts.checked << " of " << counts.checked << " checked programs\n";
    } else {
        out << "Faults in " << counts.faulty << " of " << counts.checked << " checked programs\n";
    }
    return counts.faulty == 0 ? 0 : 1;
}
