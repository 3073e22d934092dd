#include "release_plan.h"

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

// Characters XML 1.0 allows in text: tab, line feed, CR and everything from the blank up,
// but no surrogates and neither U+FFFE nor U+FFFF.
bool IsXmlCharacter(char32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Empty when the document's encoding can carry `text`; else the refusal.
TStepResult CheckText(const std::string& what, const std::string& text,
                      const TProgramProfile& profile) {
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<TUtf8Character> character = ReadUtf8Character(text, at);
        if (!character) {
            return Refused(what + " is not valid UTF-8 text");
        }
        if (!IsXmlCharacter(character->code)) {
            return Refused(what + " holds a control character that an XML document cannot carry");
        }
        at += character->length;
    }
    if (!profile.ansiXml) {
        return {};
    }
    if (const TResultOf<std::string> encoded = EncodeWindows1250(text); encoded.Failed()) {
        return Refused(what + " holds \"" + encoded.Failure().Reason() +
                       "\", which windows-1250 (the encoding of " + profile.nazev +
                       "'s update documents) cannot hold");
    }
    return {};
}

// The names the updater would refuse, fetch twice into one file or write over the document.
TStepResult CheckListedName(const TListedFile& file, const TReleasePlan& plan,
                            const std::vector<std::string>& listed,
                            std::map<std::string, std::string>& keys) {
    const std::string& name = file.name;
    if (name.empty()) {
        return Refused("--file " + name + "=" + file.source + ": the name is empty");
    }
    if (!IsSafeRelativeName(name)) {
        return Refused(
            "--file " + name +
            ": the updater refuses this name (it must stay inside the "
            "program folder: no \"..\", no leading separator, no \":\", no device name, no "
            "control character, no side-file name such as ~akt12345678.tmp)");
    }
    const std::string key = LocalNameKey(name);
    if (key == LocalNameKey(plan.profile.tmpExe)) {
        return Refused("--file " + name + ": it is the new build's own name (" +
                       plan.profile.tmpExe + "); give the build with --build");
    }
    if (TStepResult spared = CheckNameSparesFolder(plan.profile, name, listed); spared.Failed()) {
        return Refused("--file " + name + ": " + spared.Reason());
    }
    for (const TDocumentPlan& document : plan.documents) {
        if (key == LocalNameKey(document.scriptName)) {
            return Refused("--file " + name + ": this is the update document's own name");
        }
    }
    if (const auto [at, added] = keys.emplace(key, name); !added) {
        return Refused("--file " + name + ": the same file as " + at->second +
                       " in the program folder (names differ only in letter case or separators)");
    }
    return {};
}

// A listed name whose folder another listed name takes as a file.
TStepResult CheckFolderClash(const std::map<std::string, std::string>& keys) {
    for (const auto& [key, name] : keys) {
        for (std::size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            if (const auto file = keys.find(key.substr(0, slash)); file != keys.end()) {
                return Refused("--file " + name + ": its folder is the listed file " +
                               file->second);
            }
        }
    }
    return {};
}

