#include "release.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "document/windows_1250.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "files/paths.h"
#include "input_file.h"
#include "keys.h"
#include "listed_names.h"
#include "options.h"
#include "patches.h"
#include "pe/file_version.h"
#include "pe/pe_image.h"
#include "platform/interrupt.h"
#include "previous.h"
#include "progress.h"
#include "publish.h"
#include "transfer/http_request.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"
#include "update/update_info.h"

namespace fs = std::filesystem;

namespace {

struct TListedFile {
    std::string name;    // as `soubory` lists it
    std::string source;  // the maker's file
};

// One document the tree gets: its name in the program's folder and its description.
struct TDocumentPlan {
    std::string code;  // the language code its address carries, or ""
    std::string scriptName;
    std::string popis;
};

// Everything release writes, decided and checked before the first byte is written.
struct TReleasePlan {
    TProgramProfile profile;
    int major = 0;
    std::string buildPath;
    std::string verze;
    std::vector<TListedFile> files;
    std::vector<TEarlierFile> earlier;  // --previous: what the patches start from
    std::vector<TDocumentPlan> documents;
    int dulezitost = 0;
    std::optional<TSecretKey> key;
    std::string keySource;         // where the key came from, for the report
    std::optional<int> validDays;  // --platnost: the signed documents hold this many days
    std::string tree;
    std::string folder;  // TREE/data/<server folder>
    bool dryRun = false;
    std::vector<std::string> notes;  // what the maker should know, printed at the end
};

// The plain dotted form of a version text such as " 5. 3.13. 0": "5.3.13.0". The updater
// compares NormalizeVersion of both sides, and the plain form normalises to the same text.
std::string PlainVersion(const std::string& versionText) {
    std::string plain;
    for (const std::string& part : SplitDelimitedList(versionText, '.')) {
        // Appended piece by piece: GCC 12 sees a false overlap in "." + a temporary (-Wrestrict).
        if (!plain.empty()) {
            plain += '.';
        }
        plain += std::to_string(ReadInteger(part));
    }
    return plain;
}

// The name of the document in the program's folder: the path of its address after the folder.
std::string ScriptNameOf(const TProgramProfile& profile, int major, const std::string& code) {
    const std::string base = BaseUrlAt("", profile, major) + "/";
    return InfoUrlAt("", profile, major, code).substr(base.size());
}

std::string EncodingName(const TProgramProfile& profile) {
    return profile.ansiXml ? "windows-1250" : "UTF-8";
}

// Characters XML 1.0 allows in text: tab, line feed, CR and everything from the blank up,
// but no surrogates and neither U+FFFE nor U+FFFF.
bool IsXmlCharacter(char32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Empty when the document's encoding can carry `text`; else the refusal.
std::string TextFault(const std::string& what, const std::string& text,
                      const TProgramProfile& profile) {
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<TUtf8Character> character = ReadUtf8Character(text, at);
        if (!character) {
            return what + " is not valid UTF-8 text";
        }
        if (!IsXmlCharacter(character->code)) {
            return what + " holds a control character that an XML document cannot carry";
        }
        at += character->length;
    }
    std::string missing;
    if (profile.ansiXml && !EncodeWindows1250(text, &missing)) {
        return what + " holds \"" + missing + "\", which windows-1250 (the encoding of " +
               profile.nazev + "'s update documents) cannot hold";
    }
    return {};
}

std::string DocumentText(const TReleasePlan& plan, const TNovaverze& fields) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"" + EncodingName(plan.profile) + "\"?>\n<aktualizace>\n";
    xml += ChildElementXml(VersionNodeName(plan.profile), fields.verze);
    xml += ChildElementXml("popis", fields.popis);
    xml += ChildElementXml("soubory", fields.soubory);
    xml += ChildElementXml("dulezitost", std::to_string(fields.dulezitost));
    // Every tree lists its files' sizes and hashes: builds without keys check them too.
    if (!fields.otisky.empty()) {
        xml += ChildElementXml("otisky", fields.otisky);
    }
    if (!fields.podpis.empty()) {
        if (!fields.platnost.empty()) {
            xml += ChildElementXml("platnost", fields.platnost);
        }
        xml += ChildElementXml("podpis", fields.podpis);
    }
    if (!fields.zaplaty.empty()) {
        xml += ChildElementXml("zaplaty", fields.zaplaty);
        if (!fields.podpiszaplat.empty()) {
            xml += ChildElementXml("podpiszaplat", fields.podpiszaplat);
        }
    }
    return xml + "</aktualizace>\n";
}

// The names the updater would refuse, fetch twice into one file or write over the document.
std::string NameFault(const TListedFile& file, const TReleasePlan& plan,
                      const std::vector<std::string>& listed,
                      std::map<std::string, std::string>& keys) {
    const std::string& name = file.name;
    if (name.empty()) {
        return "--file " + name + "=" + file.source + ": the name is empty";
    }
    if (!IsSafeRelativeName(name)) {
        return "--file " + name +
               ": the updater refuses this name (it must stay inside the "
               "program folder: no \"..\", no leading separator, no \":\", no device name, no "
               "control character, no side-file name such as ~akt12345678.tmp)";
    }
    const std::string key = LocalNameKey(name);
    if (key == LocalNameKey(plan.profile.tmpExe)) {
        return "--file " + name + ": it is the new build's own name (" + plan.profile.tmpExe +
               "); give the build with --build";
    }
    if (std::string slip = FolderBreakingName(plan.profile, name, listed); !slip.empty()) {
        return "--file " + name + ": " + slip;
    }
    for (const TDocumentPlan& document : plan.documents) {
        if (key == LocalNameKey(document.scriptName)) {
            return "--file " + name + ": this is the update document's own name";
        }
    }
    if (const auto [at, added] = keys.emplace(key, name); !added) {
        return "--file " + name + ": the same file as " + at->second +
               " in the program folder (names differ only in letter case or separators)";
    }
    return {};
}

