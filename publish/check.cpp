#include "check.h"

#include <filesystem>
#include <optional>
#include <set>

#include "download.h"
#include "file_ops.h"
#include "file_version.h"
#include "folder.h"
#include "keys.h"
#include "options.h"
#include "output_file.h"
#include "paths.h"
#include "procedures.h"
#include "signed_update.h"
#include "update_info.h"
#include "windows_1250.h"

namespace fs = std::filesystem;

namespace {

struct TCheckOptions {
    std::string root;  // "https://host:port/data/"
    std::string caFile;
    std::optional<TSigningKeys> keys;
    int profile = -1;  // -1: every program
    std::optional<int> major;
};

// One line of a program's table.
struct TFinding {
    bool ok = true;
    std::string what;
    std::string detail;
    std::string userSees;  // for a fault: what the user is shown
};

class TReport {
  public:
    void Ok(const std::string& what, const std::string& detail) {
        findings_.push_back({true, what, detail, {}});
    }
    void Fault(const std::string& what, const std::string& detail, const std::string& userSees) {
        findings_.push_back({false, what, detail, userSees});
    }
    bool AllRight() const {
        for (const TFinding& finding : findings_) {
            if (!finding.ok) {
                return false;
            }
        }
        return true;
    }
    void Print(std::ostream& out) const {
        for (const TFinding& finding : findings_) {
            out << (finding.ok ? "  ok    " : "  FAIL  ") << finding.what
                << std::string(finding.what.size() < 11 ? 11 - finding.what.size() : 1, ' ')
                << finding.detail << "\n";
            if (!finding.userSees.empty()) {
                out << "        users see: " << finding.userSees << "\n";
            }
        }
    }

  private:
    std::vector<TFinding> findings_;
};

// A folder for the downloads, removed with everything in it.
class TScratchFolder {
  public:
    TScratchFolder() {
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        for (int attempt = 0; attempt < 10 && path_.empty() && !error; ++attempt) {
            fs::path candidate = base / ("aktualizace-publish-" + NewSideFileName());
            if (fs::create_directory(candidate, error) && !error) {
                path_ = candidate;
            }
        }
    }
    ~TScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return Utf8FromPath(path_ / name); }

  private:
    fs::path path_;
};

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

// The document's bytes against the encoding its profile's documents have.
void CheckEncoding(const TProgramProfile& profile, const std::string& body, TReport& report) {
    const std::string wanted = profile.ansiXml ? "windows-1250" : "UTF-8";
    const std::string declared = DeclaredEncoding(body);
    if (!EqualsIgnoringAsciiCase(declared, wanted)) {
        report.Fault("encoding",
                     "declared " + declared + ", but " + profile.nazev + "'s documents are " +
                         wanted + (profile.ansiXml ? " (ansiXml)" : ""),
                     "");
        return;
    }
    // windows-1250 text that is also valid UTF-8 with letters beyond ASCII is UTF-8 under the
    // wrong name: every Czech letter is read as two others.
    if (profile.ansiXml && IsValidUtf8WithLetters(body)) {
        report.Fault("encoding",
                     "declared windows-1250, but its bytes are UTF-8: Czech letters are read "
                     "as two characters each",
                     "");
        return;
    }
    report.Ok("encoding", wanted);
}

std::optional<std::string> HashOfFile(const std::string& path) {
    const std::optional<std::string> bytes = ReadWholeFileAt(path);
    if (!bytes) {
        return std::nullopt;
    }
    return Sha256Hex(*bytes);
}

// Downloads `url` to `path` over the updater's request layer.
TStepResult Fetch(const TCheckOptions& options, const std::string& url, const std::string& path) {
    THttpRequest request;
    request.url = url;
    request.caFile = options.caFile;
    TOutputFile file;
    TStepResult result = file.Create(path);
    if (result) {
        result = DownloadInto(request, file);
    }
    return result ? file.Commit() : result;
}

