#include "update/staged_update.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "files/file_ops.h"
#include "messages.h"
#include "pe/pe_image.h"
#include "system/event_log.h"
#include "system/launcher.h"
#include "trust/signature.h"
#include "trust/signed_update.h"
#include "update/patch_route.h"

namespace {

// The cause with the message the user reads in place of any text of its own.
TStepResult WithUserMessage(TStepResult cause, std::string message) {
    if (cause.Ok()) {
        cause = TStepResult::Failed("stage", "failed without a cause");
    }
    return std::move(cause).ForUser(std::move(message));
}

// Logs the failure and gives it to the caller with the user's message.
TStepResult StageFailed(const std::string& what, std::string message, TStepResult cause) {
    LogFailure(what, cause);
    return WithUserMessage(std::move(cause), std::move(message));
}

}  // namespace

// One listed file of the update, from its plan to its commit.
struct TStagedUpdate::TStagedFile {
    const TPlannedFile* plan = nullptr;
    const TFolder* folder = nullptr;
    TOutputFile old;   // what the file held before, to become its ".old"
    TOutputFile body;  // what the server sent
};

// Each file the update knows by size and hash (with keys every file, without keys those a
// well-formed `otisky` names) is hashed as it is written and held against its entry once it is
// on disk; any other file is fetched as it comes.
class TStagedUpdate::TKnownHashes {
  public:
    TKnownHashes(const TNovaverze& info, const TSigningKeys& keys)
        : known_(info, keys.Required()) {}

    // Makes `download` hash its body and fail unless it matches the entry of `listedName`;
    // `otherCheck` runs first.
    void Guard(TFileDownload& download, const std::string& listedName,
               std::function<TStepResult()> otherCheck = {}) const {
        const TSignedFile* entry = known_.Find(listedName);
        if (!entry && !known_.Required()) {
            download.check = std::move(otherCheck);
            return;
        }
        download.expectedLength = entry ? static_cast<std::int64_t>(entry->size) : -1;
        auto hash = std::make_shared<TSha256>();
        // The blocks as written: the hash takes their buffers instead of a copy of each piece.
        download.observeWritten = [hash](std::vector<char>& block) { hash->AddBlock(block); };
        download.restartBody = [hash] { (void)hash->FinishHex(); };
        // The listed hash proves the whole body, so a cut transfer may go on where it broke.
        download.verifiedByHash = true;
        download.check = [this, hash, listedName, otherCheck]() -> TStepResult {
            if (otherCheck) {
                if (TStepResult checked = otherCheck(); checked.Failed()) {
                    return checked;
                }
            }
            return Compare(listedName, hash->FinishHex());
        };
    }

    // Whether files of `listedName` are held to an entry at all.
    bool Checks(const std::string& listedName) const {
        return known_.Find(listedName) != nullptr || known_.Required();
    }

    // A held file, hashed through its own handle and held against its entry again.
    TStepResult Recheck(const TFileBytes& file, const std::string& listedName) const {
        if (!Checks(listedName)) {
            return {};
        }
        const TResultOf<std::string> hash = Sha256Of(file);
        return hash.Ok() ? Compare(listedName, *hash) : hash.Failure();
    }

    const TKnownFiles& Known() const { return known_; }

  private:
    TStepResult Compare(const std::string& listedName, const std::string& hash) const {
        const TSignedFile* expected = known_.Find(listedName);
        if (!expected || expected->hash != hash) {
            return TStepResult::Failed(
                "hash", listedName + " is not the file " +
                            (known_.Required() ? "the publisher signed" : "the document lists"));
        }
        return {};
    }

    const TKnownFiles known_;
};

TStagedUpdate::TStagedUpdate(THttpLibrary& http, const TFolder& program,
                             const TProgramProfile& profile, int major, const TNovaverze& info,
                             const TSigningKeys& keys)
    : http_(http),
      program_(program),
      profile_(profile),
      major_(major),
      info_(info),
      keys_(keys),
      hashes_(std::make_unique<TKnownHashes>(info, keys)) {}

