#include "update/patch_route.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "files/folder.h"
#include "files/output_file.h"
#include "patch/patch.h"
#include "platform/file_bytes.h"
#include "system/event_log.h"
#include "trust/signed_update.h"

namespace {

constexpr std::uint64_t kPatchWindow = std::uint64_t{1} << kPatchWindowLogMax;

std::vector<TPatchEntry> NoPatches(const std::string& reason) {
    LogStep("patches ignored, whole files fetched: " + reason);
    return {};
}

// A patch counts only when what it makes is the file the update knows under its name; with keys
// every file is known, without keys a file `otisky` does not name keeps its patch's own result.
std::vector<TPatchEntry> KnownOnly(std::vector<TPatchEntry> entries, const TKnownFiles& known) {
    std::vector<TPatchEntry> usable;
    for (TPatchEntry& entry : entries) {
        const TSignedFile* file = known.Find(entry.name);
        if (file ? !(*file == entry.result) : known.Required()) {
            LogStep("patch of " + entry.name + " from " + entry.fromHash +
                    " ignored: it does not make the listed file");
            continue;
        }
        usable.push_back(std::move(entry));
    }
    return usable;
}

// One patch's transfer: the applier starts at the patch's first byte, so it holds its memory
// only while the transfer runs, and goes as soon as the patch has ended.
class TPatchedBody {
  public:
    TPatchedBody(const TFolder& folder, std::string sourceName, TPatchEntry entry,
                 TOutputFile& target)
        : folder_(folder),
          sourceName_(std::move(sourceName)),
          entry_(std::move(entry)),
          target_(target) {}

    TStepResult Take(const char* data, std::size_t size) {
        if (!applier_) {
            if (TStepResult started = Start(); started.Failed()) {
                return started;
            }
        }
        // The applier stops at the listed size itself: nothing past it reaches the side file.
        return applier_->Feed(data, size);
    }

    // The transfer starts again from the patch's first byte: so does the applier, whose
    // decoding state cannot go back.
    void Restart() { applier_.reset(); }

    TStepResult Check() {
        if (!applier_) {
            // An empty body never started the applier; it is no patch either.
            if (TStepResult started = Start(); started.Failed()) {
                return started;
            }
        }
        // Finished, the applier has made exactly the listed size.
        TStepResult finished = applier_->Finish();
        applier_.reset();
        if (finished.Failed()) {
            return finished;
        }
        if (hash_.FinishHex() != entry_.result.hash) {
            return TStepResult::Failed("patch", "the patch did not make the listed " + entry_.name);
        }
        return {};
    }

  private:
    TStepResult Start() {
        applier_ = std::make_unique<TPatchApplier>();
        (void)hash_.FinishHex();
        if (TStepResult started =
                applier_->Start(folder_, sourceName_, target_, entry_.result.size);
            started.Failed()) {
            return started;
        }
        applier_->ObserveResult(
            [this](const char* data, std::size_t size) { hash_.Add(data, size); });
        return {};
    }

    const TFolder& folder_;
    std::string sourceName_;
    TPatchEntry entry_;
    TOutputFile& target_;
    std::unique_ptr<TPatchApplier> applier_;
    TSha256 hash_;
};

}  // namespace

std::vector<TPatchEntry> UsablePatches(const TNovaverze& info, const TSigningKeys& keys,
                                       std::string_view documentPath, const TKnownFiles& known) {
    if (info.zaplaty.empty()) {
        return {};
    }
    TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(info.zaplaty);
    if (entries.Failed()) {
        return NoPatches("in \"zaplaty\", " + entries.Failure().Reason());
    }
    if (!keys.Required()) {
        return KnownOnly(std::move(entries).Value(), known);
    }
    if (info.podpiszaplat.empty()) {
        return NoPatches("the document has no \"podpiszaplat\"");
    }
    const std::optional<std::string> signature = DecodeBase64(info.podpiszaplat);
    if (!signature || signature->size() != kSignatureBytes) {
        return NoPatches("\"podpiszaplat\" is not base64 of 64 bytes");
    }
    if (!VerifyDetached(keys.keys, SignedPatchListText(documentPath, info.otisky, info.zaplaty),
                        *signature)) {
        return NoPatches("no key of this build accepts the signature of \"zaplaty\"");
    }
    return KnownOnly(std::move(entries).Value(), known);
}

TResultOf<TPatchSource> ReadPatchSource(const TFolder& folder, const std::string& name) {
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, name);
    if (!file) {
        return TStepResult::Failed("patch source", name + " is no regular file here");
    }
    if (file->Size() > kPatchWindow) {
        return TStepResult::Failed("patch source",
                                   name + " is larger than the patch window allows");
    }
    const TResultOf<std::string> hash = Sha256Of(*file);
    if (hash.Failed()) {
        return TStepResult::Failed("patch source", name + " cannot be read");
    }
    return TPatchSource{file->Size(), *hash};
}

std::uint64_t PatchMemory(std::uint64_t sourceSize, std::uint64_t resultSize) {
    return PatchApplyMemory(sourceSize, resultSize);
}

void RouteThroughPatch(TFileDownload& download, const std::string& patchUrl, const TFolder& folder,
                       const std::string& sourceName, const TPatchEntry& entry,
                       std::function<TStepResult()> otherCheck) {
    auto body = std::make_shared<TPatchedBody>(folder, sourceName, entry, *download.file);
    download.url = patchUrl;
    download.expectedLength = static_cast<std::int64_t>(entry.patchSize);
    download.consumeBody = [body](const char* data, std::size_t size) {
        return body->Take(data, size);
    };
    download.restartBody = [body] { body->Restart(); };
    download.check = [body, otherCheck = std::move(otherCheck)]() -> TStepResult {
        if (TStepResult patched = body->Check(); patched.Failed()) {
            return patched;
        }
        return otherCheck ? otherCheck() : TStepResult();
    };
    // A cut transfer goes on from where it broke only within this run, where the applier
    // still holds its state; the side file holds the result, not the patch, so nothing of a
    // patch outlives the run and a later run starts it again from its first byte.
    download.verifiedByHash = false;
    download.failureCancelsOthers = false;
}