// A listed name whose folder another listed name takes as a file.
std::string FolderClash(const std::map<std::string, std::string>& keys) {
    for (const auto& [key, name] : keys) {
        for (std::size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            if (const auto file = keys.find(key.substr(0, slash)); file != keys.end()) {
                return "--file " + name + ": its folder is the listed file " + file->second;
            }
        }
    }
    return {};
}

// A description given as text or as a file (UTF-8; a byte order mark and one final line end
// are an editor's, not the maker's).
std::string ReadDescription(const TOptions& options, const std::string& name,
                            std::optional<std::string>& text) {
    const std::optional<std::string> given = options.Value(name);
    const std::optional<std::string> file = options.Value(name + "-file");
    if (given && file) {
        return "give --" + name + " or --" + name + "-file, not both";
    }
    if (given) {
        text = *given;
    } else if (file) {
        const TResultOf<std::string> read = ReadInputText(*file, TDocumentLimits{}.maxBytes);
        if (!read) {
            return "--" + name + "-file " + *file + ": " + read.Failure().Reason();
        }
        std::string bytes = *read;
        if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
            bytes.erase(0, 3);
        }
        if (!bytes.empty() && bytes.back() == '\n') {
            bytes.pop_back();
            if (!bytes.empty() && bytes.back() == '\r') {
                bytes.pop_back();
            }
        }
        text = std::move(bytes);
    }
    return {};
}

// The first component of a dotted version text, as the updater takes a program's major.
int MajorOf(const std::string& verze) {
    const std::vector<std::string> parts = SplitDelimitedList(verze, '.');
    return parts.empty() ? 0 : ReadInteger(parts.front());
}

std::string ReadMajor(const TOptions& options, TReleasePlan& plan) {
    const TProgramProfile& profile = plan.profile;
    const std::optional<std::string> major = options.Value("major");
    if (!profile.majorMode) {
        return major ? profile.nazev + " has no major versions: leave out --major" : "";
    }
    if (!major) {
        return profile.nazev + " needs --major, one of its major versions " +
               profile.povoleniMajory;
    }
    const std::optional<int> number = ReadDecimal(*major);
    if (!number || !IsMajorAllowed(profile, *number)) {
        return profile.nazev + " has no major version " + *major + "; its major versions are " +
               profile.povoleniMajory;
    }
    plan.major = *number;
    return {};
}

std::string ReadBuild(const TOptions& options, TReleasePlan& plan) {
    const TProgramProfile& profile = plan.profile;
    const std::optional<std::string> build = options.Value("build");
    if (!build) {
        return "--build EXE is missing (the new build, published as " + profile.tmpExe + ")";
    }
    plan.buildPath = *build;
    if (std::string fault = InputFileFault(*build); !fault.empty()) {
        return "--build " + *build + ": " + fault;
    }
    if (!IsWindowsExecutable(*build)) {
        return "--build " + *build +
               ": not a complete Windows executable (the updater refuses "
               "it after the download)";
    }
    const std::string versionText = GetFileVersionText(*build);
    if (versionText.empty()) {
        return "--build " + *build +
               ": the executable has no version resource, so the "
               "updater could never tell it is installed";
    }
    plan.verze = PlainVersion(versionText);
    if (NormalizeVersion(plan.verze) != NormalizeVersion(versionText)) {
        return "--build " + *build + ": its version " + versionText +
               " has no dotted form that the updater reads back as the same version";
    }
    if (profile.majorMode && MajorOf(plan.verze) != plan.major) {
        return "--build " + *build + ": its version " + plan.verze + " is of major version " +
               std::to_string(MajorOf(plan.verze)) + ", not --major " + std::to_string(plan.major) +
               " (users of " + profile.nazev + " " + std::to_string(plan.major) +
               " would be given another major version)";
    }
    return {};
}

std::string ReadFiles(const TOptions& options, TReleasePlan& plan) {
    std::vector<TListedFile> files;
    for (const std::string& item : options.Values("file")) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            return "--file " + item + ": give NAME=PATH";
        }
        files.push_back({item.substr(0, equals), item.substr(equals + 1)});
    }
    std::vector<std::string> listed;
    for (const TListedFile& file : files) {
        listed.push_back(file.name);
    }
    std::map<std::string, std::string> keys;
    for (TListedFile& file : files) {
        if (std::string fault = NameFault(file, plan, listed, keys); !fault.empty()) {
            return fault;
        }
        if (std::string fault = InputFileFault(file.source); !fault.empty()) {
            return "--file " + file.name + "=" + file.source + ": " + fault;
        }
        plan.files.push_back(std::move(file));
    }
    return FolderClash(keys);
}