TStagedUpdate::~TStagedUpdate() = default;

const TFolder* TStagedUpdate::FolderFor(const std::vector<std::string>& components) {
    if (components.empty()) {
        return &program_;
    }
    std::string path;
    for (const std::string& component : components) {
        path += component + '/';
    }
    const std::string key = LocalNameKey(path);
    auto found = folders_.find(key);
    if (found == folders_.end()) {
        auto folder = std::make_unique<TFolder>();
        // Every folder on the way must be a real one, never a link out of the program folder.
        if (folder->OpenBelow(program_, components).Ok()) {
            folder->RemoveLeftovers();
        } else {
            folder.reset();
        }
        found = folders_.emplace(key, std::move(folder)).first;
    }
    return found->second.get();
}

TEntryKind TStagedUpdate::KindBelow(const std::vector<std::string>& components,
                                    const std::string& file) {
    const TFolder* folder = FolderFor(components);
    return folder == nullptr ? TEntryKind::Other : folder->KindOf(file);
}

TStepResult TStagedUpdate::CheckNames() {
    TResultOf<TUpdatePlan> plan =
        PlanUpdate(ListedNames(info_.soubory), profile_.tmpExe,
                   [this](const std::vector<std::string>& folders, const std::string& file) {
                       return KindBelow(folders, file);
                   });
    if (plan.Failed()) {
        const TStepResult& refusal = plan.Failure();
        const std::string& name = refusal.Reason();
        return StageFailed("listed name " + name,
                           refusal.Step() == kOldNameTaken ? msg::OldCopyFailedMessage(name)
                                                           : msg::FileFailedMessage(name),
                           refusal);
    }
    plan_ = std::move(plan).Value();
    for (const TPlannedFile& planned : plan_.files) {
        auto file = std::make_unique<TStagedFile>();
        file->plan = &planned;
        file->folder = FolderFor(planned.folders);
        files_.push_back(std::move(file));
    }
    const TEntryKind build = program_.KindOf(profile_.tmpExe);
    if (build != TEntryKind::File && build != TEntryKind::Missing) {
        return StageFailed("name of the new build", msg::NewBuildFailedMessage(),
                           TStepResult::Failed("check name", profile_.tmpExe + " is not a file"));
    }
    return {};
}

TStepResult TStagedUpdate::MakeOldCopies() {
    for (const auto& file : files_) {
        if (file->plan->old != TOldRule::KeepPrevious) {
            continue;
        }
        const TFolder& folder = *file->folder;
        const std::string& name = file->plan->file;
        // The file itself is replaced by a rename, so a second name of it is its whole copy.
        TStepResult copied = file->old.CreateLinkTo(folder, file->plan->OldName(), name);
        if (copied.Failed()) {
            copied = file->old.Create(folder, file->plan->OldName());
            if (copied.Ok()) {
                copied = CopyInto(folder, name, file->old);
            }
        }
        if (copied.Failed()) {
            return StageFailed("copy of " + file->plan->name + " to its .old",
                               msg::OldCopyFailedMessage(file->plan->name), copied);
        }
        file->old.LetGoOfFinished();
    }
    return {};
}

