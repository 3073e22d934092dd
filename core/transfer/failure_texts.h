#pragma once

// The user's Czech reason for a failed request, chosen by libcurl's code. Our own reasons carry
// their user's text from where they are made (TStepResult::ForUser). No Qt here.

#include <string>

// libcurl's code (a CURLcode) as the user reads it; 0 gives the empty text.
std::string RequestFailureText(int curlCode);
