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

// What users of any updater meet when a patch is not as listed: it fetches the whole file.
std::string WholeFileInstead() {
    return "no message: the updater fetches the whole file instead";
}

// The paths of earlier files by their listed name and SHA-256.
using TEarlierByHash = std::map<std::pair<std::string, std::string>, std::string>;

// The earlier files --previous gives; a fault is reported.
TEarlierByHash EarlierFilesByHash(const TCheckOptions& options, const TProgramProfile& profile,
                                  int major, const TNovaverze& info, TReport& report) {
    TEarlierByHash byHash;
    const TResultOf<std::vector<TEarlierFile>> earlier =
        FindEarlierFiles(options.previous, profile, major, ListedNames(info.soubory));
    if (earlier.Failed()) {
        report.Fault("previous", earlier.Failure().Reason(), "");
        return byHash;
    }
    for (const TEarlierFile& file : *earlier) {
        const TResultOf<std::uint64_t> size = InputFileSize(file.path);
        if (size.Failed() || !FitsPatchWindow(*size)) {
            continue;  // no patch can start from it
        }
        if (const TResultOf<std::string> hash = Sha256OfInputFile(file.path); hash.Ok()) {
            byHash.emplace(std::make_pair(file.name, *hash), file.path);
        } else {
            report.Fault("previous", file.path + ": " + hash.Failure().Reason(), "");
        }
    }
    return byHash;
}

// Applies the patch at `patchPath` to `earlierPath` into the scratch folder: the result's size
// and hash, or why it does not apply.
TResultOf<TSignedFile> AppliedResult(const std::string& patchPath, const std::string& earlierPath,
                                     const TScratchFolder& scratch) {
    TFolder folder;
    if (folder.Open(FolderOfPath(earlierPath)).Failed()) {
        return TStepResult::Failed("open", "its folder cannot be opened");
    }
    TOutputFile result;
    if (TStepResult created = result.Create(scratch.File("result")); created.Failed()) {
        return created;
    }
    TPatchApplier applier;
    TStepResult applied = applier.Start(folder, NameOfPath(earlierPath), result);
    TSha256 hash;
    applier.ObserveResult([&hash](const char* data, std::size_t size) { hash.Add(data, size); });
    if (applied.Ok()) {
        applied = ReadInPieces(patchPath, [&applier](const char* data, std::size_t size) {
            return applier.Feed(data, size);
        });
    }
    if (applied.Ok()) {
        applied = applier.Finish();
    }
    result.Abandon();
    if (applied.Failed()) {
        return applied;
    }
    return TSignedFile{applier.Written(), hash.FinishHex()};
}

std::string SizeAndHash(const TSignedFile& file) {
    return std::to_string(file.size) + " bytes, SHA-256 " + file.hash;
}

// One listed patch: served with its listed size, its frame making the listed result, that
// result the file the update offers, and, given the earlier file, applying to it.
// The file a patch must make: the signed one for a keyed updater; for a keyless one the signed
// one too where the document lists it, else the tree's, else the served one. A served file
// that is none of these is that file's fault, reported with it.
std::optional<TSignedFile> FileThePatchMustMake(const TCheckOptions& options,
                                                const TNovaverze& info, const TOfferState& state,
                                                const TPatchEntry& entry,
                                                const std::string& fileUrl) {
    std::optional<TSignedFile> meant = SignedFileOf(info, entry.name);
    if (options.Keyed() || meant) {
        return meant;
    }
    const std::string inTree = options.tree.empty() ? "" : TreePathOf(options, fileUrl);
    const TResultOf<std::uint64_t> size = InputFileSize(inTree);
    const TResultOf<std::string> hash = Sha256OfInputFile(inTree);
    if (!inTree.empty() && size.Ok() && hash.Ok()) {
        return TSignedFile{*size, *hash};
    }
    if (const auto served = state.served.find(entry.name); served != state.served.end()) {
        return served->second;
    }
    return std::nullopt;
}

// The served patch's frame names the listed result's size; the reason is the finding.
TStepResult FrameSizeFault(const std::string& path, const TPatchEntry& entry) {
    std::string start(kHeaderBytesNamingSize, '\0');
    std::ifstream patchFile(PathFromUtf8(path), std::ios::binary);
    patchFile.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(patchFile.gcount()));
    const std::optional<std::uint64_t> makes = PatchResultSize(start);
    if (makes == entry.result.size) {
        return {};
    }
    return TStepResult::Failed(
        "patch", makes ? "its frame makes " + std::to_string(*makes) + " bytes, not the listed " +
                             std::to_string(entry.result.size)
                       : std::string("no patch frame naming its result's size"));
}