TStepResult TStagedUpdate::CreateSideFiles() {
    if (TStepResult created = build_.Create(program_, profile_.tmpExe); created.Failed()) {
        return StageFailed("side file of the new build", msg::NewBuildFailedMessage(), created);
    }
    // Held from its first byte, so the hash taken as it is written is the hash of what starts.
    heldBuild_ = build_.HoldWhileWriting();
    for (const auto& file : files_) {
        if (TStepResult created = file->body.Create(*file->folder, file->plan->file);
            created.Failed()) {
            return StageFailed("side file of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), created);
        }
    }
    return {};
}

// One file the fetch brings: the new build or a listed file, with the installed file a patch
// would apply to and the patch chosen for it, if any.
struct TStagedUpdate::TFetchItem {
    std::string listedName;  // as `otisky` and `zaplaty` name it
    std::string url;         // the whole file's address
    TOutputFile* side = nullptr;
    const TFolder* folder = nullptr;  // where the installed file lies; nullptr: nowhere
    std::string sourceName;
    // The file of `folder` its side file replaces: the new build's own name, or the listed one.
    std::string installedName;
    bool isBuild = false;
    // Its side file holds the installed copy, which already was the file the update knows.
    bool fromInstalled = false;
    std::optional<TPatchEntry> patch;
    std::uint64_t sourceSize = 0;

    std::string FailureMessage() const {
        return isBuild ? msg::NewBuildFailedMessage() : msg::FileFailedMessage(listedName);
    }
};

namespace {

// The bar over every round of the fetch: what earlier rounds announced and received stays
// counted, so the received figure never goes back, also when a patch gives way to its file.
class TRoundProgress {
  public:
    explicit TRoundProgress(const TDownloadObserver& outer) : outer_(outer) {}

    TDownloadObserver ForRound() {
        TDownloadObserver observer;
        observer.onProgress = [this](std::int64_t announced, std::int64_t received) {
            round_ = {announced, received};
            if (outer_.onProgress) {
                outer_.onProgress(before_.first + announced, before_.second + received);
            }
        };
        observer.onIdle = outer_.onIdle;
        return observer;
    }

    void EndRound() {
        before_.first += round_.first;
        before_.second += round_.second;
        round_ = {0, 0};
    }

  private:
    const TDownloadObserver& outer_;
    std::pair<std::int64_t, std::int64_t> before_{0, 0};
    std::pair<std::int64_t, std::int64_t> round_{0, 0};
};

}  // namespace

namespace {

// Copies all of `from` into `to`, hashing the bytes as they are written, and succeeds only when
// they are exactly `expected`; the window is served meanwhile as during a transfer.
TStepResult CopyKnownFile(const TFileBytes& from, TOutputFile& to, const TSignedFile& expected,
                          const std::function<void()>& onIdle) {
    constexpr std::size_t kPiece = 1 << 20;
    constexpr auto kIdleEvery = std::chrono::milliseconds(50);
    if (from.Size() != expected.size) {
        return TStepResult::Failed("copy", "the installed copy has another size");
    }
    TSha256 hash;
    auto served = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < from.Size();) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, from.Size() - offset));
        const std::optional<TBytes> bytes = from.ReadAt(offset, length);
        if (!bytes) {
            return TStepResult::Failed("copy", "the installed copy cannot be read");
        }
        hash.Add(bytes->data(), bytes->size());
        if (TStepResult written = to.Write(reinterpret_cast<const char*>(bytes->data()), length);
            written.Failed()) {
            return written;
        }
        offset += length;
        if (onIdle && std::chrono::steady_clock::now() - served >= kIdleEvery) {
            onIdle();
            served = std::chrono::steady_clock::now();
        }
    }
    if (hash.FinishHex() != expected.hash) {
        return TStepResult::Failed("copy", "the installed copy is not the listed file");
    }
    return {};
}

}  // namespace

// A file whose installed copy already has the size and hash the update knows it by is not
// fetched: that copy is written into its side file, hashed as it goes, and committed with the
// others, so the ".old" rule and the commit stay as for any file. Read through the held folder,
// never through a link; a copy that turns out otherwise is emptied and the file fetched.
TResultOf<bool> TStagedUpdate::TakeInstalledCopy(const TFetchItem& item,
                                                 const TDownloadObserver& observer) {
    const TSignedFile* known = hashes_->Known().Find(item.listedName);
    if (known == nullptr || item.folder == nullptr ||
        item.folder->KindOf(item.installedName) != TEntryKind::File) {
        return false;
    }
    const std::unique_ptr<TFileBytes> installed = OpenFileBytesIn(*item.folder, item.installedName);
    if (!installed || installed->Size() != known->size) {
        return false;
    }
    TStepResult copied = CopyKnownFile(*installed, *item.side, *known, observer.onIdle);
    if (copied.Ok()) {
        if (const std::function<TStepResult()> check = CheckOf(item); check) {
            copied = check();
        }
    }
    if (copied.Failed()) {
        LogStep("the installed " + item.listedName + " is fetched all the same: " + copied.Text());
        if (TStepResult emptied = item.side->Truncate(); emptied.Failed()) {
            return emptied;
        }
        return false;
    }
    LogStep("not fetched, the installed copy is the listed file: " + item.listedName + " (" +
            std::to_string(known->size) + " bytes)");
    return true;
}