// The signed hash check of a downloaded file, when the document carries hashes: false after
// reporting a fault.
bool CheckHash(const TNovaverze& info, const std::string& name, const std::string& path,
               const std::string& what, const std::string& failedMessage, TReport& report,
               std::string& detail) {
    if (info.otisky.empty()) {
        return true;
    }
    const std::optional<std::string> signedHash = SignedHashOf(info, name);
    const std::optional<std::string> hash = HashOfFile(path);
    if (!signedHash) {
        report.Fault(what, name + ": \"otisky\" has no valid entry for it", failedMessage);
        return false;
    }
    if (!hash || *hash != *signedHash) {
        report.Fault(what,
                     name + ": its SHA-256 " + (hash ? *hash : "(unreadable)") +
                         " differs from the signed " + *signedHash,
                     failedMessage);
        return false;
    }
    detail += ", hash as signed";
    return true;
}

void CheckNewBuild(const TCheckOptions& options, const TProgramProfile& profile, int major,
                   const TNovaverze& info, const TScratchFolder& scratch, TReport& report) {
    const std::string path = scratch.File("build");
    const std::string url = ExeUrlAt(options.root, profile, major);
    if (TStepResult fetched = Fetch(options, url, path); !fetched) {
        report.Fault("new build", profile.tmpExe + ": " + fetched.Text(),
                     msg::NewBuildFailedMessage());
        return;
    }
    if (!IsWindowsExecutable(path)) {
        report.Fault("new build", profile.tmpExe + ": not a complete Windows executable",
                     msg::NewBuildFailedMessage());
        return;
    }
    const std::string version = GetFileVersionText(path);
    if (version.empty()) {
        report.Fault("new build", profile.tmpExe + ": no version resource",
                     "after the update, at every selection: " + msg::NoVersionStatus());
        return;
    }
    if (NormalizeVersion(version) != NormalizeVersion(info.verze)) {
        report.Fault("new build",
                     profile.tmpExe + ": its version resource says " + version + ", the document " +
                         info.verze,
                     "after installing it, the same update again and again (installed " +
                         NormalizeVersion(version) + ", offered " + NormalizeVersion(info.verze) +
                         ")");
        return;
    }
    std::string detail = profile.tmpExe + ": complete executable, version " + version;
    if (CheckHash(info, profile.tmpExe, path, "new build", msg::NewBuildFailedMessage(), report,
                  detail)) {
        report.Ok("new build", detail);
    }
}

void CheckListedFiles(const TCheckOptions& options, const TProgramProfile& profile, int major,
                      const TNovaverze& info, const TScratchFolder& scratch, TReport& report) {
    std::set<std::string> fetched;
    int count = 0;
    for (const std::string& name : ListedNames(info.soubory)) {
        if (!IsSafeRelativeName(name) || LocalNameKey(name) == LocalNameKey(profile.tmpExe)) {
            report.Fault("file", "\"" + name + "\": a name the updater refuses",
                         msg::FileFailedMessage(name));
            continue;
        }
        if (!fetched.insert(LocalNameKey(name)).second) {
            continue;
        }
        const std::string path = scratch.File("file" + std::to_string(++count));
        if (TStepResult result =
                Fetch(options, FileUrlAt(options.root, profile, major, name), path);
            !result) {
            report.Fault("file", name + ": " + result.Text(), msg::FileFailedMessage(name));
            continue;
        }
        std::error_code error;
        std::string detail =
            name + ": " + std::to_string(fs::file_size(PathFromUtf8(path), error)) + " bytes";
        if (CheckHash(info, name, path, "file", msg::FileFailedMessage(name), report, detail)) {
            report.Ok("file", detail);
        }
    }
}

// A failed fetch as the window shows it: at the selection, then at the update.
std::string FetchFailureSeen(const std::string& stav) {
    // Appended piece by piece: GCC 12 sees a false overlap in a literal + a temporary.
    std::string seen = "\"";
    seen += msg::LatestVersionFailedLine();
    seen += "\", then \"";
    seen += msg::ServerContactFailedMessage(stav);
    seen += '"';
    return seen;
}

enum class TDocumentState { Read, Failed, NotPublished };