// The key from --key (a file, or "-" for standard input) or from the setting that names one.
std::string ReadKey(const TOptions& options, const TPublishIo& io, TReleasePlan& plan) {
    std::optional<std::string> keyPath = options.Value("key");
    std::string option = "--key";
    // Set but empty is a slip in a script, not a wish for an unsigned release.
    if (!keyPath && io.keyFileSetting && io.keyFileSetting->empty()) {
        return "AKTUALIZACE_PUBLISH_KEY_FILE is set but empty: name the secret key file in it, "
               "or unset it for a release without a signature";
    }
    if (!keyPath && io.keyFileSetting) {
        keyPath = io.keyFileSetting;
        option = "AKTUALIZACE_PUBLISH_KEY_FILE";
    }
    if (!keyPath) {
        return {};
    }
    std::string error;
    if (*keyPath == "-" && option == "--key") {
        if (io.in == nullptr) {
            return "--key -: there is no standard input to read the key from";
        }
        std::string text;
        char piece[512];
        while (text.size() <= kLargestKeyFile && io.in->read(piece, sizeof piece).gcount() > 0) {
            text.append(piece, static_cast<std::size_t>(io.in->gcount()));
        }
        plan.key = ReadSecretKeyText(text, "standard input", error);
        plan.keySource = "standard input";
    } else {
        plan.key = ReadSecretKeyFile(*keyPath, error);
        plan.keySource = option == "--key" ? *keyPath : option + " (" + *keyPath + ")";
    }
    return plan.key ? "" : option + ": " + error;
}

// The English document's description when none is given: the one it has in the tree, so that
// a release never silently puts the Czech text there in its place.
std::string KeptEnglishDescription(TReleasePlan& plan, const TDocumentPlan& document,
                                   const std::string& czech, std::string& popis) {
    const std::string path = PathIn(plan.folder, document.scriptName);
    if (!FileExists(path)) {
        popis = czech;
        plan.notes.push_back("the English document " + document.scriptName +
                             " carries the Czech description (no --popis-en)");
        return {};
    }
    const TResultOf<std::string> bytes = ReadInputText(path, TDocumentLimits{}.maxBytes);
    TNovaverze before;
    if (bytes) {
        ReadUpdateDocument(*bytes, VersionNodeName(plan.profile), before, TSignedFields::Read);
    }
    if (!bytes || !before.stav.empty()) {
        return "the English document in the tree (" + path + ") does not read (" +
               (bytes ? before.stav : bytes.Failure().Reason()) +
               "), so its description cannot be kept: give --popis-en or --popis-en-file";
    }
    popis = before.popis;
    plan.notes.push_back("the English document " + document.scriptName +
                         " keeps the description of its release " + before.verze +
                         ", which may be stale now: \"" + before.popis +
                         "\" (give --popis-en to replace it)");
    return {};
}

// A hundred years: anything longer is a slip for "never", which leaving out --platnost says.
constexpr int kMaxValidDays = 36500;

// --platnost, read once the key is known: only a signed document can expire.
std::string ReadValidity(const TOptions& options, TReleasePlan& plan) {
    const std::optional<std::string> days = options.Value("platnost");
    if (!days) {
        return {};
    }
    plan.validDays = ReadDecimal(*days);
    if (!plan.validDays || *plan.validDays < 1 || *plan.validDays > kMaxValidDays) {
        return "--platnost needs a number of days from 1 to " + std::to_string(kMaxValidDays);
    }
    if (!plan.key) {
        return "--platnost needs --key: only a signed document can expire";
    }
    return {};
}

// The numbers of a plain dotted version, for ordering two of them.
std::vector<int> VersionNumbers(const std::string& plain) {
    std::vector<int> numbers;
    for (const std::string& part : SplitDelimitedList(plain, '.')) {
        numbers.push_back(ReadInteger(part));
    }
    return numbers;
}

// The version the program's document in the tree offers now, or "".
std::string PublishedVersion(const TReleasePlan& plan) {
    const TResultOf<std::string> bytes = ReadInputText(
        PathIn(plan.folder, plan.documents.front().scriptName), TDocumentLimits{}.maxBytes);
    TNovaverze published;
    if (bytes) {
        ReadUpdateDocument(*bytes, VersionNodeName(plan.profile), published, TSignedFields::Read);
    }
    return bytes && published.stav.empty() ? PlainVersion(published.verze) : "";
}

// The program whose build a file's name is, when it is another program's.
std::optional<std::string> OtherProgramNamed(const TProgramProfile& profile,
                                             const std::string& path) {
    const std::string name = NameOfPath(path);
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile other;
        GetProfile(index, other);
        if (EqualsIgnoringAsciiCase(name, other.exe) ||
            EqualsIgnoringAsciiCase(name, other.tmpExe)) {
            if (EqualsIgnoringAsciiCase(name, profile.exe) ||
                EqualsIgnoringAsciiCase(name, profile.tmpExe)) {
                return std::nullopt;
            }
            return other.nazev;
        }
    }
    return std::nullopt;
}