std::vector<TStagedUpdate::TFetchItem> TStagedUpdate::FetchItems() {
    std::vector<TFetchItem> items;
    TFetchItem build;
    build.listedName = profile_.tmpExe;
    build.url = ExeUrl(profile_, major_);
    build.side = &build_;
    // The new build is patched against the executable the user picked.
    build.folder = &program_;
    build.sourceName = profile_.exe;
    build.installedName = profile_.tmpExe;
    build.isBuild = true;
    items.push_back(std::move(build));
    for (const auto& file : files_) {
        TFetchItem item;
        item.listedName = file->plan->name;
        item.url = FileUrl(profile_, major_, file->plan->name);
        item.side = &file->body;
        item.folder = file->folder;
        item.sourceName = file->plan->file;
        item.installedName = file->plan->file;
        items.push_back(std::move(item));
    }
    return items;
}

// A file is hashed only when some patch names it, so an update without patches reads nothing
// it did not read before.
void TStagedUpdate::ChoosePatches(std::vector<TFetchItem>& items) const {
    const std::vector<TPatchEntry> patches =
        UsablePatches(info_, keys_, InfoUrl(profile_, major_).substr(UpdateServerRoot().size()),
                      hashes_->Known());
    for (TFetchItem& item : items) {
        const auto named = [&item](const TPatchEntry& entry) {
            return entry.name == item.listedName;
        };
        if (item.fromInstalled || item.folder == nullptr ||
            item.folder->KindOf(item.sourceName) == TEntryKind::Missing ||
            std::none_of(patches.begin(), patches.end(), named)) {
            continue;
        }
        const TResultOf<TPatchSource> source = ReadPatchSource(*item.folder, item.sourceName);
        if (source.Failed()) {
            LogFailure("patch of " + item.listedName + " not used", source.Failure());
            continue;
        }
        const auto match = std::find_if(patches.begin(), patches.end(), [&](const TPatchEntry& e) {
            return named(e) && e.fromHash == source->hash;
        });
        if (match == patches.end()) {
            LogStep("no patch of " + item.listedName + " from the installed " + source->hash);
            continue;
        }
        item.patch = *match;
        item.sourceSize = source->size;
    }
}

std::function<TStepResult()> TStagedUpdate::CheckOf(const TFetchItem& item) {
    if (!item.isBuild) {
        return {};
    }
    return [this]() -> TStepResult {
        // The build has arrived whole. Read through the hold where there is one: an open by
        // name would look like someone else's.
        if (heldBuild_) {
            heldBuild_->EndOfOwnWrites();
        }
        if (heldBuild_ ? !IsCompleteWindowsExecutable(*heldBuild_)
                       : !IsWindowsExecutable(program_, build_.SideName())) {
            return TStepResult::Failed("check", "the new build is not a complete executable");
        }
        return {};
    };
}

TFileDownload TStagedUpdate::WholeDownload(const TFetchItem& item) {
    TFileDownload download;
    download.url = item.url;
    download.file = item.side;
    hashes_->Guard(download, item.listedName, CheckOf(item));
    return download;
}

// The patch's result is the known file where the update knows one (UsablePatches keeps no
// other), so its own check is the known one.
TFileDownload TStagedUpdate::PatchDownload(const TFetchItem& item) {
    TFileDownload download;
    download.file = item.side;
    RouteThroughPatch(download, PatchAddress(item.url, item.patch->fromHash), *item.folder,
                      item.sourceName, *item.patch, CheckOf(item));
    return download;
}

