#pragma once

// Fetching the update-information document: the request, then the reader of its bytes, then,
// in a build with signing keys, the signature check. No Qt here.

#include <cstddef>
#include <string>

#include "UProfiles.h"
#include "document/update_document.h"
#include "document/update_record.h"
#include "step_result.h"
#include "trust/signature.h"

class THttpLibrary;

// What one fetch of the update document may take: real documents are a few KiB and arrive
// within a second; the window does not repaint while it waits.
struct TDocumentLimits {
    std::size_t maxBytes = 1024 * 1024;
    long totalSeconds = 120;
};

// One fetch of the document: from an address, with a CA file and the keys its signature is
// checked against given outright (a publisher's check of a server asks what the build would).
struct TDocumentRequest {
    std::string url;
    std::string caFile;
    TDocumentLimits limits{};
    TSignedFields signedFields = TSignedFields::Ignored;
    // With keys the signature is checked too, as made for `documentPath` (SignedDocumentPath);
    // keys that could not be read fail the fetch.
    const TResultOf<TSigningKeys>* keys = nullptr;
    std::string documentPath;
};

// The fetch FetchUpdateInfo makes: the build's address, and the CA file and keys of `http`'s
// settings, which must outlive the request.
TDocumentRequest UpdateInfoRequest(const THttpLibrary& http, const TProgramProfile& profile,
                                   int major, const TDocumentLimits& limits = {});

// What came back besides the fields: the final status (0 when there was no answer) and the
// body as received, up to the limit.
struct TDocumentAnswer {
    long status = 0;
    std::string body;
    std::string contentType;  // as the server named it, "" when it named none
    // What failed the fetch: its reason is the English `stav`, its user's text what the user
    // reads. Success when `stav` is empty.
    TStepResult failure;
};

TDocumentAnswer FetchUpdateDocument(THttpLibrary& http, const TDocumentRequest& request,
                                    const TProgramProfile& profile, TNovaverze& info);

// The update document of `profile` in `info`, its failure in Czech in `info.stav`, through the
// connections and settings of `http`.
void FetchUpdateInfo(THttpLibrary& http, const TProgramProfile& profile, int major,
                     TNovaverze& info);
// The same through a library of its own with the build's settings, for code that holds none.
void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info);
