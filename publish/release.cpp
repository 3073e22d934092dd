#include "release.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "file_ops.h"
#include "file_version.h"
#include "folder.h"
#include "keys.h"
#include "options.h"
#include "output_file.h"
#include "paths.h"
#include "signed_update.h"
#include "update_info.h"
#include "windows_1250.h"

namespace fs = std::filesystem;

namespace {

struct TListedFile {
    std::string name;    // as `soubory` lists it
    std::string source;  // the maker's file
};

// One document the tree gets: its name in the program's folder and its description.
struct TDocumentPlan {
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
    std::vector<TDocumentPlan> documents;
    int dulezitost = 0;
    std::optional<TSecretKey> key;
    std::string folder;  // TREE/data/<server folder>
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
    xml += DocumentElement(VersionNodeName(plan.profile), fields.verze);
    xml += DocumentElement("popis", fields.popis);
    xml += DocumentElement("soubory", fields.soubory);
    xml += DocumentElement("dulezitost", std::to_string(fields.dulezitost));
    if (!fields.podpis.empty()) {
        xml += DocumentElement("otisky", fields.otisky);
        xml += DocumentElement("podpis", fields.podpis);
    }
    return xml + "</aktualizace>\n";
}

// The names the updater would refuse, fetch twice into one file or write over the document.
std::string NameFault(const TListedFile& file, const TReleasePlan& plan,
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
        return "--file " + name + ": this is the new build's own name (" + plan.profile.tmpExe +
               "); give the build with --build";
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

// Reads and checks every input; the first refusal, or the plan.
std::string MakePlan(const TOptions& options, TReleasePlan& plan) {
    const std::optional<std::string> program = options.Value("program");
    if (!program) {
        return "--program is missing; the programs are: " + ProfileNames();
    }
    const int index = FindProfile(*program);
    if (index < 0) {
        return "unknown program \"" + *program + "\"; the programs are: " + ProfileNames();
    }
    GetProfile(index, plan.profile);
    const TProgramProfile& profile = plan.profile;

    const std::optional<std::string> major = options.Value("major");
    if (profile.majorMode) {
        const std::optional<int> number = major ? ReadDecimal(*major) : std::nullopt;
        if (!number || !IsMajorAllowed(profile, *number)) {
            return profile.nazev + " needs --major, one of its major versions " +
                   profile.povoleniMajory;
        }
        plan.major = *number;
    } else if (major) {
        return profile.nazev + " has no major versions: leave out --major";
    }

    const std::optional<std::string> out = options.Value("out");
    if (!out || out->empty()) {
        return "--out TREE is missing";
    }
    plan.folder =
        Utf8FromPath(PathFromUtf8(*out) / "data" / PathFromUtf8(ServerFolder(profile, plan.major)));

    const std::optional<std::string> popis = options.Value("popis");
    if (!popis) {
        return "--popis is missing";
    }
    const std::optional<std::string> popisEn = options.Value("popis-en");
    const std::vector<std::string> codes = LanguageCodesOf(profile);
    if (popisEn && codes.size() < 2) {
        return profile.nazev +
               " has one update document for every language: leave out "
               "--popis-en";
    }
    for (const std::string& code : codes) {
        plan.documents.push_back(
            {ScriptNameOf(profile, plan.major, code), code == "en" && popisEn ? *popisEn : *popis});
    }

    const std::optional<std::string> dulezitost = options.Value("dulezitost");
    const std::optional<int> importance = dulezitost ? ReadDecimal(*dulezitost) : std::nullopt;
    if (!importance) {
        return "--dulezitost needs a number (1 high, 2 medium, any other low)";
    }
    plan.dulezitost = *importance;

    const std::optional<std::string> build = options.Value("build");
    if (!build) {
        return "--build EXE is missing (the new build, published as " + profile.tmpExe + ")";
    }
    plan.buildPath = *build;
    if (!FileExists(*build)) {
        return "--build " + *build + ": no such file";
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

    std::map<std::string, std::string> keys;
    for (const std::string& item : options.Values("file")) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            return "--file " + item + ": give NAME=PATH";
        }
        TListedFile file{item.substr(0, equals), item.substr(equals + 1)};
        if (std::string fault = NameFault(file, plan, keys); !fault.empty()) {
            return fault;
        }
        if (!FileExists(file.source)) {
            return "--file " + item + ": no such file " + file.source;
        }
        plan.files.push_back(std::move(file));
    }
    if (std::string clash = FolderClash(keys); !clash.empty()) {
        return clash;
    }

    if (std::string fault = TextFault("--popis", *popis, profile); !fault.empty()) {
        return fault;
    }
    if (popisEn) {
        if (std::string fault = TextFault("--popis-en", *popisEn, profile); !fault.empty()) {
            return fault;
        }
    }
    for (const TListedFile& file : plan.files) {
        if (std::string fault = TextFault("--file " + file.name, file.name, profile);
            !fault.empty()) {
            return fault;
        }
    }

    if (const std::optional<std::string> keyPath = options.Value("key")) {
        std::string error;
        plan.key = ReadSecretKeyFile(*keyPath, error);
        if (!plan.key) {
            return "--key: " + error;
        }
    }
    return {};
}

// A file of the tree in its side file, with the SHA-256 of what was written.
struct TStagedOutput {
    std::string path;
    std::unique_ptr<TOutputFile> file = std::make_unique<TOutputFile>();
    std::string hash;
};

TStepResult StageCopy(const std::string& source, TStagedOutput& staged) {
    if (TStepResult created = staged.file->Create(staged.path); !created) {
        return created;
    }
    std::ifstream in(PathFromUtf8(source), std::ios::binary);
    if (!in) {
        return TStepResult::Failed("read", "cannot open " + source);
    }
    TSha256 hash;
    std::string buffer(256 * 1024, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto size = static_cast<std::size_t>(in.gcount());
        hash.Add(buffer.data(), size);
        if (TStepResult written = staged.file->Write(buffer.data(), size); !written) {
            return written;
        }
    }
    if (in.bad()) {
        return TStepResult::Failed("read", "cannot read " + source);
    }
    staged.hash = hash.FinishHex();
    return staged.file->Finish();
}

TStepResult StageText(const std::string& text, TStagedOutput& staged) {
    TStepResult result = staged.file->Create(staged.path);
    if (result) {
        result = staged.file->Write(text.data(), text.size());
    }
    return result ? staged.file->Finish() : result;
}

std::string PathIn(const std::string& folder, const std::string& listedName) {
    fs::path path = PathFromUtf8(folder);
    const TRelativeName split = SplitRelativeName(listedName);
    for (const std::string& component : split.folders) {
        path /= PathFromUtf8(component);
    }
    return Utf8FromPath(path / PathFromUtf8(split.file));
}

// The document as the updater reads it must give back exactly what was meant, signature
// included; anything else is a fault of this tool, caught before the tree changes.
std::string ReadBackFault(const TReleasePlan& plan, const std::string& bytes,
                          const TNovaverze& meant) {
    TNovaverze read;
    ReadUpdateDocumentFields(bytes, VersionNodeName(plan.profile), true, read);
    if (!read.stav.empty()) {
        return "the written document does not read back: " + read.stav;
    }
    if (read.verze != meant.verze || read.popis != meant.popis || read.soubory != meant.soubory ||
        read.dulezitost != meant.dulezitost || read.otisky != meant.otisky ||
        read.podpis != meant.podpis) {
        return "the written document reads back otherwise than it was meant";
    }
    if (plan.key) {
        TSigningKeys keys;
        keys.keys.push_back(PublicKeyOf(*plan.key));
        if (std::string fault = CheckUpdateSignature(keys, plan.profile, plan.major, read);
            !fault.empty()) {
            return "the written signature does not verify: " + fault;
        }
    }
    return {};
}

}  // namespace