TStepResult TStagedUpdate::TakeInstalledCopies(std::vector<TFetchItem>& items,
                                               const TDownloadObserver& observer) {
    for (TFetchItem& item : items) {
        const TResultOf<bool> taken = TakeInstalledCopy(item, observer);
        if (taken.Failed()) {
            return StageFailed("side file of " + item.listedName, item.FailureMessage(),
                               taken.Failure());
        }
        item.fromInstalled = *taken;
    }
    return {};
}

std::vector<std::size_t> TStagedUpdate::NextRound(const std::vector<TFetchItem>& items,
                                                  std::vector<std::size_t>& whole,
                                                  std::deque<std::size_t>& patched,
                                                  std::size_t& wholeCount) {
    std::vector<std::size_t> round = std::move(whole);
    whole.clear();
    wholeCount = round.size();
    std::uint64_t memory = 0;
    while (!patched.empty()) {
        const TFetchItem& next = items[patched.front()];
        const std::uint64_t needs = PatchMemory(next.sourceSize, next.patch->result.size);
        if (round.size() > wholeCount && memory + needs > kPatchMemoryBudget) {
            break;
        }
        memory += needs;
        round.push_back(patched.front());
        patched.pop_front();
    }
    return round;
}

TStepResult TStagedUpdate::FetchRound(std::vector<TFetchItem>& items,
                                      const std::vector<std::size_t>& round, std::size_t wholeCount,
                                      const TDownloadObserver& observer,
                                      std::vector<std::size_t>& whole) {
    std::vector<TFileDownload> downloads;
    for (std::size_t at = 0; at < round.size(); ++at) {
        const TFetchItem& item = items[round[at]];
        downloads.push_back(at < wholeCount ? WholeDownload(item) : PatchDownload(item));
    }
    LogStep("fetching " + std::to_string(round.size()) + " files (" +
            std::to_string(round.size() - wholeCount) + " as patches), up to " +
            std::to_string(kParallelDownloads) + " at once");
    DownloadAll(http_, downloads, kParallelDownloads, observer);
    std::optional<std::size_t> firstFailed;
    for (std::size_t at = 0; at < round.size(); ++at) {
        const TFileDownload& download = downloads[at];
        const std::size_t index = round[at];
        if (download.result.Ok() || IsCancelledDownload(download.result)) {
            continue;
        }
        if (at >= wholeCount) {
            LogFailure("patch " + download.url, download.result);
            LogStep("the whole " + items[index].listedName + " follows its patch");
            if (TStepResult emptied = items[index].side->Truncate(); emptied.Failed()) {
                return StageFailed("side file of " + items[index].listedName,
                                   items[index].FailureMessage(), emptied);
            }
            whole.push_back(index);
            continue;
        }
        LogFailure("download of " + download.url, download.result);
        if (!firstFailed || index < round[*firstFailed]) {
            firstFailed = at;
        }
    }
    if (firstFailed) {
        return WithUserMessage(downloads[*firstFailed].result,
                               items[round[*firstFailed]].FailureMessage());
    }
    std::sort(whole.begin(), whole.end());
    return {};
}

TStepResult TStagedUpdate::Fetch(const TDownloadObserver& observer) {
    if (const TStepResult& fault = hashes_->Known().Fault(); fault.Failed()) {
        LogFailure("\"otisky\" ignored, the files are fetched unchecked", fault);
    }
    std::vector<TFetchItem> items = FetchItems();
    if (TStepResult taken = TakeInstalledCopies(items, observer); taken.Failed()) {
        return taken;
    }
    ChoosePatches(items);
    std::vector<std::size_t> whole;
    std::deque<std::size_t> patched;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (items[index].fromInstalled) {
            continue;
        }
        if (items[index].patch) {
            patched.push_back(index);
        } else {
            whole.push_back(index);
        }
    }
    TRoundProgress progress(observer);
    // Each round fetches the whole files due and as many patches as the memory budget allows;
    // the files of failed patches come in the next one.
    while (!whole.empty() || !patched.empty()) {
        std::size_t wholeCount = 0;
        const std::vector<std::size_t> round = NextRound(items, whole, patched, wholeCount);
        if (TStepResult fetched = FetchRound(items, round, wholeCount, progress.ForRound(), whole);
            fetched.Failed()) {
            return fetched;
        }
        progress.EndRound();
    }
    LogStep("every file has arrived");
    return {};
}

