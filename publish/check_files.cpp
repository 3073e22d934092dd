/*
 * Downloads the new build and the listed files through the updater's request layer and holds each
 * to the document and, if one is given, to the maker's tree. Fetch streams a body into a size and
 * a SHA-256; SameAsSigned and then SameAsTree compare these. Each comparison that passes may
 * extend a shared `detail` text, which ends up in the ok line, while one that fails reports its
 * own fault and returns false. TOfferState must already hold what CheckDocument found, since it
 * decides which comparisons are skipped; its `served` map is filled here for later checks.
 * CheckLeftovers makes no request and walks the local tree.
 */
#include "check_common.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ascii.h"
#include "files/file_ops.h"
#include "files/folder.h"
#include "files/paths.h"
#include "input_file.h"
#include "listed_names.h"
#include "messages.h"
#include "pe/file_version.h"
#include "pe/pe_image.h"
#include "progress.h"
#include "transfer/download.h"
#include "transfer/http_request.h"
#include "update/procedures.h"

namespace fs = std::filesystem;

namespace {

// The size and hash `otisky` lists for a served file: false after reporting a fault. A keyless
// updater never looks at them, but bytes other than the signed ones are a broken tree all the
// same.
bool SameAsSigned(const TCheckOptions& options, const TNovaverze& info, bool signatureAccepted,
                  const std::string& what, const std::string& name, const TServed& served,
                  const std::string& failedMessage, TReport& report, std::string& detail) {
    // Without `otisky`, or once a keyed updater has refused the document's signature, there is
    // nothing to hold the file to: the check passes and `detail` makes no claim about signing.
    if (info.otisky.empty() || (options.Keyed() && !signatureAccepted)) {
        return true;
    }
    const std::optional<TSignedFile> signedFile = SignedFileOf(info, name);
    if (!signedFile) {
        // A missing entry stops only a keyed updater, so without keys the file passes with
        // `detail` unchanged.
        if (options.Keyed()) {
            report.Fault(what, name + ": \"otisky\" has no valid entry for it", failedMessage);
            return false;
        }
        return true;
    }
    // A keyed updater stops a download at its signed size, so that is what its users meet.
    if (served.size != signedFile->size) {
        report.Fault(what,
                     name + ": its size " + std::to_string(served.size) +
                         " differs from the signed " + std::to_string(signedFile->size),
                     options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    // Reached only with equal sizes, so a truncated or padded file is reported by its size, and a
    // hash fault means other content of the same length.
    if (served.hash != signedFile->hash) {
        report.Fault(
            what,
            name + ": its SHA-256 " + served.hash + " differs from the signed " + signedFile->hash,
            options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    detail += ", size and hash as signed";
    return true;
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix, and `substr` would throw.
    return text.size() >= suffix.size() &&
           EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// "282.0 MiB", "512 bytes": a size as the maker reads it.
std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1024 * 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    // Counts in tenths of a MiB, with half a MiB added so that the division rounds to the nearest
    // tenth. For 1572864 bytes: 15728640 + 524288 = 16252928, divided by 1048576 gives 15, shown
    // as "1.5 MiB". Rounding before the split lets a carry reach the whole part: 2097151 bytes
    // give 20 tenths, "2.0 MiB".
    const std::uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

std::string InstalledAsServed() {
    return "no message: an updater without signing keys installs it as served";
}

void WarnOfHtml(const std::string& what, const std::string& name, const TServed& served,
                TReport& report) {
    const bool isPage =
        EndsWithIgnoringAsciiCase(name, ".html") || EndsWithIgnoringAsciiCase(name, ".htm");
    // Compared as a prefix, since a content type may go on with parameters, as in "text/html;
    // charset=utf-8". This stays a warning, which leaves TReport::AllRight true: the comparisons
    // of size and hash decide whether the bytes are wrong.
    if (StartsWithIgnoringAsciiCase(served.contentType, "text/html") && !isPage) {
        report.Warning(what, name + ": served as " + served.contentType +
                                 ", as an error page would be; is it the file?");
    }
}

void CheckNewBuild(const TCheckOptions& options, const TProgramProfile& profile, int major,
                   const TNovaverze& info, TOfferState& state, const TScratchFolder& scratch,
                   TReport& report) {
    // The build is kept on disk, unlike the listed files, because the executable and version
    // checks below read it by path.
    const std::string path = scratch.File("build");
    const std::string url = ExeUrlAt(options.root, profile, major);
    const TServed served = Fetch(options, url, profile.tmpExe, path);
    if (served.result.Failed()) {
        report.Fault("new build", profile.tmpExe + ": " + served.result.Text(),
                     msg::NewBuildFailedMessage());
        return;
    }
    // Recorded before the checks below can return, so the map tells what was served even for a
    // build that is then reported as faulty.
    state.served[profile.tmpExe] = {served.size, served.hash};
    WarnOfHtml("new build", profile.tmpExe, served, report);
    // Comes before the comparison with the signed hash, so a body that is no complete executable
    // is named as that and not as a mere mismatch.
    if (!IsWindowsExecutable(path)) {
        report.Fault("new build", profile.tmpExe + ": not a complete Windows executable",
                     msg::NewBuildFailedMessage());
        return;
    }
    // A keyed updater takes only the signed bytes: a build that is not them fails to download
    // whatever its version says.
    std::string detail;
    if (options.Keyed() &&
        !SameAsSigned(options, info, state.signatureAccepted, "new build", profile.tmpExe, served,
                      msg::NewBuildFailedMessage(), report, detail)) {
        return;
    }
    const std::string version = GetFileVersionText(path);
    if (version.empty()) {
        report.Fault("new build", profile.tmpExe + ": no version resource",
                     "after the update, at every selection: " + msg::NoVersionStatus());
        return;
    }
    // Without a version in the document the mismatch is that fault's, reported already.
    if (state.versionKnown && NormalizeVersion(version) != NormalizeVersion(info.verze)) {
        report.Fault("new build",
                     profile.tmpExe + ": its version resource says " + version + ", the document " +
                         info.verze,
                     "after installing it, the same update again and again (installed " +
                         NormalizeVersion(version) + ", offered " + NormalizeVersion(info.verze) +
                         ")");
        return;
    }
    // With keys, `detail` already holds ", size and hash as signed" from the comparison above, so
    // the description goes in front of it. Without keys it is still empty here, and SameAsSigned
    // appends to it in the condition below. The test of Keyed() keeps that comparison from running
    // twice.
    detail = profile.tmpExe + ": complete executable, version " + version + detail;
    if ((options.Keyed() ||
         SameAsSigned(options, info, state.signatureAccepted, "new build", profile.tmpExe, served,
                      msg::NewBuildFailedMessage(), report, detail)) &&
        SameAsTree(options, "new build", profile.tmpExe, url, served, msg::NewBuildFailedMessage(),
                   report, detail)) {
        report.Ok("new build", detail);
    }
}

void CheckListedFiles(const TCheckOptions& options, const TProgramProfile& profile, int major,
                      const TNovaverze& info, TOfferState& state, TReport& report) {
    // Keys of the names already taken up, so that two spellings with the same LocalNameKey are
    // fetched and reported once, under the first spelling.
    std::set<std::string> fetched;
    const std::vector<std::string> names = ListedNames(info.soubory);
    for (const std::string& name : names) {
        // Refused names are sorted out before a URL is built from them. The new build's own name
        // is refused here too, as the listed file would claim the same local name.
        if (!IsSafeRelativeName(name) || LocalNameKey(name) == LocalNameKey(profile.tmpExe)) {
            report.Fault("file", "\"" + name + "\": a name the updater refuses",
                         msg::FileFailedMessage(name));
            continue;
        }
        // Gets the whole list as well, as a name is judged together with the others. Such a file
        // is not fetched: its one line in the report is this fault.
        if (TStepResult spared = CheckNameSparesFolder(profile, name, names); spared.Failed()) {
            report.Fault("file", "\"" + name + "\": " + spared.Reason(),
                         "no message: the update writes it into the program folder all the same");
            continue;
        }
        // With a misencoded document, names beyond ASCII were read wrongly and would fail to
        // download; the encoding fault already covers them, so they are passed over silently.
        if (!fetched.insert(LocalNameKey(name)).second || (state.misencoded && !IsAscii(name))) {
            continue;
        }
        const std::string url = FileUrlAt(options.root, profile, major, name);
        const TServed served = Fetch(options, url, name);
        if (served.result.Failed()) {
            report.Fault("file", name + ": " + served.result.Text(), msg::FileFailedMessage(name));
            continue;
        }
        state.served[name] = {served.size, served.hash};
        WarnOfHtml("file", name, served, report);
        std::string detail = name + ": " + std::to_string(served.size) + " bytes";
        // The `&&` stops at the first comparison that fails, so a file gets either one fault from
        // these two or one ok line.
        if (SameAsSigned(options, info, state.signatureAccepted, "file", name, served,
                         msg::FileFailedMessage(name), report, detail) &&
            SameAsTree(options, "file", name, url, served, msg::FileFailedMessage(name), report,
                       detail)) {
            report.Ok("file", detail);
        }
    }
}

void CheckLeftovers(const TCheckOptions& options, const TProgramProfile& profile, int major,
                    TReport& report) {
    // Relies on the caller to have a tree: unlike SameAsTree, nothing here tests `options.tree`
    // for being empty.
    const fs::path root = PathFromUtf8(options.tree) / "data";
    const fs::path folder = root / PathFromUtf8(ServerFolder(profile, major));
    std::vector<std::string> found;
    std::error_code error;
    // The error-code forms keep the walk from throwing. A folder that is missing or cannot be
    // opened ends the loop at once and reports nothing; an error on the way ends it with what was
    // found so far.
    for (fs::recursive_directory_iterator at(folder, error), end; !error && at != end;
         at.increment(error)) {
        if (at->is_regular_file(error) &&
            IsSideFileNameInAnyCase(Utf8FromPath(at->path().filename()))) {
            std::string path = "data/" + Utf8FromPath(at->path().lexically_relative(root));
            std::replace(path.begin(), path.end(), '\\', '/');
            found.push_back(path + " (" + SizeText(at->file_size(error)) + ")");
        }
    }
    if (found.empty()) {
        return;
    }
    // Directory iteration has no set order; sorting gives the same line for the same leftovers.
    std::sort(found.begin(), found.end());
    std::string list;
    for (const std::string& item : found) {
        list += (list.empty() ? "" : ", ") + item;
    }
    report.Warning("tree", "side files a stopped or killed release left: " + list +
                               "; the next release removes them, upload does not send them, a "
                               "plain copy of the tree would");
}

TServed Fetch(const TCheckOptions& options, const std::string& url, const std::string& name,
              const std::string& keepAt) {
    TServed served;
    std::ofstream keep;
    if (!keepAt.empty()) {
        keep.open(PathFromUtf8(keepAt), std::ios::binary | std::ios::trunc);
        if (!keep) {
            served.result = TStepResult::Failed("scratch", "cannot write " + keepAt);
            return served;
        }
    }
    // Created at the first progress call, because the length it needs is known only then.
    std::optional<TProgressLine> line;
    THttpRequest request;
    request.url = url;
    request.caFile = options.caFile;
    request.onReceive = [&](std::int64_t length, std::int64_t read) {
        if (!line) {
            line.emplace(options.progress, name, length);
        }
        line->Update(read);
    };
    TSha256 hash;
    const THttpResult result =
        HttpGet(*options.http, request, [&](const char* data, std::size_t size) {
            hash.Add(data, size);
            served.size += size;
            // The hash and size take in each piece before it is written. A failed write is passed
            // back as false.
            if (keep.is_open()) {
                keep.write(data, static_cast<std::streamsize>(size));
                return keep.good();
            }
            return true;
        });
    line.reset();
    served.contentType = result.contentType;
    served.result = FileAnswerFailure(result);
    // Closing flushes what is still buffered, so a full disk may show only now; hence the second
    // look at the stream. It is done only after a good transfer, so that a write error does not
    // replace the reason the transfer failed.
    if (served.result.Ok() && keep.is_open()) {
        keep.close();
        if (!keep) {
            served.result = TStepResult::Failed("scratch", "cannot write " + keepAt);
        }
    }
    // Filled in after a failed transfer too, then covering only the bytes that arrived: callers
    // must look at `result` first.
    served.hash = hash.FinishHex();
    return served;
}

std::string TreePathOf(const TCheckOptions& options, const std::string& url) {
    const std::string relative = url.substr(options.root.size());
    fs::path path = PathFromUtf8(options.tree) / "data";
    for (const std::string& component : SplitRelativeName(relative).folders) {
        path /= PathFromUtf8(component);
    }
    return Utf8FromPath(path / PathFromUtf8(SplitRelativeName(relative).file));
}

bool SameAsTree(const TCheckOptions& options, const std::string& what, const std::string& name,
                const std::string& url, const TServed& served, const std::string& failedMessage,
                TReport& report, std::string& detail) {
    if (options.tree.empty()) {
        return true;
    }
    const std::string path = TreePathOf(options, url);
    const TResultOf<std::uint64_t> size = InputFileSize(path);
    const TResultOf<std::string> hash = Sha256OfInputFile(path);
    // Both reads must succeed, and the reason shown is that of the one that failed, the size
    // first. The last argument is empty, so the report prints no "users see" line: a gap in the
    // maker's tree changes nothing for users.
    if (size.Failed() || hash.Failed()) {
        report.Fault(what,
                     name + ": served, but not in the tree (" + path + ": " +
                         (size.Ok() ? hash.Failure() : size.Failure()).Reason() + ")",
                     "");
        return false;
    }
    // The hash alone decides; the tree's size is read for the message.
    if (*hash != served.hash) {
        report.Fault(what,
                     name + ": the served bytes differ from the tree's (" +
                         std::to_string(served.size) + " bytes served, " + std::to_string(*size) +
                         " in the tree)",
                     options.Keyed() ? failedMessage : InstalledAsServed());
        return false;
    }
    detail += ", as in the tree";
    return true;
}
