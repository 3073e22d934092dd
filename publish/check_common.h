#pragma once

// What the checks of `check` share: the updater checked for, the report of findings, the
// scratch folder, what was served and what one program's offer showed. No Qt here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "UProfiles.h"
#include "document/update_record.h"
#include "files/paths.h"
#include "step_result.h"
#include "trust/signature.h"
#include "trust/signed_update.h"

class THttpLibrary;

// The updater a check stands in for: its keys decide what it verifies and what users see.
struct TCheckOptions {
    std::string root;  // "https://host:port/data/"
    std::string caFile;
    TSigningKeys keys;       // none: an updater built without signing keys
    std::string keysSource;  // where they came from, for the report
    int profile = -1;        // -1: every program
    std::optional<int> major;
    std::string tree;  // the tree release wrote, to compare served bytes with; empty: none
    std::vector<std::string> previous;  // --previous: earlier files to apply the patches to
    std::ostream* progress = nullptr;
    // The bodies of documents that did not read, by SHA-256, and the first address that gave
    // each.
    std::map<std::string, std::string>* pages = nullptr;
    // What every request of the check goes through; Check sets it.
    THttpLibrary* http = nullptr;

    bool Keyed() const { return !keys.keys.empty(); }
};

enum class TFindingKind { Ok, Note, Warning, Fault };

// A zstd frame header names its content size within its first 18 bytes.
constexpr std::size_t kHeaderBytesNamingSize = 18;

// One line of a program's table.
struct TFinding {
    TFindingKind kind = TFindingKind::Ok;
    std::string what;
    std::string detail;
    std::string userSees;  // for a fault: what the user is shown
};

class TReport {
  public:
    void Ok(const std::string& what, const std::string& detail) {
        findings_.push_back({TFindingKind::Ok, what, detail, {}});
    }
    void Note(const std::string& what, const std::string& detail) {
        findings_.push_back({TFindingKind::Note, what, detail, {}});
    }
    void Warning(const std::string& what, const std::string& detail) {
        findings_.push_back({TFindingKind::Warning, what, detail, {}});
    }
    void Fault(const std::string& what, const std::string& detail, const std::string& userSees) {
        findings_.push_back({TFindingKind::Fault, what, detail, userSees});
    }
    int Count(TFindingKind kind) const {
        return static_cast<int>(
            std::count_if(findings_.begin(), findings_.end(),
                          [kind](const TFinding& finding) { return finding.kind == kind; }));
    }
    bool AllRight() const { return Count(TFindingKind::Fault) == 0; }
    void Print(std::ostream& out) const {
        for (const TFinding& finding : findings_) {
            out << Label(finding.kind) << finding.what
                << std::string(finding.what.size() < 11 ? 11 - finding.what.size() : 1, ' ')
                << finding.detail << "\n";
            if (!finding.userSees.empty()) {
                out << "        users see: " << finding.userSees << "\n";
            }
        }
    }

  private:
    static const char* Label(TFindingKind kind) {
        switch (kind) {
            case TFindingKind::Ok:
                return "  ok    ";
            case TFindingKind::Note:
                return "  note  ";
            case TFindingKind::Warning:
                return "  warn  ";
            case TFindingKind::Fault:
                break;
        }
        return "  FAIL  ";
    }

    std::vector<TFinding> findings_;
};

// A folder for the downloads, removed with everything in it.
class TScratchFolder {
  public:
    TScratchFolder() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        for (int attempt = 0; attempt < 10 && path_.empty() && !error; ++attempt) {
            std::filesystem::path candidate = base / ("aktualizace-publish-" + NewSideFileName());
            if (std::filesystem::create_directory(candidate, error) && !error) {
                path_ = candidate;
            }
        }
    }
    ~TScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return Utf8FromPath(path_ / name); }

  private:
    std::filesystem::path path_;
};

// What came of one served file: its bytes hashed as they arrived, never held whole.
struct TServed {
    TStepResult result;
    std::string contentType;
    std::string hash;
    std::uint64_t size = 0;
};

// What a check of one program's offer found out, for the checks that depend on it.
struct TOfferState {
    bool versionKnown = true;
    bool signatureAccepted = true;
    bool patchesTrusted = true;  // false: a keyed updater ignores `zaplaty`, reported already
    // What was served for the new build and each listed file, by listed name.
    std::map<std::string, TSignedFile> served{};
    // When the server gave no answer: what users see of it.
    std::string noAnswerSeen{};
    // Why a major version counts as not published.
    std::string notPublishedWhy{};
    // UTF-8 read as windows-1250: the listed names with Czech letters are that fault's.
    bool misencoded = false;
};

// The document checks (check_document.cpp).

// True when `text` holds ASCII characters only.
bool IsAscii(const std::string& text);

enum class TDocumentState { Read, Failed, NotPublished, NoAnswer };

// Reads one of the program's documents. A major version the maker does not publish (404) is
// no fault of the server, unless the check was asked for that major version.
TDocumentState CheckDocument(const TCheckOptions& options, const TProgramProfile& profile,
                             int major, bool mustExist, const std::string& url, TNovaverze& info,
                             TOfferState& state, TReport& report);

// The checks of the served files (check_files.cpp).

// What a user of this updater sees when a file does not arrive as it should.
std::string InstalledAsServed();
// An error page served in a file's place arrives as text/html; a listed web page may.
void WarnOfHtml(const std::string& what, const std::string& name, const TServed& served,
                TReport& report);
// The new build as served: a complete Windows executable of the offered version, as signed
// and as in the tree.
void CheckNewBuild(const TCheckOptions& options, const TProgramProfile& profile, int major,
                   const TNovaverze& info, TOfferState& state, const TScratchFolder& scratch,
                   TReport& report);
// Each listed file as served: a name the updater takes, as signed and as in the tree.
void CheckListedFiles(const TCheckOptions& options, const TProgramProfile& profile, int major,
                      const TNovaverze& info, TOfferState& state, TReport& report);
// The side files a stopped or killed release left in the program's folder of the tree: no
// update fetches them, but a copy of the tree would put them on the server.
void CheckLeftovers(const TCheckOptions& options, const TProgramProfile& profile, int major,
                    TReport& report);

// Fetches `url` over the updater's request layer, hashing the body as it streams in; with
// `keepAt` the body is also written there (plain, unflushed: it is scratch).
TServed Fetch(const TCheckOptions& options, const std::string& url, const std::string& name,
              const std::string& keepAt = "");
// The path of `url` in the maker's tree.
std::string TreePathOf(const TCheckOptions& options, const std::string& url);
// The served bytes against the file the tree has for `url`: false after reporting a fault.
bool SameAsTree(const TCheckOptions& options, const std::string& what, const std::string& name,
                const std::string& url, const TServed& served, const std::string& failedMessage,
                TReport& report, std::string& detail);

// The patches the document lists, each fetched, held to its entry and, where an earlier file
// of it is at hand, applied.
void CheckPatches(const TCheckOptions& options, const TProgramProfile& profile, int major,
                  const TNovaverze& info, const TOfferState& state, const TScratchFolder& scratch,
                  TReport& report);
