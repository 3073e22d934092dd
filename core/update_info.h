#pragma once

// The update-information document: fetched from the server and read with libxml2. No Qt here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UProfiles.h"

struct TNovaverze {
    std::string verze;
    std::string soubory;
    std::string popis;
    std::string stav;  // empty on success, else the failure's message
    std::int32_t dulezitost = 0;
    // Read only by builds with signing keys (signed_update.h); others leave them empty. Their
    // initializers keep records written with the first five fields free of warnings.
    std::string otisky{};
    std::string podpis{};
};

// What one fetch of the update document may take: real documents are a few KiB and arrive
// within a second; the window does not repaint while it waits.
struct TDocumentLimits {
    std::size_t maxBytes = 1024 * 1024;
    long totalSeconds = 120;
};

void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info);

struct TSigningKeys;

// One fetch of the document as FetchUpdateInfo makes it, from an address, with a CA file and
// signing keys given outright (a publisher's check of a server asks what the build would ask).
struct TDocumentRequest {
    std::string url;
    std::string caFile;
    TDocumentLimits limits{};
    // `otisky` and `podpis` are read, and with `keys` the signature is checked too.
    bool readSignature = false;
    const TSigningKeys* keys = nullptr;
};

// What came back besides the fields: the final status (0 when there was no answer) and the
// body as received, up to the limit.
struct TDocumentAnswer {
    long status = 0;
    std::string body;
    // libcurl's code when the request itself failed, 0 otherwise.
    int failureCode = 0;
};

TDocumentAnswer FetchUpdateInfoFrom(const TDocumentRequest& request, const TProgramProfile& profile,
                                    int major, TNovaverze& info);

// One direct child of the root as a maker writes it, one line: `text` escaped so that the
// reader gives it back exactly (a CR as a character reference, since a plain one reads as LF).
std::string DocumentElement(const std::string& name, const std::string& text);

// The `soubory` text for these names, which ListedNames reads back as exactly these names:
// joined with ";", quoted where SplitDelimitedList needs it, and a lone short name quoted so
// that the list is never one or two characters long.
std::string ListedNamesText(const std::vector<std::string>& names);

// The names of `soubory` an update works through, in list order, empty ones included; a list of
// one or two characters is ignored altogether.
std::vector<std::string> ListedNames(const std::string& soubory);
// FetchUpdateInfo within other limits, for tests of the limits themselves.
void FetchUpdateInfoWithin(const TProgramProfile& profile, int major, TNovaverze& info,
                           const TDocumentLimits& limits);

// Reads the fields from the document's bytes into `info`, in table order, each stored right
// after it is read; a failure sets `stav` and keeps what was read before it. Builds with signing
// keys then read `otisky` and `podpis` as well; FetchUpdateInfo checks them.
void ReadUpdateDocument(const std::string& bytes, const std::string& versionNodeName,
                        TNovaverze& info);
// The same, with `otisky` and `podpis` read or not whatever the build's keys.
void ReadUpdateDocumentFields(const std::string& bytes, const std::string& versionNodeName,
                              bool readSignature, TNovaverze& info);
