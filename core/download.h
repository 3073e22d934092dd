#pragma once

// Downloading one file straight into the program folder. No Qt here.

#include <cstdint>
#include <string>

#include "http_request.h"

// The steps of a download: the old file removed, the new one created before the request, the
// body written as it arrives and flushed to disk; on failure nothing is left at `destPath`.
// True exactly when the final status is below 400.
// The progress bar's position for `readCount` of `contentLength` (> 0) bytes: a percentage,
// rounded to the nearest integer, halves to even.
int ProgressPosition(std::int64_t contentLength, std::int64_t readCount);

bool DownloadToFile(const std::string& url, const std::string& destPath,
                    const TReceiveCallback& onReceive, const THttpTimeouts& timeouts = {});
