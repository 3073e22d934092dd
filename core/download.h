#pragma once

// Downloading one file into the program folder. No Qt here.

#include <cstdint>
#include <string>

#include "http_request.h"

class TOutputFile;

// The progress bar's position for `readCount` of `contentLength` (> 0) bytes: a percentage,
// rounded to the nearest integer, halves to even.
int ProgressPosition(std::int64_t contentLength, std::int64_t readCount);

// The steps of a download: a side file created in the destination's folder before the request
// (so a folder or a missing folder at the destination sends nothing), the body written as it
// arrives, flushed to disk and renamed over `destPath`. True exactly when the final status is
// below 400; on failure only the side file goes, and the file that was at `destPath` stays.
bool DownloadToFile(const std::string& url, const std::string& destPath,
                    const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {});

// The body of `url` into `file`, created but not yet written, finished (on disk) on success and
// left for the caller to commit or drop.
bool DownloadInto(const std::string& url, TOutputFile& file, const TReceiveCallback& onReceive,
                  const THttpTimeouts& timeouts = {});