// The patch applied to the earlier file at `earlierPath` makes the listed result; the reason is
// the finding.
TStepResult AppliedPatchFault(const std::string& path, const std::string& earlierPath,
                              const TPatchEntry& entry, const TScratchFolder& scratch) {
    const TResultOf<TSignedFile> result = AppliedResult(path, earlierPath, scratch);
    if (result.Failed()) {
        return TStepResult::Failed("patch",
                                   "applied to " + earlierPath + ", " + result.Failure().Text());
    }
    if (*result != entry.result) {
        return TStepResult::Failed("patch", "applied to " + earlierPath + " it makes " +
                                                SizeAndHash(*result) + ", not the listed " +
                                                SizeAndHash(entry.result));
    }
    return {};
}

void CheckPatch(const TCheckOptions& options, const TProgramProfile& profile, int major,
                const TNovaverze& info, const TOfferState& state, const TPatchEntry& entry,
                const TEarlierByHash& earlier, const TScratchFolder& scratch, TReport& report) {
    const std::string what = "patch";
    const std::string label = entry.name + " from " + entry.fromHash.substr(0, 12);
    const bool isBuild = entry.name == profile.tmpExe;
    const std::vector<std::string> listed = ListedNames(info.soubory);
    if (!isBuild && std::find(listed.begin(), listed.end(), entry.name) == listed.end()) {
        report.Warning(what, label + ": names no file of the update, so no updater uses it");
        return;
    }
    const std::string fileUrl = isBuild ? ExeUrlAt(options.root, profile, major)
                                        : FileUrlAt(options.root, profile, major, entry.name);
    const std::optional<TSignedFile> meant =
        FileThePatchMustMake(options, info, state, entry, fileUrl);
    if (meant && *meant != entry.result) {
        // A keyless updater checks what the patch makes against the patch's own entry only.
        report.Fault(what,
                     label + ": it makes " + SizeAndHash(entry.result) + ", but the update's " +
                         entry.name + " has " + SizeAndHash(*meant),
                     options.Keyed() ? WholeFileInstead()
                                     : "no message: an updater without signing keys installs "
                                       "what the patch makes in its place");
        return;
    }
    const std::string url = PatchAddress(fileUrl, entry.fromHash);
    const std::string path = scratch.File("patch");
    const TServed served = Fetch(options, url, PatchFileName(entry.name, entry.fromHash), path);
    if (served.result.Failed()) {
        report.Fault(what, label + ": " + served.result.Text(), WholeFileInstead());
        return;
    }
    if (served.size != entry.patchSize) {
        report.Fault(what,
                     label + ": its size " + std::to_string(served.size) +
                         " differs from the listed " + std::to_string(entry.patchSize),
                     WholeFileInstead());
        return;
    }
    if (const TStepResult frame = FrameSizeFault(path, entry); frame.Failed()) {
        report.Fault(what, label + ": " + frame.Reason(), WholeFileInstead());
        return;
    }
    std::string detail = label + ": " + std::to_string(served.size) + " bytes for " +
                         std::to_string(entry.result.size);
    if (!SameAsTree(options, what, label, url, served, WholeFileInstead(), report, detail)) {
        return;
    }
    if (const auto from = earlier.find({entry.name, entry.fromHash}); from != earlier.end()) {
        if (const TStepResult applied = AppliedPatchFault(path, from->second, entry, scratch);
            applied.Failed()) {
            report.Fault(what, label + ": " + applied.Reason(), WholeFileInstead());
            return;
        }
        detail += ", applied to " + from->second + " it makes the listed file";
    }
    report.Ok(what, detail);
}

}  // namespace

// The patches `zaplaty` lists, once the whole files were checked.
void CheckPatches(const TCheckOptions& options, const TProgramProfile& profile, int major,
                  const TNovaverze& info, const TOfferState& state, const TScratchFolder& scratch,
                  TReport& report) {
    // A refused document, or a list a keyed updater does not trust, offers no patch at all.
    if (info.zaplaty.empty() || !state.patchesTrusted ||
        (options.Keyed() && !state.signatureAccepted)) {
        return;
    }
    const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(info.zaplaty);
    if (entries.Failed()) {
        report.Fault("patches", "\"zaplaty\" does not read: " + entries.Failure().Reason(),
                     "no message: the updater ignores every patch and fetches whole files");
        return;
    }
    const auto earlier = EarlierFilesByHash(options, profile, major, info, report);
    std::set<std::pair<std::string, std::string>> listed;
    for (const TPatchEntry& entry : *entries) {
        if (listed.insert({entry.name, entry.fromHash}).second) {
            CheckPatch(options, profile, major, info, state, entry, earlier, scratch, report);
        }
    }
    for (const auto& [key, path] : earlier) {
        const auto meant = state.served.find(key.first);
        if (listed.count(key) == 0 &&
            (meant == state.served.end() || meant->second.hash != key.second)) {
            report.Note("patch", "none listed for " + key.first + " from " + path);
        }
    }
}
