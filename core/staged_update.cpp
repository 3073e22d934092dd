#include "staged_update.h"

#include <functional>
#include <system_error>

#include "event_log.h"
#include "file_ops.h"
#include "launcher.h"
#include "messages.h"
#include "signature.h"
#include "signed_update.h"

TStageResult TStageResult::Failed(std::string message, TStepResult cause) {
    TStageResult result;
    result.message_ = std::move(message);
    result.cause_ =
        cause.Ok() ? TStepResult::Failed("stage", "failed without a cause") : std::move(cause);
    return result;
}

namespace {

// Logs the failure and gives it to the caller with the user's message.
TStageResult StageFailed(const std::string& what, std::string message, TStepResult cause) {
    LogFailure(what, cause);
    return TStageResult::Failed(std::move(message), std::move(cause));
}

constexpr std::size_t kHashChunk = 1 << 20;

// SHA-256 of a held file, read through its own handle.
TResultOf<std::string> Sha256Of(const TFileBytes& file) {
    TSha256 hash;
    for (std::uint64_t offset = 0; offset < file.Size();) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, file.Size() - offset));
        const std::optional<TBytes> bytes = file.ReadAt(offset, length);
        if (!bytes) {
            return TStepResult::Failed("hash", "the file cannot be read");
        }
        hash.Add(bytes->data(), bytes->size());
        offset += length;
    }
    return hash.FinishHex();
}

}  // namespace

// One listed file of the update, from its plan to its commit.
struct TStagedUpdate::TStagedFile {
    const TPlannedFile* plan = nullptr;
    const TFolder* folder = nullptr;
    TOutputFile old;   // what the file held before, to become its ".old"
    TOutputFile body;  // what the server sent
};

// With signing keys, each file's SHA-256 as it is written, held against its signed entry once
// the file is on disk; without keys nothing is hashed.
class TStagedUpdate::TSignedHashes {
  public:
    TSignedHashes(const TNovaverze& info, const TSigningKeys& keys)
        : signed_(SignedFiles(info)), required_(keys.Required()) {}

    // Makes `download` hash its body and fail unless it matches the entry of `listedName`;
    // `otherCheck` runs first.
    void Guard(TFileDownload& download, const std::string& listedName,
               std::function<TStepResult()> otherCheck = {}) const {
        if (!required_) {
            download.check = std::move(otherCheck);
            return;
        }
        download.expectedLength = SignedLength(listedName);
        auto hash = std::make_shared<TSha256>();
        // The blocks as written: the hash takes their buffers instead of a copy of each piece.
        download.observeWritten = [hash](std::vector<char>& block) { hash->AddBlock(block); };
        download.restartBody = [hash] { (void)hash->FinishHex(); };
        // The signed hash proves the whole body, so a cut transfer may go on where it broke.
        download.verifiedByHash = true;
        download.check = [this, hash, listedName, otherCheck]() -> TStepResult {
            if (otherCheck) {
                if (TStepResult checked = otherCheck(); !checked) {
                    return checked;
                }
            }
            return Compare(listedName, hash->FinishHex());
        };
    }

    // A held file, hashed through its own handle and held against its entry again.
    TStepResult Recheck(const TFileBytes& file, const std::string& listedName) const {
        if (!required_) {
            return {};
        }
        const TResultOf<std::string> hash = Sha256Of(file);
        return hash ? Compare(listedName, *hash) : hash.Failure();
    }

  private:
    // Read once: every file of a large update looks its entry up twice.
    static std::map<std::string, TSignedFile> SignedFiles(const TNovaverze& info) {
        TResultOf<std::map<std::string, TSignedFile>> files = ParseHashList(info.otisky);
        return files ? std::move(files).Value() : std::map<std::string, TSignedFile>();
    }

    const TSignedFile* SignedFileOf(const std::string& listedName) const {
        const auto at = signed_.find(listedName);
        return at == signed_.end() ? nullptr : &at->second;
    }

    // A transfer stops as soon as it passes the signed size.
    std::int64_t SignedLength(const std::string& listedName) const {
        const TSignedFile* signedFile = SignedFileOf(listedName);
        return signedFile ? static_cast<std::int64_t>(signedFile->size) : -1;
    }

    TStepResult Compare(const std::string& listedName, const std::string& hash) const {
        const TSignedFile* expected = SignedFileOf(listedName);
        if (!expected || expected->hash != hash) {
            return TStepResult::Failed("hash",
                                       listedName + " is not the file the publisher signed");
        }
        return {};
    }

    const std::map<std::string, TSignedFile> signed_;
    bool required_;
};