// Refuses an earlier build no user of this release can have: another program's (by its name),
// one without a version, of another major, or newer than the release unless the tree offers it
// now (a release going back patches from that one). One of the release's own version but other
// bytes is left out with a note: its users are not offered the update.
std::string EarlierBuildFault(TReleasePlan& plan, const std::string& published) {
    std::vector<TEarlierFile> kept;
    for (TEarlierFile& file : plan.earlier) {
        if (file.name != plan.profile.tmpExe) {
            kept.push_back(std::move(file));
            continue;
        }
        const std::string where = "--previous " + file.path;
        if (const std::optional<std::string> other = OtherProgramNamed(plan.profile, file.path)) {
            return where + ": named as " + *other + "'s build, not " + plan.profile.nazev + "'s";
        }
        const std::string versionText = GetFileVersionText(file.path);
        if (versionText.empty()) {
            return where + ": the executable has no version resource, so no installed " +
                   plan.profile.nazev + " is that build";
        }
        const std::string version = PlainVersion(versionText);
        if (plan.profile.majorMode && MajorOf(version) != plan.major) {
            return where + ": its version " + version + " is of major version " +
                   std::to_string(MajorOf(version)) + ", and users of " + plan.profile.nazev + " " +
                   std::to_string(plan.major) + " never have it";
        }
        if (version == plan.verze) {
            // The very same file is noted where the patches are made.
            const TResultOf<std::string> hash = Sha256OfInputFile(file.path);
            const TResultOf<std::string> build = Sha256OfInputFile(plan.buildPath);
            if (hash && build && *hash != *build) {
                plan.notes.push_back("no patch of " + plan.profile.tmpExe + " from " + file.path +
                                     ": it has the release's version " + version +
                                     ", so its users are not offered the update");
            } else {
                kept.push_back(std::move(file));
            }
            continue;
        }
        if (VersionNumbers(version) > VersionNumbers(plan.verze) && version != published) {
            return where + ": its version " + version + " is newer than the release's " +
                   plan.verze +
                   " (a release going back patches only from the version the tree "
                   "offers now" +
                   (published.empty() ? "" : ", " + published) + ")";
        }
        kept.push_back(std::move(file));
    }
    plan.earlier = std::move(kept);
    return {};
}

// Reads and checks every input; the first refusal, or the plan.
// The program, its major, the tree and the program's folder in it.
std::string ReadProgramAndTree(const TOptions& options, TReleasePlan& plan) {
    const std::optional<std::string> program = options.Value("program");
    if (!program) {
        return "--program is missing; the programs are: " + ProfileNames();
    }
    const int index = FindProfile(*program);
    if (index < 0) {
        return "unknown program \"" + *program + "\"; the programs are: " + ProfileNames();
    }
    GetProfile(index, plan.profile);
    plan.dryRun = options.Has("dry-run");
    if (std::string fault = ReadMajor(options, plan); !fault.empty()) {
        return fault;
    }
    const std::optional<std::string> out = options.Value("out");
    if (!out || out->empty()) {
        return "--out TREE is missing";
    }
    plan.tree = *out;
    plan.folder = Utf8FromPath(PathFromUtf8(*out) / "data" /
                               PathFromUtf8(ServerFolder(plan.profile, plan.major)));
    return {};
}

// The descriptions and the importance; one document a language, each with the Czech
// description until the English one is known.
std::string ReadDocuments(const TOptions& options, TReleasePlan& plan,
                          std::optional<std::string>& popisEn) {
    std::optional<std::string> popis;
    if (std::string fault = ReadDescription(options, "popis", popis); !fault.empty()) {
        return fault;
    }
    if (!popis) {
        return "--popis (or --popis-file) is missing";
    }
    if (std::string fault = ReadDescription(options, "popis-en", popisEn); !fault.empty()) {
        return fault;
    }
    const std::vector<std::string> codes = LanguageCodesOf(plan.profile);
    if (popisEn && codes.size() < 2) {
        return plan.profile.nazev +
               " has one update document for every language: leave out "
               "--popis-en";
    }
    const std::optional<std::string> dulezitost = options.Value("dulezitost");
    const std::optional<int> importance = dulezitost ? ReadDecimal(*dulezitost) : std::nullopt;
    if (!importance) {
        return "--dulezitost needs a number (1 high, 2 medium, any other low)";
    }
    plan.dulezitost = *importance;
    for (const std::string& code : codes) {
        plan.documents.push_back({code, ScriptNameOf(plan.profile, plan.major, code), *popis});
    }
    return {};
}

// The earlier builds and files patches are made from, each fit for this release.
std::string ReadEarlierFiles(const TOptions& options, TReleasePlan& plan) {
    std::vector<std::string> listed;
    for (const TListedFile& file : plan.files) {
        listed.push_back(file.name);
    }
    if (std::string fault = FindEarlierFiles(options.Values("previous"), plan.profile, plan.major,
                                             listed, plan.earlier);
        !fault.empty()) {
        return fault;
    }
    return EarlierBuildFault(plan, PublishedVersion(plan));
}

// The English document's description: the one given, else the one the tree's document has.
std::string ChooseEnglishDescription(const std::optional<std::string>& popisEn,
                                     TReleasePlan& plan) {
    const bool ownEnglish = LanguageCodesOf(plan.profile).size() > 1;
    // Every document holds the Czech description so far.
    const std::string czech = plan.documents.empty() ? std::string() : plan.documents[0].popis;
    for (TDocumentPlan& document : plan.documents) {
        if (document.code != "en" || !ownEnglish) {
            continue;
        }
        if (popisEn) {
            document.popis = *popisEn;
        } else if (std::string fault =
                       KeptEnglishDescription(plan, document, czech, document.popis);
                   !fault.empty()) {
            return fault;
        }
    }
    return {};
}

// Every text a document carries can be written in its encoding.
std::string WritableTextsFault(const std::optional<std::string>& popisEn,
                               const TReleasePlan& plan) {
    const bool ownEnglish = LanguageCodesOf(plan.profile).size() > 1;
    for (const TDocumentPlan& document : plan.documents) {
        const std::string what = document.code == "en" && ownEnglish
                                     ? (popisEn ? "--popis-en" : "the kept English description")
                                     : "--popis";
        if (std::string fault = TextFault(what, document.popis, plan.profile); !fault.empty()) {
            return fault;
        }
    }
    for (const TListedFile& file : plan.files) {
        if (std::string fault = TextFault("--file " + file.name, file.name, plan.profile);
            !fault.empty()) {
            return fault;
        }
    }
    return {};
}

