#pragma once

// The user's Czech reason for a failed fetch of the update document, chosen by libcurl's code or
// by which of our own rules refused the answer; the English cause is for the system log. No Qt
// here.

#include <string>

// libcurl's code (a CURLcode) as the user reads it; 0 gives the empty text.
std::string RequestFailureText(int curlCode);

// `cause` is the fetch's English `stav`, `curlCode` the request's code when the request itself
// failed. Our own reasons read in Czech with the value they name, libcurl's by their code; the
// status line ("HTTP 404: Not Found") and the XML parser's own reasons stay as they came, the
// parser's line number under a Czech label.
std::string UserFetchFailureText(const std::string& cause, int curlCode);