TStepResult TStagedUpdate::Commit() {
    for (TStepResult (TStagedUpdate::*step)() : {
             &TStagedUpdate::FlushArrived,
             &TStagedUpdate::CheckSideFilesStillOurs,
             &TStagedUpdate::PlaceOldCopies,
             &TStagedUpdate::PlaceFiles,
             &TStagedUpdate::RemoveStaleOldCopies,
             &TStagedUpdate::PlaceBuild,
             &TStagedUpdate::FlushFolders,
         }) {
        if (TStepResult done = (this->*step)(); done.Failed()) {
            return done;
        }
    }
    return {};
}

// Every file that arrived goes to disk at once, before the first rename.
TStepResult TStagedUpdate::FlushArrived() {
    std::vector<TOutputFile*> arrived{&build_};
    for (const auto& file : files_) {
        arrived.push_back(&file->body);
    }
    if (TStepResult flushed = FlushAll(arrived); flushed.Failed()) {
        return StageFailed("flush of the files that arrived", msg::NewBuildFailedMessage(),
                           flushed);
    }
    return {};
}

// Whatever took a side file's name or changed the held build since it was written fails the
// update before anything is replaced.
TStepResult TStagedUpdate::CheckSideFilesStillOurs() {
    if (TStepResult named = build_.StillNamed(); named.Failed()) {
        return StageFailed("the new build's side file", msg::NewBuildFailedMessage(), named);
    }
    if (heldBuild_) {
        if (TStepResult same = HeldBuildStillHashed(false); same.Failed()) {
            return StageFailed("the new build's side file", msg::NewBuildFailedMessage(), same);
        }
    }
    for (const auto& file : files_) {
        if (TStepResult named = file->body.StillNamed(); named.Failed()) {
            return StageFailed("the side file of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), named);
        }
        if (file->plan->old == TOldRule::KeepPrevious) {
            if (TStepResult named = file->old.StillNamed(); named.Failed()) {
                return StageFailed("the .old copy of " + file->plan->name,
                                   msg::OldCopyFailedMessage(file->plan->name), named);
            }
        }
    }
    return {};
}

TStepResult TStagedUpdate::PlaceOldCopies() {
    for (const auto& file : files_) {
        if (file->plan->old == TOldRule::KeepPrevious) {
            if (TStepResult placed = file->old.CommitUnflushed(); placed.Failed()) {
                return StageFailed("rename of the .old copy of " + file->plan->name,
                                   msg::OldCopyFailedMessage(file->plan->name), placed);
            }
            LogStep("renamed into place: " + file->plan->name + ".old");
        }
    }
    return {};
}

TStepResult TStagedUpdate::PlaceFiles() {
    for (const auto& file : files_) {
        if (TStepResult placed = file->body.CommitUnflushed(); placed.Failed()) {
            return StageFailed("rename of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), placed);
        }
        LogStep("renamed into place: " + file->plan->name);
    }
    return {};
}

// Only once each file is in place: a kill before leaves the earlier copy where it was.
TStepResult TStagedUpdate::RemoveStaleOldCopies() {
    for (const auto& file : files_) {
        if (file->plan->old == TOldRule::RemoveStale) {
            if (TStepResult removed = file->folder->Remove(file->plan->OldName());
                removed.Failed()) {
                return StageFailed("removal of the stale " + file->plan->name + ".old",
                                   msg::OldCopyFailedMessage(file->plan->name), removed);
            }
            LogStep("removed the earlier " + file->plan->name + ".old");
        }
    }
    return {};
}

TStepResult TStagedUpdate::PlaceBuild() {
    if (TStepResult placed = build_.CommitUnflushed(); placed.Failed()) {
        return StageFailed("rename of the new build", msg::NewBuildFailedMessage(), placed);
    }
    LogStep("renamed into place: the new build");
    return {};
}

TStepResult TStagedUpdate::FlushFolders() {
    std::vector<const TFolder*> folders{&program_};
    for (const auto& [key, folder] : folders_) {
        if (folder) {
            folders.push_back(folder.get());
        }
    }
    for (const TFolder* folder : folders) {
        if (TStepResult flushed = folder->Flush(); flushed.Failed()) {
            return StageFailed("flush of " + folder->Path(), msg::NewBuildFailedMessage(), flushed);
        }
    }
    return {};
}

// The held build is still the file its hash was taken of as it was written: the system vouches
// that nothing else opened or wrote it since, or else it is read and hashed again here. Where
// nothing watches it, the one read after the commit (`readUnwatched`) is all there is, as on a
// system that lets anyone allowed to write it do so unseen.
TStepResult TStagedUpdate::HeldBuildStillHashed(bool readUnwatched) const {
    const THeldSince since = heldBuild_->Since();
    if (since == THeldSince::Untouched || (since == THeldSince::Unwatched && !readUnwatched) ||
        !hashes_->Checks(profile_.tmpExe)) {
        return {};
    }
    LogStep(
        "nothing vouches that the new build is untouched since it was written (another "
        "program opened or wrote it, or the system cannot tell); it is read and hashed again");
    return hashes_->Recheck(*heldBuild_, profile_.tmpExe);
}

// A complete executable, and the hashed one, under its name.
TStepResult TStagedUpdate::ConfirmHeldBuild() const {
    if (!heldBuild_->IsNamed(program_, profile_.tmpExe)) {
        return TStepResult::Failed("hold", profile_.tmpExe + " is not the side file written");
    }
    if (!IsCompleteWindowsExecutable(*heldBuild_)) {
        return TStepResult::Failed("check", profile_.tmpExe + " is no complete executable");
    }
    return HeldBuildStillHashed(true);
}

// Where no hold could be taken beside the writer (Windows), the build is held by its name
// after the commit: whatever took the name before this open fails here, and its bytes are
// read and hashed once through the hold, which from then on lets nothing write them.
TStepResult TStagedUpdate::HoldAndCheckByName() {
    TResultOf<std::unique_ptr<THeldFile>> held = HoldFileIn(program_, profile_.tmpExe);
    if (held.Failed()) {
        return held.Failure();
    }
    heldBuild_ = std::move(held).Value();
    if (!IsCompleteWindowsExecutable(*heldBuild_)) {
        return TStepResult::Failed("check", profile_.tmpExe + " is no complete executable");
    }
    return hashes_->Recheck(*heldBuild_, profile_.tmpExe);
}

TStepResult TStagedUpdate::HoldNewBuild() {
    const TStepResult checked = heldBuild_ ? ConfirmHeldBuild() : HoldAndCheckByName();
    if (checked.Failed()) {
        heldBuild_.reset();
        program_.Remove(profile_.tmpExe);
        return StageFailed(profile_.tmpExe + " is no longer the checked build",
                           msg::NewBuildFailedMessage(), checked);
    }
    LogStep("the new build is held and checked");
    return {};
}

TStepResult TStagedUpdate::Start(const std::string& dir) const {
    // The start goes by path: just before it, the path must still lead to the held folder and
    // the name in it to the held build.
    if (!heldBuild_ || !heldBuild_->IsNamed(program_, profile_.tmpExe)) {
        return TStepResult::Failed("start", profile_.tmpExe + " is no longer the checked build");
    }
    if (TStepResult same = HeldBuildStillHashed(false); same.Failed()) {
        return same;
    }
    if (!program_.IsAt(dir)) {
        return TStepResult::Failed("start", dir + " is no longer the folder that was updated");
    }
    return StartProgram(dir + profile_.tmpExe, dir);
}