TStagedUpdate::TStagedUpdate(const TFolder& program, const TProgramProfile& profile, int major,
                             const TNovaverze& info, const TSigningKeys& keys)
    : program_(program),
      profile_(profile),
      major_(major),
      info_(info),
      hashes_(std::make_unique<TSignedHashes>(info, keys)) {}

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
        if (folder->OpenBelow(program_, components)) {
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

TStageResult TStagedUpdate::CheckNames() {
    TResultOf<TUpdatePlan> plan =
        PlanUpdate(ListedNames(info_.soubory), profile_.tmpExe,
                   [this](const std::vector<std::string>& folders, const std::string& file) {
                       return KindBelow(folders, file);
                   });
    if (!plan) {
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

TStageResult TStagedUpdate::MakeOldCopies() {
    for (const auto& file : files_) {
        if (file->plan->old != TOldRule::KeepPrevious) {
            continue;
        }
        const TFolder& folder = *file->folder;
        const std::string& name = file->plan->file;
        // The file itself is replaced by a rename, so a second name of it is its whole copy.
        TStepResult copied = file->old.CreateLinkTo(folder, file->plan->OldName(), name);
        if (!copied) {
            copied = file->old.Create(folder, file->plan->OldName());
            if (copied) {
                copied = CopyInto(folder, name, file->old);
            }
        }
        if (!copied) {
            return StageFailed("copy of " + file->plan->name + " to its .old",
                               msg::OldCopyFailedMessage(file->plan->name), copied);
        }
        file->old.LetGoOfFinished();
    }
    return {};
}

TStageResult TStagedUpdate::CreateSideFiles() {
    if (TStepResult created = build_.Create(program_, profile_.tmpExe); !created) {
        return StageFailed("side file of the new build", msg::NewBuildFailedMessage(), created);
    }
    for (const auto& file : files_) {
        if (TStepResult created = file->body.Create(*file->folder, file->plan->file); !created) {
            return StageFailed("side file of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), created);
        }
    }
    return {};
}

// The message of the failure the steps' order names first: the new build's, else the first
// failed file in list order. Downloads cancelled because of another failure do not count.
std::string TStagedUpdate::FirstFailureMessage(const std::vector<TFileDownload>& downloads) const {
    if (!downloads.front().result && !downloads.front().cancelled) {
        return msg::NewBuildFailedMessage();
    }
    for (std::size_t index = 1; index < downloads.size(); ++index) {
        if (!downloads[index].result && !downloads[index].cancelled) {
            return msg::FileFailedMessage(files_[index - 1]->plan->name);
        }
    }
    return msg::NewBuildFailedMessage();
}

TStageResult TStagedUpdate::Fetch(const TDownloadObserver& observer) {
    std::vector<TFileDownload> downloads;
    TFileDownload buildDownload;
    buildDownload.url = ExeUrl(profile_, major_);
    buildDownload.file = &build_;
    hashes_->Guard(buildDownload, profile_.tmpExe, [this]() -> TStepResult {
        if (!IsWindowsExecutable(program_, build_.SideName())) {
            return TStepResult::Failed("check", "the new build is not a complete executable");
        }
        return {};
    });
    downloads.push_back(std::move(buildDownload));
    for (const auto& file : files_) {
        TFileDownload download;
        download.url = FileUrl(profile_, major_, file->plan->name);
        download.file = &file->body;
        hashes_->Guard(download, file->plan->name);
        downloads.push_back(std::move(download));
    }
    LogStep("fetching " + std::to_string(downloads.size()) + " files, up to " +
            std::to_string(kParallelDownloads) + " at once");
    if (DownloadAll(downloads, kParallelDownloads, observer)) {
        LogStep("every file has arrived");
        return {};
    }
    TStepResult first;
    for (const TFileDownload& download : downloads) {
        if (!download.result && !download.cancelled) {
            LogFailure("download of " + download.url, download.result);
            if (first) {
                first = download.result;
            }
        }
    }
    return TStageResult::Failed(FirstFailureMessage(downloads), first);
}

TStageResult TStagedUpdate::Commit() {
    // Every file that arrived goes to disk at once, before the first rename.
    std::vector<TOutputFile*> arrived{&build_};
    for (const auto& file : files_) {
        arrived.push_back(&file->body);
    }
    StartCheckingHeldSideFile();
    if (TStepResult flushed = FlushAll(arrived); !flushed) {
        return StageFailed("flush of the files that arrived", msg::NewBuildFailedMessage(),
                           flushed);
    }
    // Whatever took a side file's name since it was written fails the update before anything
    // is replaced.
    if (TStepResult named = build_.StillNamed(); !named) {
        return StageFailed("the new build's side file", msg::NewBuildFailedMessage(), named);
    }
    for (const auto& file : files_) {
        if (TStepResult named = file->body.StillNamed(); !named) {
            return StageFailed("the side file of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), named);
        }
    }
    for (const auto& file : files_) {
        if (file->plan->old == TOldRule::KeepPrevious) {
            if (TStepResult placed = file->old.CommitUnflushed(); !placed) {
                return StageFailed("rename of the .old copy of " + file->plan->name,
                                   msg::OldCopyFailedMessage(file->plan->name), placed);
            }
            LogStep("renamed into place: " + file->plan->name + ".old");
        }
    }
    for (const auto& file : files_) {
        if (TStepResult placed = file->body.CommitUnflushed(); !placed) {
            return StageFailed("rename of " + file->plan->name,
                               msg::FileFailedMessage(file->plan->name), placed);
        }
        LogStep("renamed into place: " + file->plan->name);
    }
    // Only once each file is in place: a kill before leaves the earlier copy where it was.
    for (const auto& file : files_) {
        if (file->plan->old == TOldRule::RemoveStale) {
            if (!file->folder->Remove(file->plan->OldName())) {
                return StageFailed("removal of the stale " + file->plan->name + ".old",
                                   msg::OldCopyFailedMessage(file->plan->name),
                                   FailedWithSystemError("remove"));
            }
            LogStep("removed the earlier " + file->plan->name + ".old");
        }
    }
    if (TStepResult placed = build_.CommitUnflushed(); !placed) {
        return StageFailed("rename of the new build", msg::NewBuildFailedMessage(), placed);
    }
    LogStep("renamed into place: the new build");
    std::vector<const TFolder*> folders{&program_};
    for (const auto& [key, folder] : folders_) {
        if (folder) {
            folders.push_back(folder.get());
        }
    }
    for (const TFolder* folder : folders) {
        if (TStepResult flushed = folder->Flush(); !flushed) {
            return StageFailed("flush of " + folder->Path(), msg::NewBuildFailedMessage(), flushed);
        }
    }
    return {};
}

// Reading and hashing the new build again takes as long as the batch flush; where the side
// file can be held beside its writer, both run at once. Without a hold here, HoldNewBuild holds
// the build by its name after the commit instead.
void TStagedUpdate::StartCheckingHeldSideFile() {
    if (!CanHoldWhileWritten()) {
        return;
    }
    heldBuild_ = HoldFileIn(program_, build_.SideName());
    if (!heldBuild_) {
        LogStep("the new build's side file cannot be held yet; it is held after the commit");
        return;
    }
    try {
        heldBuildCheck_ = std::async(std::launch::async, [this] { return CheckHeldBuild(); });
    } catch (const std::system_error& error) {
        heldBuild_.reset();
        LogStep(std::string("no thread for the new build's check (") + error.what() +
                "); it is checked after the commit");
    }
}

// A complete executable and, with keys, the signed one, read through the hold.
TStepResult TStagedUpdate::CheckHeldBuild() const {
    if (!IsCompleteWindowsExecutable(*heldBuild_)) {
        return TStepResult::Failed("check", profile_.tmpExe + " is no complete executable");
    }
    return hashes_->Recheck(*heldBuild_, profile_.tmpExe);
}

TStepResult TStagedUpdate::HoldAndCheckByName() {
    // Opened by name after the commit: whatever took the name before this open fails below,
    // and from here on every check and the start go through this hold.
    heldBuild_ = HoldFileIn(program_, profile_.tmpExe);
    return heldBuild_ ? CheckHeldBuild() : FailedWithSystemError("hold " + profile_.tmpExe);
}

TStepResult TStagedUpdate::ConfirmHeldSideFile() {
    TStepResult checked = heldBuildCheck_.get();
    // The commit renamed the side file by name: the name must now lead to the file checked.
    if (checked && !heldBuild_->IsNamed(program_, profile_.tmpExe)) {
        checked = TStepResult::Failed("hold", profile_.tmpExe + " is not the side file checked");
    }
    return checked;
}

TStageResult TStagedUpdate::HoldNewBuild() {
    const TStepResult checked =
        heldBuildCheck_.valid() ? ConfirmHeldSideFile() : HoldAndCheckByName();
    if (!checked) {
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
    if (!program_.IsAt(dir)) {
        return TStepResult::Failed("start", dir + " is no longer the folder that was updated");
    }
    return StartProgram(dir + profile_.tmpExe, dir);
}
