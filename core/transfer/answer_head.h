#pragma once

// The head of one answer as the request layer reads it line by line: its status and reason, its
// length, range and codings, and whether the body that came is whole by the answer's own count.
// Internal to the request layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "step_result.h"
#include "transfer/http_request.h"

// What one perform learns about the answer it is reading. A perform may see several answers
// (informational ones before the real one); each "HTTP/" line starts afresh.
struct TAnswer {
    std::string statusText;
    bool hasLocation = false;
    bool headersDone = false;
    bool dropBody = false;  // a redirect we follow: its body is not the result
    bool reportsProgress = false;
    THttpAnswerHead head;
    // How the body's end is marked. libcurl ignores a length it cannot read into 63 bits and
    // one beside any transfer coding, and then reads to the close: only the count tells.
    bool hasLengthField = false;
    bool lengthUnreadable = false;     // a malformed value, or values that differ
    std::vector<std::string> codings;  // of Transfer-Encoding, in order, lower case
    std::int64_t received = 0;
    TStepResult headFailure;  // the caller's onHead refused this answer
    // On HTTP/2 the stream's end marks the body's: libcurl reports success only for a stream
    // the server ended itself, never for one reset or cut with its connection.
    bool http2 = false;
};

// A status we follow to its Location: 304-306 are no redirects to follow.
bool IsFollowedRedirect(long status);

// The standard reason phrase of a status code (RFC 9110 and the codes in common use); empty
// for one without.
std::string StandardReason(long status);

// "HTTP/1.1 404 Not Found" -> "Not Found": the text after the second blank.
std::string ReasonOf(const std::string& statusLine);

// Reads one field line of the head (not the status line, not the empty line that ends it)
// into `answer`; a field the request layer does not use is passed over.
void ReadAnswerField(std::string_view line, TAnswer& answer);

// Whether the answer marks where its body ends: by a length that can be read exactly, by
// chunked framing alone, or by the end of an HTTP/2 stream.
bool IsFramed(const TAnswer& answer);

// Why the body that arrived is not whole by the answer's own count; empty when it is.
std::string WhyNotWholeText(const TAnswer& answer);
