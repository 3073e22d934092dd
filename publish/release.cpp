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

#include "build_settings.h"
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
#include "release_plan.h"
#include "transfer/http_request.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"
#include "update/update_info.h"

namespace fs = std::filesystem;

namespace {

// The folders a release makes, in the order made, so that a failed or stopped release takes
// away every one it made and no other.
class TMadeFolders {
  public:
    TStepResult Ensure(const std::string& folder) {
        // Walks up until a folder exists, then creates downwards. If only TREE is there,
        // TREE/data/x collects first x and then data, and the reversed loop makes data first. Each
        // folder is recorded as soon as it is made, so a failure halfway still leaves RemoveAll a
        // true list.
        std::vector<fs::path> missing;
        std::error_code error;
        fs::path start = PathFromUtf8(folder).lexically_normal();
        if (!start.has_filename()) {
            start = start.parent_path();  // "a/b/" names the folder "a/b"
        }
        for (fs::path path = start; !path.empty() && !fs::exists(path, error);
             path = path.parent_path()) {
            missing.push_back(path);
            // A root is its own parent, so without this a root that does not exist would keep the
            // loop running forever.
            if (path == path.parent_path()) {
                break;
            }
        }
        for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
            // create_directory returns false without an error when the folder is there already.
            // One that another process made in the meantime is thus a failure and never enters
            // made_, so RemoveAll does not take away a stranger's folder.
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
            // remove takes away a folder only when it is empty. The side files must be gone before
            // this runs, and a folder that someone else has put a file into stays and is named.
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
    // Held by pointer, so that the record can be moved into a vector while the file object itself
    // stays where it is.
    std::unique_ptr<TOutputFile> file = std::make_unique<TOutputFile>();
    // Stays empty for a document, and the dry run's report then leaves out the SHA-256.
    std::string hash;
    std::uint64_t size = 0;
};

TStepResult StageCopy(const std::string& source, TStagedOutput& staged, bool dryRun,
                      std::ostream* progress) {
    if (!dryRun) {
        if (TStepResult created = staged.file->Create(staged.path); created.Failed()) {
            return created;
        }
    }
    const TResultOf<std::uint64_t> size = InputFileSize(source);
    TProgressLine line(progress, staged.name, size.Ok() ? static_cast<std::int64_t>(*size) : -1);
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
    if (read.Failed()) {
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
    if (result.Ok()) {
        result = staged.file->Write(text.data(), text.size());
    }
    return result.Ok() ? staged.file->Finish() : result;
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
        if (written.Ok()) {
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
        if (folder.Open(path).Ok()) {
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
    // Signing and the check in ReadBackFault both take the path from here, so they agree on what
    // the signature covers.
    return SignedDocumentPath(plan.profile, plan.major, document.code);
}

// A written document that does not read back as meant.
TStepResult NotReadBack(std::string why) {
    return TStepResult::Failed("read back", std::move(why));
}

// The document as the updater reads it must give back exactly what was meant, signature
// included; anything else is a fault of this tool, caught before the tree changes.
TStepResult CheckReadBack(const TReleasePlan& plan, const TDocumentPlan& document,
                          const std::string& bytes, const TNovaverze& meant) {
    if (const std::size_t limit = TDocumentLimits{}.maxBytes; bytes.size() > limit) {
        return NotReadBack("the update document would be " + std::to_string(bytes.size()) +
                           " bytes, and the updater reads at most " + std::to_string(limit) +
                           " (list fewer files, or shorter names and descriptions)");
    }
    TNovaverze read;
    ReadUpdateDocument(bytes, VersionNodeName(plan.profile), read, TSignedFields::Read);
    if (!read.stav.empty()) {
        return NotReadBack("the written document does not read back: " + read.stav);
    }
    if (read.verze != meant.verze || read.popis != meant.popis || read.soubory != meant.soubory ||
        read.dulezitost != meant.dulezitost || read.otisky != meant.otisky ||
        read.podpis != meant.podpis || read.platnost != meant.platnost ||
        read.zaplaty != meant.zaplaty || read.podpiszaplat != meant.podpiszaplat) {
        return NotReadBack("the written document reads back otherwise than it was meant");
    }
    if (plan.key) {
        TSigningKeys keys;
        keys.keys.push_back(PublicKeyOf(*plan.key));
        const TStepResult checked = CheckUpdateSignature(keys, DocumentPathOf(plan, document),
                                                         plan.profile.tmpExe, read, UtcNow());
        if (checked.Failed()) {
            return NotReadBack("the written signature does not verify: " + checked.Reason());
        }
        const std::optional<std::string> patchSignature = DecodeBase64(read.podpiszaplat);
        if (!read.zaplaty.empty() &&
            (!patchSignature || !VerifyDetached(keys.keys,
                                                SignedPatchListText(DocumentPathOf(plan, document),
                                                                    read.otisky, read.zaplaty),
                                                *patchSignature))) {
            return NotReadBack("the written signature of the patches does not verify");
        }
    }
    return {};
}

// The tool's build is most often the updater's own: a key it does not trust is one the
// updaters do not either, most likely the wrong file.
void WarnOfUntrustedKey(const TSecretKey& key, const TResultOf<TSigningKeys>& buildKeys,
                        std::ostream& out) {
    const std::vector<TPublicKey> trusted =
        buildKeys.Ok() ? buildKeys->keys : std::vector<TPublicKey>{};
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
    TReleaseRun(TReleasePlan& plan, TPublishIo& io, const TResultOf<TSigningKeys>& buildKeys)
        : plan_(plan), io_(io), buildKeys_(buildKeys) {}

    int Run() {
        if (!plan_.dryRun) {
            RemoveOwnLeftovers(plan_);
        }
        TStepResult staged = StageListedFiles();
        if (staged.Ok()) {
            staged = StagePatchFiles();
        }
        if (staged.Ok()) {
            staged = StageDocuments();
        }
        if (staged.Ok() && TInterruptWatch::Requested()) {
            staged = TStepResult::Failed("release", "stopped");
        }
        if (staged.Failed()) {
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
        if (result.Ok()) {
            result = StageCopy(source, output, plan_.dryRun, io_.progress);
        }
        if (result.Ok()) {
            hashes_.push_back({name, TSignedFile{output.size, output.hash}});
            staged_.push_back(std::move(output));
        }
        return result;
    }

    // The listed files, then the new build, whose entry leads the hash list as it always has.
    TStepResult StageListedFiles() {
        for (const TListedFile& file : plan_.files) {
            if (TStepResult copied = Stage(file.name, file.source); copied.Failed()) {
                return Fault("the file " + file.name + ": " + copied.Text());
            }
            names_.push_back(file.name);
        }
        if (TStepResult copied = Stage(plan_.profile.tmpExe, plan_.buildPath); copied.Failed()) {
            return Fault("the new build " + plan_.buildPath + ": " + copied.Text());
        }
        std::rotate(hashes_.rbegin(), hashes_.rbegin() + 1, hashes_.rend());
        return {};
    }

    TStepResult StagePatchFiles() {
        TResultOf<TPatchRun> run = StagePatches(plan_, hashes_, io_.progress, patchOutputs_);
        if (run.Failed()) {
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
            if (TStepResult staged = StageDocument(document); staged.Failed()) {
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
        if (TStepResult readBack = CheckReadBack(plan_, document, text, fields_);
            readBack.Failed()) {
            return Fault(readBack.Reason());
        }
        TStagedOutput output;
        output.name = document.scriptName;
        output.path = PathIn(plan_.folder, document.scriptName);
        if (TStepResult written = StageText(text, output, plan_.dryRun); written.Failed()) {
            return Fault("the document " + output.path + ": " + written.Text());
        }
        documentTexts_.push_back(utf8);
        staged_.push_back(std::move(output));
        return {};
    }

    // Appended piece by piece: GCC 12 for Windows sees a false overlap in " " + a temporary
    // (-Wrestrict).
    std::string Title() const {
        std::string title = plan_.profile.nazev;
        if (plan_.profile.majorMode) {
            title += ' ';
            title += std::to_string(plan_.major);
        }
        title += ' ';
        title += plan_.verze;
        return title;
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
            if (TStepResult committed = output.file->Commit(); committed.Failed()) {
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
            WarnOfUntrustedKey(*plan_.key, buildKeys_, out);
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
    const TResultOf<TSigningKeys>& buildKeys_;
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

int Release(const TUpdateSettings& settings, const std::vector<std::string>& args, TPublishIo& io) {
    const TOptions options(args,
                           {{"program", "major", "build", "file", "popis", "popis-file", "popis-en",
                             "popis-en-file", "dulezitost", "key", "platnost", "out", "previous"},
                            {"file", "previous"},
                            {"dry-run"}});
    if (options.Result().Failed()) {
        io.err << "aktualizace-publish release: " << options.Result().Reason()
               << " (see aktualizace-publish --help)\n";
        return 2;
    }
    TResultOf<TReleasePlan> plan = MakePlan(options, io);
    if (plan.Failed()) {
        io.err << "aktualizace-publish release: " << plan.Failure().Reason()
               << "\nNothing was written.\n";
        return 1;
    }
    const TInterruptWatch interrupt;
    return TReleaseRun(plan.Value(), io, settings.signingKeys).Run();
}