std::string MakePlan(const TOptions& options, const TPublishIo& io, TReleasePlan& plan) {
    std::optional<std::string> popisEn;
    for (const auto& step : std::initializer_list<std::function<std::string()>>{
             [&] { return ReadProgramAndTree(options, plan); },
             [&] { return ReadDocuments(options, plan, popisEn); },
             [&] { return ReadBuild(options, plan); },
             [&] { return ReadFiles(options, plan); },
             [&] { return ReadEarlierFiles(options, plan); },
             [&] { return ChooseEnglishDescription(popisEn, plan); },
             [&] { return WritableTextsFault(popisEn, plan); },
             [&] { return ReadKey(options, io, plan); },
             [&] { return ReadValidity(options, plan); },
         }) {
        if (std::string fault = step(); !fault.empty()) {
            return fault;
        }
    }
    return {};
}

// The folders a release makes, in the order made, so that a failed or stopped release takes
// away every one it made and no other.
class TMadeFolders {
  public:
    TStepResult Ensure(const std::string& folder) {
        std::vector<fs::path> missing;
        std::error_code error;
        fs::path start = PathFromUtf8(folder).lexically_normal();
        if (!start.has_filename()) {
            start = start.parent_path();  // "a/b/" names the folder "a/b"
        }
        for (fs::path path = start; !path.empty() && !fs::exists(path, error);
             path = path.parent_path()) {
            missing.push_back(path);
            if (path == path.parent_path()) {
                break;
            }
        }
        for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
            if (!fs::create_directory(*at, error) || error) {
                return TStepResult::Failed(
                    "mkdir", Utf8FromPath(*at) + ": " + (error ? error.message() : "not made"));
            }
            made_.push_back(*at);
        }
        return {};
    }

    // Removes them again, the deepest first; what cannot go is named on `err`.
    void RemoveAll(std::ostream& err) {
        for (auto at = made_.rbegin(); at != made_.rend(); ++at) {
            std::error_code error;
            if (!fs::remove(*at, error) || error) {
                err << "aktualizace-publish release: the folder " << Utf8FromPath(*at)
                    << " it made cannot be removed: "
                    << (error ? error.message() : "it is gone already") << "\n";
            }
        }
        made_.clear();
    }

  private:
    std::vector<fs::path> made_;
};

// A file of the tree in its side file, with the size and SHA-256 of what was written. In a dry
// run nothing is created and only the size and hash are taken.
struct TStagedOutput {
    std::string name;  // in the program's folder, as listed
    std::string path;
    std::unique_ptr<TOutputFile> file = std::make_unique<TOutputFile>();
    std::string hash;
    std::uint64_t size = 0;
};

TStepResult StageCopy(const std::string& source, TStagedOutput& staged, bool dryRun,
                      std::ostream* progress) {
    if (!dryRun) {
        if (TStepResult created = staged.file->Create(staged.path); !created) {
            return created;
        }
    }
    const TResultOf<std::uint64_t> size = InputFileSize(source);
    TProgressLine line(progress, staged.name, size ? static_cast<std::int64_t>(*size) : -1);
    TSha256 hash;
    staged.size = 0;
    TStepResult read = ReadInPieces(source, [&](const char* data, std::size_t length) {
        if (TInterruptWatch::Requested()) {
            return TStepResult::Failed("stopped", "interrupted");
        }
        hash.Add(data, length);
        staged.size += length;
        line.Update(static_cast<std::int64_t>(staged.size));
        return dryRun ? TStepResult() : staged.file->Write(data, length);
    });
    if (!read) {
        return read.Step() == "stopped"
                   ? read
                   : TStepResult::Failed(read.Step(), source + ": " + read.Reason());
    }
    staged.hash = hash.FinishHex();
    return dryRun ? TStepResult() : staged.file->Finish();
}

TStepResult StageText(const std::string& text, TStagedOutput& staged, bool dryRun) {
    staged.size = text.size();
    if (dryRun) {
        return {};
    }
    TStepResult result = staged.file->Create(staged.path);
    if (result) {
        result = staged.file->Write(text.data(), text.size());
    }
    return result ? staged.file->Finish() : result;
}

// The patches from the earlier files to the release's files (`hashes`, the build's first), each
// in its side file in `outputs` as it is made.
TResultOf<TPatchRun> StagePatches(const TReleasePlan& plan, const std::vector<THashEntry>& hashes,
                                  std::ostream* progress, std::vector<TStagedOutput>& outputs) {
    std::vector<TPatchTarget> targets;
    for (const THashEntry& entry : hashes) {
        const auto listed =
            std::find_if(plan.files.begin(), plan.files.end(),
                         [&](const TListedFile& file) { return file.name == entry.name; });
        targets.push_back(
            {entry.name, listed == plan.files.end() ? plan.buildPath : listed->source, entry.file});
    }
    const auto keep = [&](const TMadePatch& made, const std::string& bytes) {
        TStagedOutput output;
        output.name = PatchFileName(made.entry.name, made.entry.fromHash);
        output.path = PathIn(plan.folder, output.name);
        if (plan.dryRun) {
            TSha256 hash;
            hash.Add(bytes.data(), bytes.size());
            output.hash = hash.FinishHex();
        }
        TStepResult written = StageText(bytes, output, plan.dryRun);
        if (written) {
            outputs.push_back(std::move(output));
        }
        return written;
    };
    return MakePatches(targets, plan.earlier, keep, progress);
}

