#pragma once

// Downloading one file into the program folder. No Qt here.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http_request.h"
#include "step_result.h"

class TOutputFile;

// The progress bar's position for `readCount` of `contentLength` (> 0) bytes: a percentage,
// rounded to the nearest integer, halves to even.
int ProgressPosition(std::int64_t contentLength, std::int64_t readCount);

// The steps of a download: a side file created in the destination's folder before the request
// (so a folder or a missing folder at the destination sends nothing), the body written as it
// arrives, flushed to disk and renamed over `destPath`. Succeeds exactly when the final status
// is below 400 and the body was framed; on failure only the side file goes, and the file that
// was at `destPath` stays.
TStepResult DownloadToFile(const std::string& url, const std::string& destPath,
                           const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {});

// The body of `url` into `file`, created but not yet written, finished (on disk) on success and
// left for the caller to commit or drop.
TStepResult DownloadInto(const std::string& url, TOutputFile& file,
                         const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {});
// The same for a request of the caller's (its address, CA file, limits and progress).
TStepResult DownloadInto(const THttpRequest& request, TOutputFile& file);

// One file of several fetched side by side.
struct TFileDownload {
    std::string url;
    TOutputFile* file = nullptr;  // created, not yet written; finished (on disk) on success
    // Sees every byte of the body as it is written (a hash, say).
    std::function<void(const char* data, std::size_t size)> observeBody;
    // Runs once the body is on disk; its failure is this download's failure.
    std::function<TStepResult()> check;
    // The body's length when it is known beforehand (a signed size), else -1: an answer that
    // announces another length fails at its headers, and one that passes it fails at once.
    std::int64_t expectedLength = -1;
    TStepResult result;      // after DownloadAll: how this download ended
    bool cancelled = false;  // it ended because another one failed
};

struct TDownloadObserver {
    // Bytes received of the files whose lengths were announced, and the sum of those lengths.
    std::function<void(std::int64_t announced, std::int64_t received)> onProgress;
    // At least every 100 ms while the downloads run.
    std::function<void()> onIdle;
};

// Fetches every download, at most `maxParallel` at once, each streaming into its own side
// file. The first failure cancels the rest (no further byte is read) and leaves them marked
// `cancelled`; true when every download succeeded.
bool DownloadAll(std::vector<TFileDownload>& downloads, std::size_t maxParallel,
                 const TDownloadObserver& observer);

// How a finished request fails as a file's download: no answer, a failing status, or a body
// whose end only the connection's close marked.
TStepResult FileAnswerFailure(const THttpResult& result);