int Release(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const TOptions options(
        args,
        {"program", "major", "build", "file", "popis", "popis-en", "dulezitost", "key", "out"},
        {"file"});
    if (!options.Error().empty()) {
        err << "aktualizace-publish release: " << options.Error()
            << " (see aktualizace-publish --help)\n";
        return 2;
    }
    TReleasePlan plan;
    if (std::string refusal = MakePlan(options, plan); !refusal.empty()) {
        err << "aktualizace-publish release: " << refusal << "\nNothing was written.\n";
        return 1;
    }
    const auto fail = [&err](const std::string& what, const TStepResult& result) {
        err << "aktualizace-publish release: " << what << ": " << result.Text()
            << "\nNo file of the tree was replaced.\n";
        return 1;
    };

    std::error_code error;
    std::vector<std::string> folders = {plan.folder};
    for (const TListedFile& file : plan.files) {
        folders.push_back(FolderOfPath(PathIn(plan.folder, file.name)));
    }
    for (const std::string& folder : folders) {
        fs::create_directories(PathFromUtf8(folder), error);
        if (error) {
            return fail("the folder " + folder + " cannot be made",
                        TStepResult::Failed("mkdir", error.message()));
        }
    }

    // Every file goes to its side file first; the renames come only when all of them are on
    // disk, the documents last, so a server never offers a document whose files are not there.
    std::vector<TStagedOutput> staged;
    std::vector<std::pair<std::string, std::string>> hashes;
    TStagedOutput build;
    build.path = PathIn(plan.folder, plan.profile.tmpExe);
    if (TStepResult copied = StageCopy(plan.buildPath, build); !copied) {
        return fail("the new build " + plan.buildPath, copied);
    }
    hashes.emplace_back(plan.profile.tmpExe, build.hash);
    std::vector<std::string> names;
    for (const TListedFile& file : plan.files) {
        TStagedOutput output;
        output.path = PathIn(plan.folder, file.name);
        if (TStepResult copied = StageCopy(file.source, output); !copied) {
            return fail("the file " + file.source, copied);
        }
        hashes.emplace_back(file.name, output.hash);
        names.push_back(file.name);
        staged.push_back(std::move(output));
    }
    staged.push_back(std::move(build));

    TNovaverze fields;
    fields.verze = plan.verze;
    fields.soubory = ListedNamesText(names);
    fields.dulezitost = plan.dulezitost;
    if (plan.key) {
        fields.otisky = HashListText(hashes);
        fields.podpis = EncodeBase64(
            SignDetached(*plan.key, SignedUpdateText(ServerFolder(plan.profile, plan.major),
                                                     fields.verze, fields.soubory, fields.otisky)));
    }
    for (const TDocumentPlan& document : plan.documents) {
        fields.popis = document.popis;
        std::string text = DocumentText(plan, fields);
        if (plan.profile.ansiXml) {
            text = *EncodeWindows1250(text);
        }
        if (std::string fault = ReadBackFault(plan, text, fields); !fault.empty()) {
            err << "aktualizace-publish release: " << fault << "\nNothing was written.\n";
            return 1;
        }
        TStagedOutput output;
        output.path = PathIn(plan.folder, document.scriptName);
        if (TStepResult written = StageText(text, output); !written) {
            return fail("the document " + output.path, written);
        }
        staged.push_back(std::move(output));
    }

    for (TStagedOutput& output : staged) {
        if (TStepResult committed = output.file->Commit(); !committed) {
            err << "aktualizace-publish release: " << output.path
                << " cannot be renamed into place: " << committed.Text()
                << "\nThe files before it in this list are in place:\n";
            for (const TStagedOutput& done : staged) {
                if (&done == &output) {
                    break;
                }
                err << "  " << done.path << "\n";
            }
            return 1;
        }
    }

    out << plan.profile.nazev << (plan.profile.majorMode ? " " + std::to_string(plan.major) : "")
        << " " << plan.verze << " published in " << plan.folder << ":\n";
    for (const TStagedOutput& output : staged) {
        out << "  " << output.path << "\n";
    }
    for (const TListedFile& file : plan.files) {
        const TRelativeName split = SplitRelativeName(file.name);
        if (!split.folders.empty()) {
            out << "note: the updater writes " << file.name << " only where its folder exists "
                << "in the program folder already; it makes no folders\n";
        }
    }
    out << (plan.key ? "signed with the key " + PublicKeyText(PublicKeyOf(*plan.key))
                     : std::string("not signed (no --key): builds with signing keys refuse it"))
        << "\n";
    return 0;
}
