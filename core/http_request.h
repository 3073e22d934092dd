#pragma once

// The request layer under the name other code builds on (THttpLibrary, HttpGet, HttpGetAll); it
// lives with the transfers.

#include "transfer/http_request.h"