// Reads one of the program's documents. A major version the maker does not publish (404) is
// no fault of the server, unless the check was asked for that major version.
TDocumentState CheckDocument(const TCheckOptions& options, const TProgramProfile& profile,
                             int major, bool mustExist, const std::string& url, TNovaverze& info,
                             TReport& report) {
    TDocumentRequest request;
    request.url = url;
    request.caFile = options.caFile;
    request.readSignature = true;
    const TDocumentAnswer answer = FetchUpdateInfoFrom(request, profile, major, info);
    if (answer.status == 404 && profile.majorMode && !mustExist) {
        return TDocumentState::NotPublished;
    }
    if (!info.stav.empty()) {
        report.Fault("document", url + ": " + info.stav, FetchFailureSeen(info.stav));
        return TDocumentState::Failed;
    }
    const std::size_t count = ListedNames(info.soubory).size();
    report.Ok("document", url + ": " + VersionNodeName(profile) + " " + info.verze + ", " +
                              std::to_string(count) + (count == 1 ? " file" : " files") +
                              ", dulezitost " + std::to_string(info.dulezitost));
    CheckEncoding(profile, answer.body, report);
    if (NormalizeVersion(info.verze).empty()) {
        report.Fault("version", "the document gives no version", msg::VersionUndeterminedMessage());
    }
    if (!options.keys) {
        report.Ok("signature", "not checked (no --keys)");
    } else if (std::string stav = CheckUpdateSignature(*options.keys, profile, major, info);
               !stav.empty()) {
        report.Fault("signature", stav, FetchFailureSeen(stav));
    } else {
        report.Ok("signature", "accepted");
    }
    return TDocumentState::Read;
}

bool SameOffer(const TNovaverze& a, const TNovaverze& b) {
    return a.verze == b.verze && a.soubory == b.soubory && a.otisky == b.otisky &&
           a.podpis == b.podpis;
}

enum class TProgramState { Right, Faults, NotPublished };

// The program at one major version, its table printed on `out`.
TProgramState CheckProgram(const TCheckOptions& options, int index, int major, bool mustExist,
                           std::ostream& out) {
    TProgramProfile profile;
    GetProfile(index, profile);
    std::string title = profile.nazev;
    if (profile.majorMode) {
        title += ' ';
        title += std::to_string(major);
    }
    TReport report;
    std::optional<TNovaverze> offer;
    for (const std::string& code : LanguageCodesOf(profile)) {
        const std::string url = InfoUrlAt(options.root, profile, major, code);
        TNovaverze info;
        const TDocumentState state =
            CheckDocument(options, profile, major, mustExist, url, info, report);
        if (state == TDocumentState::NotPublished) {
            out << title << ": not published (" << url << " answers 404)\n";
            return TProgramState::NotPublished;
        }
        if (state == TDocumentState::Failed) {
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
    if (offer) {
        TScratchFolder scratch;
        if (!scratch.Made()) {
            report.Fault("downloads", "no temporary folder for them", "");
        } else {
            CheckNewBuild(options, profile, major, *offer, scratch, report);
            CheckListedFiles(options, profile, major, *offer, scratch, report);
        }
    }
    out << title << ": " << (report.AllRight() ? "right" : "FAULTS") << "\n";
    report.Print(out);
    return report.AllRight() ? TProgramState::Right : TProgramState::Faults;
}

std::string ReadOptions(const TOptions& options, TCheckOptions& check) {
    const std::optional<std::string> server = options.Value("server");
    if (!server || server->empty() || server->find_first_of("/\\?# ") != std::string::npos) {
        return "--server HOST[:PORT] is missing or holds more than a host and port";
    }
    check.root = "https://" + *server + "/data/";
    check.caFile = options.Value("ca").value_or(ConfiguredCaFile());
    if (const std::optional<std::string> keys = options.Value("keys")) {
        check.keys = ParseSigningKeys(*keys);
        if (!check.keys->error.empty() || check.keys->keys.empty()) {
            return "--keys: give base64 public keys separated by commas, as UPDATE_SIGNING_KEYS "
                   "takes them";
        }
    }
    if (const std::optional<std::string> program = options.Value("program")) {
        check.profile = FindProfile(*program);
        if (check.profile < 0) {
            return "unknown program \"" + *program + "\"; the programs are: " + ProfileNames();
        }
    }
    if (const std::optional<std::string> major = options.Value("major")) {
        TProgramProfile profile;
        GetProfile(check.profile, profile);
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

int Check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const TOptions options(args, {"server", "ca", "keys", "program", "major"}, {});
    TCheckOptions check;
    std::string problem = options.Error();
    if (problem.empty()) {
        problem = ReadOptions(options, check);
    }
    if (!problem.empty()) {
        err << "aktualizace-publish check: " << problem << " (see aktualizace-publish --help)\n";
        return 2;
    }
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
            const TProgramState state =
                CheckProgram(check, index, major, check.major.has_value(), out);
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
