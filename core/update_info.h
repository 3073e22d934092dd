#pragma once

// The update-information document: fetched from the server and read with libxml2. No Qt here.

#include <cstdint>
#include <string>

#include "UProfiles.h"

struct TNovaverze {
    std::string verze;
    std::string soubory;
    std::string popis;
    std::string stav;  // empty on success, else the failure's message
    std::int32_t dulezitost = 0;
};

void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info);

// Reads the fields from the document's bytes into `info`, in table order, each stored right
// after it is read; a failure sets `stav` and keeps what was read before it.
void ReadUpdateDocument(const std::string& bytes, const std::string& versionNodeName,
                        TNovaverze& info);
