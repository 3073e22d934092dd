#pragma once

// An update staged beside the program it replaces: each stage one member, called in the order
// the procedure names them, and each leaving the folder so that a failure or a kill changes
// nothing a user relies on. A stage that fails carries the message the user reads (UserText)
// beside the cause the log keeps. Whatever is not committed is removed when this object goes.
// No Qt.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UProfiles.h"
#include "document/update_record.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "platform/file_bytes.h"
#include "transfer/download.h"
#include "trust/signature.h"
#include "update/update_plan.h"

// At most this many files of an update are fetched at once.
inline constexpr std::size_t kParallelDownloads = 6;

class TStagedUpdate {
  public:
    // The update of the held `program` folder to what `info` (fetched and checked) offers;
    // with `keys`, every file must match its signed size and hash, and without keys every file
    // a well-formed `otisky` names its listed ones; the files come through `http`. Every
    // reference must outlive this object.
    TStagedUpdate(THttpLibrary& http, const TFolder& program, const TProgramProfile& profile,
                  int major, const TNovaverze& info, const TSigningKeys& keys);
    ~TStagedUpdate();
    TStagedUpdate(const TStagedUpdate&) = delete;
    TStagedUpdate& operator=(const TStagedUpdate&) = delete;

    // Plans every listed name and holds the folders they lie in (each cleaned of an earlier
    // run's side files), before anything is asked for; the new build's name must take a file.
    TStepResult CheckNames();
    // Each listed file that is there gets what it holds now as its coming ".old": a second name
    // of it where the system allows, else a copy. Nothing is fetched without it.
    TStepResult MakeOldCopies();
    // A side file for the new build and for every listed file.
    TStepResult CreateSideFiles();
    // Fetches them all side by side; the new build must arrive as a complete executable, and
    // every file the document knows by size and hash as known (with signing keys, every file
    // as signed). A file whose installed copy already is the known file is copied from it, not
    // fetched. A file the document offers a patch for, against what is installed under its
    // name, comes as that patch where it can; a patch that fails in any way is logged and the
    // whole file fetched after it.
    TStepResult Fetch(const TDownloadObserver& observer);
    // Renames everything into place at once: the ".old" copies, the listed files in list
    // order, then the new build; stale ".old" copies go; every folder is flushed after. Each
    // side file is checked to be the one written before the first rename, and a held new
    // build to be untouched since its hash was taken.
    TStepResult Commit();
    // Checks the new build through its hold, which lasts until its start: a complete
    // executable and, with keys, the signed one. A build held since its side file was made
    // (POSIX) is hashed as it was written and read again only when the system cannot vouch
    // that nothing else opened or wrote it since; one held only from here (Windows) is read
    // and hashed once through the hold.
    TStepResult HoldNewBuild();
    // Starts the held build from `dir`, the path the user chose, if that path still leads to
    // the held folder, the build's name to the held build, and the build is as checked.
    TStepResult Start(const std::string& dir) const;

    const TUpdatePlan& Plan() const { return plan_; }

  private:
    struct TStagedFile;
    class TKnownHashes;
    struct TFetchItem;

    std::vector<TFetchItem> FetchItems();
    TResultOf<bool> TakeInstalledCopy(const TFetchItem& item, const TDownloadObserver& observer);
    TStepResult TakeInstalledCopies(std::vector<TFetchItem>& items,
                                    const TDownloadObserver& observer);
    // The whole files due, then as many patches as the memory budget allows (at least one);
    // `wholeCount` says where the patches begin.
    static std::vector<std::size_t> NextRound(const std::vector<TFetchItem>& items,
                                              std::vector<std::size_t>& whole,
                                              std::deque<std::size_t>& patched,
                                              std::size_t& wholeCount);
    // A patch that fails puts its file's index into `whole`, for the next round.
    TStepResult FetchRound(std::vector<TFetchItem>& items, const std::vector<std::size_t>& round,
                           std::size_t wholeCount, const TDownloadObserver& observer,
                           std::vector<std::size_t>& whole);
    void ChoosePatches(std::vector<TFetchItem>& items) const;
    TFileDownload WholeDownload(const TFetchItem& item);
    TFileDownload PatchDownload(const TFetchItem& item);
    std::function<TStepResult()> CheckOf(const TFetchItem& item);

    const TFolder* FolderFor(const std::vector<std::string>& components);
    TEntryKind KindBelow(const std::vector<std::string>& components, const std::string& file);
    TStepResult HeldBuildStillHashed(bool readUnwatched) const;
    // The steps of Commit, in their order.
    TStepResult FlushArrived();
    TStepResult CheckSideFilesStillOurs();
    TStepResult PlaceOldCopies();
    TStepResult PlaceFiles();
    TStepResult RemoveStaleOldCopies();
    TStepResult PlaceBuild();
    TStepResult FlushFolders();
    TStepResult ConfirmHeldBuild() const;
    TStepResult HoldAndCheckByName();

    THttpLibrary& http_;
    const TFolder& program_;
    const TProgramProfile& profile_;
    int major_;
    const TNovaverze& info_;
    const TSigningKeys& keys_;
    std::unique_ptr<TKnownHashes> hashes_;
    TUpdatePlan plan_;
    // Keyed by LocalNameKey of the folder path; nullptr where it is no real folder.
    std::map<std::string, std::unique_ptr<TFolder>> folders_;
    // Declared after the folders: side files go before the folders they lie in.
    std::vector<std::unique_ptr<TStagedFile>> files_;
    TOutputFile build_;
    // The new build's side file, held from its creation where the system allows, else from
    // the commit on; it stays on the file across the rename until the start.
    std::unique_ptr<THeldFile> heldBuild_;
};
