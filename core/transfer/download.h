#pragma once

// Downloading one file into the program folder. No Qt here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "step_result.h"
#include "transfer/http_request.h"

class TOutputFile;

// The progress bar's position for `readCount` of `contentLength` (> 0) bytes: a percentage,
// rounded to the nearest integer, halves to even.
int ProgressPosition(std::int64_t contentLength, std::int64_t readCount);

// How a transfer that the network cut (a reset, a stall, a body cut short) asks again: once
// after each pause, for the part its side file lacks where the server's validator or the
// caller's hash vouches for the bytes held, else from the first byte; then it fails.
struct TTransferRetries {
    std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};
};

// The steps of a download: a side file created in the destination's folder before the request
// (so a folder or a missing folder at the destination sends nothing), the body written as it
// arrives, flushed to disk and renamed over `destPath`. Succeeds exactly when the final status
// is a success (2xx), the body comes without a content coding and is whole by count; on failure
// only the side file goes, and the file that was at `destPath` stays.
TStepResult DownloadToFile(THttpLibrary& http, const std::string& url, const std::string& destPath,
                           const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {},
                           const TTransferRetries& retries = {});

// The body of `url` into `file`, created but not yet written, finished (on disk) on success and
// left for the caller to commit or drop.
TStepResult DownloadInto(THttpLibrary& http, const std::string& url, TOutputFile& file,
                         const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {},
                         const TTransferRetries& retries = {});
// The same for a request of the caller's (its address, CA file, limits and progress).
TStepResult DownloadInto(THttpLibrary& http, const THttpRequest& request, TOutputFile& file,
                         const TTransferRetries& retries = {});

// One file of several fetched side by side.
struct TFileDownload {
    std::string url;
    // Created, not yet written; on success the whole body is in it, on disk once FlushAll or
    // its commit has flushed it.
    TOutputFile* file = nullptr;
    // Takes the body in place of the file (a patch that writes its result there, say); its
    // failure ends the download. `file` is still emptied when the body starts again.
    std::function<TStepResult(const char* data, std::size_t size)> consumeBody;
    // Sees the body as it is written to the file (a hash, say), in the blocks written, and may
    // take a block's buffer (leaving an empty one in its place).
    std::function<void(std::vector<char>& block)> observeWritten;
    // The body starts again from its first byte (the server sent the whole file anew): what
    // observeWritten has seen so far is void.
    std::function<void()> restartBody;
    // Runs once the whole body is in the file; its failure is this download's failure.
    std::function<TStepResult()> check;
    // The file's length where it is known beforehand (signed): the transfer fails as soon as
    // the answer announces another one or the body passes it. -1: not known.
    std::int64_t expectedLength = -1;
    // The caller holds the body against a hash it trusts, so a cut transfer may go on from
    // where it broke even when the server names no validator.
    bool verifiedByHash = false;
    // Its failure stops the other downloads; false where the caller has another way to the
    // file (a patch, with the whole file to fall back on).
    bool failureCancelsOthers = true;
    // After DownloadAll: how this download ended; IsCancelledDownload when it ended because
    // another one failed.
    TStepResult result;
};

// Whether a download's result says it was cancelled after another one failed, not failed itself.
bool IsCancelledDownload(const TStepResult& result);

struct TDownloadObserver {
    // Bytes received of the files whose lengths were announced, and the sum of those lengths;
    // the received count never goes back, not even when a file starts again.
    std::function<void(std::int64_t announced, std::int64_t received)> onProgress;
    // At least every 100 ms while the downloads run.
    std::function<void()> onIdle;
};

// Fetches every download, at most `maxParallel` at once, each streaming into its own side
// file. The first failure cancels the rest (no further byte is read), whose results then say
// so (IsCancelledDownload). Fails with the first download's own failure unless every one
// succeeded.
TStepResult DownloadAll(THttpLibrary& http, std::vector<TFileDownload>& downloads,
                        std::size_t maxParallel, const TDownloadObserver& observer,
                        const TTransferRetries& retries = {});

// Flushes every file to disk, several at once (each flush waits for the disk, not for the
// others); the first failure, if any. A commit after it renames without waiting again.
TStepResult FlushAll(const std::vector<TOutputFile*>& files);

// How a finished request fails as a file's download: no answer, a status outside 2xx, or a
// body that is not whole by count.
TStepResult FileAnswerFailure(const THttpResult& result);