// The side files an interrupted or killed release left in the folders this one writes to; a
// release still writing its own keeps them.
void RemoveOwnLeftovers(const TReleasePlan& plan) {
    std::set<std::string> folders = {plan.folder};
    for (const TListedFile& file : plan.files) {
        folders.insert(FolderOfPath(PathIn(plan.folder, file.name)));
    }
    for (const std::string& path : folders) {
        TFolder folder;
        if (folder.Open(path)) {
            folder.RemoveLeftovers();
        }
    }
}

// A file of the program's folder in the tree as the server offers it: "data/dulmaron5/x.dll".
std::string ServerPathOf(const TReleasePlan& plan, const std::string& name) {
    std::string path = "data/" + ServerFolder(plan.profile, plan.major) + "/";
    for (const char c : name) {
        path += IsListedNameSeparator(c) ? '/' : c;
    }
    return path;
}

// The files in the program's folder of the tree that this release no longer lists.
std::vector<std::string> NoLongerListed(const TReleasePlan& plan,
                                        const std::vector<TMadePatch>& patches) {
    std::set<std::string> current = {LocalNameKey(plan.profile.tmpExe)};
    for (const TMadePatch& patch : patches) {
        current.insert(LocalNameKey(PatchFileName(patch.entry.name, patch.entry.fromHash)));
    }
    for (const TListedFile& file : plan.files) {
        current.insert(LocalNameKey(file.name));
    }
    for (const std::string& code : LanguageCodesOf(plan.profile)) {
        current.insert(LocalNameKey(ScriptNameOf(plan.profile, plan.major, code)));
    }
    std::vector<std::string> stale;
    std::error_code error;
    const fs::path root = PathFromUtf8(plan.folder);
    for (fs::recursive_directory_iterator at(root, error), end; !error && at != end;
         at.increment(error)) {
        // The path itself, not its narrow form: on Windows that is the ANSI code page's, which
        // has no Czech letters, so every such file would seem unlisted.
        const std::string name = Utf8FromPath(at->path().lexically_relative(root));
        if (at->is_regular_file(error) && current.count(LocalNameKey(name)) == 0 &&
            !IsSideFileName(NameOfPath(name))) {
            stale.push_back(name);
        }
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

// "2.4 %": a patch's size against its file's, to a tenth of a per cent.
std::string PercentOf(std::uint64_t part, std::uint64_t whole) {
    const std::uint64_t tenths = whole == 0 ? 0 : (part * 1000 + whole / 2) / whole;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

std::string DocumentPathOf(const TReleasePlan& plan, const TDocumentPlan& document) {
    return SignedDocumentPath(plan.profile, plan.major, document.code);
}

// The document as the updater reads it must give back exactly what was meant, signature
// included; anything else is a fault of this tool, caught before the tree changes.
std::string ReadBackFault(const TReleasePlan& plan, const TDocumentPlan& document,
                          const std::string& bytes, const TNovaverze& meant) {
    if (const std::size_t limit = TDocumentLimits{}.maxBytes; bytes.size() > limit) {
        return "the update document would be " + std::to_string(bytes.size()) +
               " bytes, and the updater reads at most " + std::to_string(limit) +
               " (list fewer files, or shorter names and descriptions)";
    }
    TNovaverze read;
    ReadUpdateDocument(bytes, VersionNodeName(plan.profile), read, TSignedFields::Read);
    if (!read.stav.empty()) {
        return "the written document does not read back: " + read.stav;
    }
    if (read.verze != meant.verze || read.popis != meant.popis || read.soubory != meant.soubory ||
        read.dulezitost != meant.dulezitost || read.otisky != meant.otisky ||
        read.podpis != meant.podpis || read.platnost != meant.platnost ||
        read.zaplaty != meant.zaplaty || read.podpiszaplat != meant.podpiszaplat) {
        return "the written document reads back otherwise than it was meant";
    }
    if (plan.key) {
        TSigningKeys keys;
        keys.keys.push_back(PublicKeyOf(*plan.key));
        const TStepResult checked = CheckUpdateSignature(keys, DocumentPathOf(plan, document),
                                                         plan.profile.tmpExe, read, UtcNow());
        if (!checked) {
            return "the written signature does not verify: " + checked.Reason();
        }
        const std::optional<std::string> patchSignature = DecodeBase64(read.podpiszaplat);
        if (!read.zaplaty.empty() &&
            (!patchSignature || !VerifyDetached(keys.keys,
                                                SignedPatchListText(DocumentPathOf(plan, document),
                                                                    read.otisky, read.zaplaty),
                                                *patchSignature))) {
            return "the written signature of the patches does not verify";
        }
    }
    return {};
}

// The tool's build is most often the updater's own: a key it does not trust is one the
// updaters do not either, most likely the wrong file.
void WarnOfUntrustedKey(const TSecretKey& key, std::ostream& out) {
    const std::vector<TPublicKey>& trusted = THttpLibrary::SigningKeys().keys;
    if (!trusted.empty() &&
        std::find(trusted.begin(), trusted.end(), PublicKeyOf(key)) == trusted.end()) {
        out << "warning: this build's signing keys (UPDATE_SIGNING_KEYS) do not include the key "
            << PublicKeyText(PublicKeyOf(key))
            << ": an updater built with the same keys refuses this release\n";
    }
}

}  // namespace

namespace {

// One release, step by step. Every file goes to its side file first, then the patches and the
// documents; the renames come only when all of them are on disk, the documents last, so a
// server never offers a document whose files are not there. A folder is made only right before
// the first file that goes into it. A failing step leaves nothing the run made.
class TReleaseRun {
  public:
    TReleaseRun(TReleasePlan& plan, TPublishIo& io) : plan_(plan), io_(io) {}

    int Run() {
        if (!plan_.dryRun) {
            RemoveOwnLeftovers(plan_);
        }
        TStepResult staged = StageListedFiles();
        if (staged) {
            staged = StagePatchFiles();
        }
        if (staged) {
            staged = StageDocuments();
        }
        if (staged && TInterruptWatch::Requested()) {
            staged = TStepResult::Failed("release", "stopped");
        }
        if (!staged) {
            return Undo(staged.Reason());
        }
        if (plan_.dryRun) {
            ShowDryRun();
        } else if (!CommitAll()) {
            return 1;
        }
        ReportNotes();
        ReportSigning();
        ReportUploadOrder();
        return 0;
    }

  private:
    // A failure whose reason is what the maker reads.
    static TStepResult Fault(std::string what) {
        return TStepResult::Failed("release", std::move(what));
    }

    // Every side file goes, then the folders made for them.
    int Undo(const std::string& what) {
        patchOutputs_.clear();
        staged_.clear();
        made_.RemoveAll(io_.err);
        if (TInterruptWatch::Requested()) {
            io_.err << "aktualizace-publish release: stopped; its side files and the folders it "
                       "made are removed, no file of the tree was replaced.\n";
            return TInterruptWatch::ExitStatus();
        }
        io_.err << "aktualizace-publish release: " << what << "\nNothing was written.\n";
        return 1;
    }

    TStepResult Stage(const std::string& name, const std::string& source) {
        TStagedOutput output;
        output.name = name;
        output.path = PathIn(plan_.folder, name);
        TStepResult result = plan_.dryRun ? TStepResult() : made_.Ensure(FolderOfPath(output.path));
        if (result) {
            result = StageCopy(source, output, plan_.dryRun, io_.progress);
        }
        if (result) {
            hashes_.push_back({name, TSignedFile{output.size, output.hash}});
            staged_.push_back(std::move(output));
        }
        return result;
    }

    // The listed files, then the new build, whose entry leads the hash list as it always has.
    TStepResult StageListedFiles() {
        for (const TListedFile& file : plan_.files) {
            if (TStepResult copied = Stage(file.name, file.source); !copied) {
                return Fault("the file " + file.name + ": " + copied.Text());
            }
            names_.push_back(file.name);
        }
        if (TStepResult copied = Stage(plan_.profile.tmpExe, plan_.buildPath); !copied) {
            return Fault("the new build " + plan_.buildPath + ": " + copied.Text());
        }
        std::rotate(hashes_.rbegin(), hashes_.rbegin() + 1, hashes_.rend());
        return {};
    }

    TStepResult StagePatchFiles() {
        TResultOf<TPatchRun> run = StagePatches(plan_, hashes_, io_.progress, patchOutputs_);
        if (!run) {
            return Fault(run.Failure().Step() == "stopped" ? "stopped" : run.Failure().Text());
        }
        patchRun_ = std::move(run).Value();
        for (const TMadePatch& made : patchRun_.patches) {
            patchEntries_.push_back(made.entry);
            const std::string name = PatchFileName(made.entry.name, made.entry.fromHash);
            for (TStagedOutput& output : patchOutputs_) {
                if (output.name == name) {
                    staged_.push_back(std::move(output));
                }
            }
        }
        return {};
    }

    // One document a language, each signed for its own address and description.
    TStepResult StageDocuments() {
        fields_.verze = plan_.verze;
        fields_.soubory = ListedNamesText(names_);
        fields_.dulezitost = plan_.dulezitost;
        fields_.otisky = HashListText(hashes_);
        if (plan_.key && plan_.validDays) {
            fields_.platnost = UtcTimeText(UtcNow() + std::int64_t{*plan_.validDays} * 86400);
        }
        fields_.zaplaty = patchEntries_.empty() ? "" : PatchListText(patchEntries_);
        for (const TDocumentPlan& document : plan_.documents) {
            if (TStepResult staged = StageDocument(document); !staged) {
                return staged;
            }
        }
        return {};
    }

    TStepResult StageDocument(const TDocumentPlan& document) {
        fields_.popis = document.popis;
        if (plan_.key) {
            const std::string path = DocumentPathOf(plan_, document);
            fields_.podpis =
                EncodeBase64(SignDetached(*plan_.key, SignedUpdateText(path, fields_)));
            if (!fields_.zaplaty.empty()) {
                fields_.podpiszaplat = EncodeBase64(SignDetached(
                    *plan_.key, SignedPatchListText(path, fields_.otisky, fields_.zaplaty)));
            }
        }
        const std::string utf8 = DocumentText(plan_, fields_);
        const std::string text = plan_.profile.ansiXml ? *EncodeWindows1250(utf8) : utf8;
        if (std::string fault = ReadBackFault(plan_, document, text, fields_); !fault.empty()) {
            return Fault(fault);
        }
        TStagedOutput output;
        output.name = document.scriptName;
        output.path = PathIn(plan_.folder, document.scriptName);
        if (TStepResult written = StageText(text, output, plan_.dryRun); !written) {
            return Fault("the document " + output.path + ": " + written.Text());
        }
        documentTexts_.push_back(utf8);
        staged_.push_back(std::move(output));
        return {};
    }

    std::string Title() const {
        return plan_.profile.nazev +
               (plan_.profile.majorMode ? " " + std::to_string(plan_.major) : "") + " " +
               plan_.verze;
    }

    void ShowDryRun() const {
        std::ostream& out = io_.out;
        out << "Dry run: nothing was written. " << Title() << " would be published in "
            << plan_.folder << ":\n";
        for (const TStagedOutput& output : staged_) {
            out << "  " << ServerPathOf(plan_, output.name) << "  " << output.size << " bytes"
                << (output.hash.empty() ? "" : ", SHA-256 " + output.hash) << "\n";
        }
        for (std::size_t at = 0; at < plan_.documents.size(); ++at) {
            out << "\n"
                << ServerPathOf(plan_, plan_.documents[at].scriptName) << " ("
                << EncodingName(plan_.profile) << "):\n"
                << documentTexts_[at];
        }
    }

    // In the order staged: a rename that fails names what is in place already.
    bool CommitAll() {
        for (TStagedOutput& output : staged_) {
            if (TStepResult committed = output.file->Commit(); !committed) {
                io_.err << "aktualizace-publish release: " << output.path
                        << " cannot be renamed into place: " << committed.Text()
                        << "\nThe files before it in this list are in place:\n";
                for (const TStagedOutput& done : staged_) {
                    if (&done == &output) {
                        break;
                    }
                    io_.err << "  " << done.path << "\n";
                }
                return false;
            }
        }
        io_.out << Title() << " published in " << plan_.folder << ":\n";
        for (const TStagedOutput& output : staged_) {
            io_.out << "  " << output.path << "\n";
        }
        return true;
    }

    void ReportNotes() const {
        std::ostream& out = io_.out;
        for (const TListedFile& file : plan_.files) {
            if (!SplitRelativeName(file.name).folders.empty()) {
                out << "note: the updater writes " << file.name << " only where its folder exists "
                    << "in the program folder already; it makes no folders\n";
            }
        }
        for (const TMadePatch& made : patchRun_.patches) {
            out << "patch of " << made.entry.name << " from " << made.earlierPath << ": "
                << made.entry.patchSize << " bytes for " << made.entry.result.size << " ("
                << PercentOf(made.entry.patchSize, made.entry.result.size) << ")\n";
        }
        for (const std::string& note : plan_.notes) {
            out << "note: " << note << "\n";
        }
        for (const std::string& note : patchRun_.notes) {
            out << "note: " << note << "\n";
        }
        for (const std::string& warning : patchRun_.warnings) {
            out << "warning: " << warning << "\n";
        }
    }

    void ReportSigning() const {
        std::ostream& out = io_.out;
        out << (plan_.key
                    ? "signed with the key " + PublicKeyText(PublicKeyOf(*plan_.key)) + " from " +
                          plan_.keySource
                    : std::string("not signed (no --key): builds with signing keys refuse it"))
            << "\n";
        if (plan_.key) {
            WarnOfUntrustedKey(*plan_.key, out);
        }
        if (!fields_.platnost.empty()) {
            out << "valid until " << fields_.platnost
                << ": builds with signing keys refuse the documents after it\n";
        }
    }

    void ReportUploadOrder() const {
        std::ostream& out = io_.out;
        if (!plan_.dryRun) {
            out << "aktualizace-publish upload --tree " << plan_.tree
                << " --to DESTINATION sends the tree in the order below.\n";
        }
        out << "Upload to the server in this order, the documents last, so that no user is "
               "offered files that are not there yet:\n";
        int position = 0;
        for (const TStagedOutput& output : staged_) {
            out << "  " << ++position << ". " << ServerPathOf(plan_, output.name) << "\n";
        }
        if (plan_.dryRun) {
            return;
        }
        const std::vector<std::string> stale = NoLongerListed(plan_, patchRun_.patches);
        if (!stale.empty()) {
            out << "In the tree but no longer listed (no update fetches them; remove them from "
                   "the server once no older document lists them):\n";
            for (const std::string& name : stale) {
                out << "  " << ServerPathOf(plan_, name) << "\n";
            }
        }
    }

    TReleasePlan& plan_;
    TPublishIo& io_;
    TMadeFolders made_;
    // Every side file goes when its output does, unless committed.
    std::vector<TStagedOutput> staged_;
    std::vector<TStagedOutput> patchOutputs_;  // into `staged_` once all are made
    std::vector<THashEntry> hashes_;
    std::vector<std::string> names_;
    TPatchRun patchRun_;
    std::vector<TPatchEntry> patchEntries_;
    TNovaverze fields_;
    std::vector<std::string> documentTexts_;
};

}  // namespace

int Release(const std::vector<std::string>& args, TPublishIo& io) {
    const TOptions options(args,
                           {{"program", "major", "build", "file", "popis", "popis-file", "popis-en",
                             "popis-en-file", "dulezitost", "key", "platnost", "out", "previous"},
                            {"file", "previous"},
                            {"dry-run"}});
    if (!options.Error().empty()) {
        io.err << "aktualizace-publish release: " << options.Error()
               << " (see aktualizace-publish --help)\n";
        return 2;
    }
    TReleasePlan plan;
    if (std::string refusal = MakePlan(options, io, plan); !refusal.empty()) {
        io.err << "aktualizace-publish release: " << refusal << "\nNothing was written.\n";
        return 1;
    }
    const TInterruptWatch interrupt;
    return TReleaseRun(plan, io).Run();
}