// A description given as text or as a file (UTF-8; a byte order mark and one final line end
// are an editor's, not the maker's).
TStepResult ReadDescription(const TOptions& options, const std::string& name,
                            std::optional<std::string>& text) {
    const std::optional<std::string> given = options.Value(name);
    const std::optional<std::string> file = options.Value(name + "-file");
    if (given && file) {
        return Refused("give --" + name + " or --" + name + "-file, not both");
    }
    if (given) {
        text = *given;
    } else if (file) {
        const TResultOf<std::string> read = ReadInputText(*file, TDocumentLimits{}.maxBytes);
        if (read.Failed()) {
            return Refused("--" + name + "-file " + *file + ": " + read.Failure().Reason());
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

TStepResult ReadMajor(const TOptions& options, TReleasePlan& plan) {
    const TProgramProfile& profile = plan.profile;
    const std::optional<std::string> major = options.Value("major");
    if (!profile.majorMode) {
        return major ? Refused(profile.nazev + " has no major versions: leave out --major")
                     : TStepResult();
    }
    if (!major) {
        return Refused(profile.nazev + " needs --major, one of its major versions " +
                       profile.povoleniMajory);
    }
    const std::optional<int> number = ReadDecimal(*major);
    if (!number || !IsMajorAllowed(profile, *number)) {
        return Refused(profile.nazev + " has no major version " + *major +
                       "; its major versions are " + profile.povoleniMajory);
    }
    plan.major = *number;
    return {};
}

TStepResult ReadBuild(const TOptions& options, TReleasePlan& plan) {
    const TProgramProfile& profile = plan.profile;
    const std::optional<std::string> build = options.Value("build");
    if (!build) {
        return Refused("--build EXE is missing (the new build, published as " + profile.tmpExe +
                       ")");
    }
    plan.buildPath = *build;
    if (TStepResult checked = CheckInputFile(*build); checked.Failed()) {
        return Refused("--build " + *build + ": " + checked.Reason());
    }
    if (!IsWindowsExecutable(*build)) {
        return Refused("--build " + *build +
                       ": not a complete Windows executable (the updater refuses "
                       "it after the download)");
    }
    const std::string versionText = GetFileVersionText(*build);
    if (versionText.empty()) {
        return Refused("--build " + *build +
                       ": the executable has no version resource, so the "
                       "updater could never tell it is installed");
    }
    plan.verze = PlainVersion(versionText);
    if (NormalizeVersion(plan.verze) != NormalizeVersion(versionText)) {
        return Refused("--build " + *build + ": its version " + versionText +
                       " has no dotted form that the updater reads back as the same version");
    }
    if (profile.majorMode && MajorOf(plan.verze) != plan.major) {
        return Refused("--build " + *build + ": its version " + plan.verze +
                       " is of major version " + std::to_string(MajorOf(plan.verze)) +
                       ", not --major " + std::to_string(plan.major) + " (users of " +
                       profile.nazev + " " + std::to_string(plan.major) +
                       " would be given another major version)");
    }
    return {};
}

TStepResult ReadFiles(const TOptions& options, TReleasePlan& plan) {
    std::vector<TListedFile> files;
    for (const std::string& item : options.Values("file")) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            return Refused("--file " + item + ": give NAME=PATH");
        }
        files.push_back({item.substr(0, equals), item.substr(equals + 1)});
    }
    std::vector<std::string> listed;
    for (const TListedFile& file : files) {
        listed.push_back(file.name);
    }
    std::map<std::string, std::string> keys;
    for (TListedFile& file : files) {
        if (TStepResult fault = CheckListedName(file, plan, listed, keys); fault.Failed()) {
            return fault;
        }
        if (TStepResult checked = CheckInputFile(file.source); checked.Failed()) {
            return Refused("--file " + file.name + "=" + file.source + ": " + checked.Reason());
        }
        plan.files.push_back(std::move(file));
    }
    return CheckFolderClash(keys);
}

// What standard input holds, as far as a key file may be long (and a byte past it).
std::string KeyFileInput(std::istream& in) {
    std::string text;
    char piece[512];
    while (text.size() <= kLargestKeyFile && in.read(piece, sizeof piece).gcount() > 0) {
        text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// The key from --key (a file, or "-" for standard input) or from the setting that names one.
TStepResult ReadKey(const TOptions& options, const TPublishIo& io, TReleasePlan& plan) {
    std::optional<std::string> keyPath = options.Value("key");
    std::string option = "--key";
    // Set but empty is a slip in a script, not a wish for an unsigned release.
    if (!keyPath && io.keyFileSetting && io.keyFileSetting->empty()) {
        return Refused(
            "AKTUALIZACE_PUBLISH_KEY_FILE is set but empty: name the secret key file in it, "
            "or unset it for a release without a signature");
    }
    if (!keyPath && io.keyFileSetting) {
        keyPath = io.keyFileSetting;
        option = "AKTUALIZACE_PUBLISH_KEY_FILE";
    }
    if (!keyPath) {
        return {};
    }
    const bool fromInput = *keyPath == "-" && option == "--key";
    if (fromInput && io.in == nullptr) {
        return Refused("--key -: there is no standard input to read the key from");
    }
    const TResultOf<TSecretKey> key =
        fromInput ? ReadSecretKeyText(KeyFileInput(*io.in), "standard input")
                  : ReadSecretKeyFile(*keyPath);
    plan.keySource = fromInput           ? "standard input"
                     : option == "--key" ? *keyPath
                                         : option + " (" + *keyPath + ")";
    if (key.Failed()) {
        return Refused(option + ": " + key.Failure().Reason());
    }
    plan.key = *key;
    return {};
}

// The English document's description when none is given: the one it has in the tree, so that
// a release never silently puts the Czech text there in its place.
TStepResult KeptEnglishDescription(TReleasePlan& plan, const TDocumentPlan& document,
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
    if (bytes.Ok()) {
        ReadUpdateDocument(*bytes, VersionNodeName(plan.profile), before, TSignedFields::Read);
    }
    if (bytes.Failed() || !before.stav.empty()) {
        return Refused("the English document in the tree (" + path + ") does not read (" +
                       (bytes.Ok() ? before.stav : bytes.Failure().Reason()) +
                       "), so its description cannot be kept: give --popis-en or --popis-en-file");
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
TStepResult ReadValidity(const TOptions& options, TReleasePlan& plan) {
    const std::optional<std::string> days = options.Value("platnost");
    if (!days) {
        return {};
    }
    plan.validDays = ReadDecimal(*days);
    if (!plan.validDays || *plan.validDays < 1 || *plan.validDays > kMaxValidDays) {
        return Refused("--platnost needs a number of days from 1 to " +
                       std::to_string(kMaxValidDays));
    }
    if (!plan.key) {
        return Refused("--platnost needs --key: only a signed document can expire");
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
    if (bytes.Ok()) {
        ReadUpdateDocument(*bytes, VersionNodeName(plan.profile), published, TSignedFields::Read);
    }
    return bytes.Ok() && published.stav.empty() ? PlainVersion(published.verze) : "";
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
TStepResult CheckEarlierBuilds(TReleasePlan& plan, const std::string& published) {
    std::vector<TEarlierFile> kept;
    for (TEarlierFile& file : plan.earlier) {
        if (file.name != plan.profile.tmpExe) {
            kept.push_back(std::move(file));
            continue;
        }
        const std::string where = "--previous " + file.path;
        if (const std::optional<std::string> other = OtherProgramNamed(plan.profile, file.path)) {
            return Refused(where + ": named as " + *other + "'s build, not " + plan.profile.nazev +
                           "'s");
        }
        const std::string versionText = GetFileVersionText(file.path);
        if (versionText.empty()) {
            return Refused(where + ": the executable has no version resource, so no installed " +
                           plan.profile.nazev + " is that build");
        }
        const std::string version = PlainVersion(versionText);
        if (plan.profile.majorMode && MajorOf(version) != plan.major) {
            return Refused(where + ": its version " + version + " is of major version " +
                           std::to_string(MajorOf(version)) + ", and users of " +
                           plan.profile.nazev + " " + std::to_string(plan.major) +
                           " never have it");
        }
        if (version == plan.verze) {
            // The very same file is noted where the patches are made.
            const TResultOf<std::string> hash = Sha256OfInputFile(file.path);
            const TResultOf<std::string> build = Sha256OfInputFile(plan.buildPath);
            if (hash.Ok() && build.Ok() && *hash != *build) {
                plan.notes.push_back("no patch of " + plan.profile.tmpExe + " from " + file.path +
                                     ": it has the release's version " + version +
                                     ", so its users are not offered the update");
            } else {
                kept.push_back(std::move(file));
            }
            continue;
        }
        if (VersionNumbers(version) > VersionNumbers(plan.verze) && version != published) {
            return Refused(where + ": its version " + version + " is newer than the release's " +
                           plan.verze +
                           " (a release going back patches only from the version the tree "
                           "offers now" +
                           (published.empty() ? "" : ", " + published) + ")");
        }
        kept.push_back(std::move(file));
    }
    plan.earlier = std::move(kept);
    return {};
}

// Reads and checks every input; the first refusal, or the plan.
// The program, its major, the tree and the program's folder in it.
TStepResult ReadProgramAndTree(const TOptions& options, TReleasePlan& plan) {
    const std::optional<std::string> program = options.Value("program");
    if (!program) {
        return Refused("--program is missing; the programs are: " + ProfileNames());
    }
    const int index = FindProfile(*program);
    if (index < 0) {
        return Refused("unknown program \"" + *program + "\"; the programs are: " + ProfileNames());
    }
    GetProfile(index, plan.profile);
    plan.dryRun = options.Has("dry-run");
    if (TStepResult fault = ReadMajor(options, plan); fault.Failed()) {
        return fault;
    }
    const std::optional<std::string> out = options.Value("out");
    if (!out || out->empty()) {
        return Refused("--out TREE is missing");
    }
    plan.tree = *out;
    plan.folder = Utf8FromPath(PathFromUtf8(*out) / "data" /
                               PathFromUtf8(ServerFolder(plan.profile, plan.major)));
    return {};
}

// The descriptions and the importance; one document a language, each with the Czech
// description until the English one is known.
TStepResult ReadDocuments(const TOptions& options, TReleasePlan& plan,
                          std::optional<std::string>& popisEn) {
    std::optional<std::string> popis;
    if (TStepResult fault = ReadDescription(options, "popis", popis); fault.Failed()) {
        return fault;
    }
    if (!popis) {
        return Refused("--popis (or --popis-file) is missing");
    }
    if (TStepResult fault = ReadDescription(options, "popis-en", popisEn); fault.Failed()) {
        return fault;
    }
    const std::vector<std::string> codes = LanguageCodesOf(plan.profile);
    if (popisEn && codes.size() < 2) {
        return Refused(plan.profile.nazev +
                       " has one update document for every language: leave out "
                       "--popis-en");
    }
    const std::optional<std::string> dulezitost = options.Value("dulezitost");
    const std::optional<int> importance = dulezitost ? ReadDecimal(*dulezitost) : std::nullopt;
    if (!importance) {
        return Refused("--dulezitost needs a number (1 high, 2 medium, any other low)");
    }
    plan.dulezitost = *importance;
    for (const std::string& code : codes) {
        plan.documents.push_back({code, ScriptNameOf(plan.profile, plan.major, code), *popis});
    }
    return {};
}

// The earlier builds and files patches are made from, each fit for this release.
TStepResult ReadEarlierFiles(const TOptions& options, TReleasePlan& plan) {
    std::vector<std::string> listed;
    for (const TListedFile& file : plan.files) {
        listed.push_back(file.name);
    }
    TResultOf<std::vector<TEarlierFile>> earlier =
        FindEarlierFiles(options.Values("previous"), plan.profile, plan.major, listed);
    if (earlier.Failed()) {
        return earlier.Failure();
    }
    plan.earlier = std::move(earlier).Value();
    return CheckEarlierBuilds(plan, PublishedVersion(plan));
}

// The English document's description: the one given, else the one the tree's document has.
TStepResult ChooseEnglishDescription(const std::optional<std::string>& popisEn,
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
        } else if (TStepResult fault =
                       KeptEnglishDescription(plan, document, czech, document.popis);
                   fault.Failed()) {
            return fault;
        }
    }
    return {};
}

// Every text a document carries can be written in its encoding.
TStepResult CheckWritableTexts(const std::optional<std::string>& popisEn,
                               const TReleasePlan& plan) {
    const bool ownEnglish = LanguageCodesOf(plan.profile).size() > 1;
    for (const TDocumentPlan& document : plan.documents) {
        const std::string what = document.code == "en" && ownEnglish
                                     ? (popisEn ? "--popis-en" : "the kept English description")
                                     : "--popis";
        if (TStepResult fault = CheckText(what, document.popis, plan.profile); fault.Failed()) {
            return fault;
        }
    }
    for (const TListedFile& file : plan.files) {
        if (TStepResult fault = CheckText("--file " + file.name, file.name, plan.profile);
            fault.Failed()) {
            return fault;
        }
    }
    return {};
}

// The folders a release makes, in the order made, so that a failed or stopped release takes
// away every one it made and no other.

}  // namespace

// The name of the document in the program's folder: the path of its address after the folder.
std::string ScriptNameOf(const TProgramProfile& profile, int major, const std::string& code) {
    const std::string base = BaseUrlAt("", profile, major) + "/";
    return InfoUrlAt("", profile, major, code).substr(base.size());
}

std::string EncodingName(const TProgramProfile& profile) {
    return profile.ansiXml ? "windows-1250" : "UTF-8";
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

TResultOf<TReleasePlan> MakePlan(const TOptions& options, const TPublishIo& io) {
    TReleasePlan plan;
    std::optional<std::string> popisEn;
    for (const auto& step : std::initializer_list<std::function<TStepResult()>>{
             [&] { return ReadProgramAndTree(options, plan); },
             [&] { return ReadDocuments(options, plan, popisEn); },
             [&] { return ReadBuild(options, plan); },
             [&] { return ReadFiles(options, plan); },
             [&] { return ReadEarlierFiles(options, plan); },
             [&] { return ChooseEnglishDescription(popisEn, plan); },
             [&] { return CheckWritableTexts(popisEn, plan); },
             [&] { return ReadKey(options, io, plan); },
             [&] { return ReadValidity(options, plan); },
         }) {
        if (TStepResult fault = step(); fault.Failed()) {
            return fault;
        }
    }
    return plan;
}
