#pragma once

// What `release` decides and checks before it writes a byte: the program, its major, the new
// build, the listed files, the earlier builds, the documents with their descriptions, the key
// and the validity, read from the maker's options. No Qt here.

#include <optional>
#include <string>
#include <vector>

#include "UProfiles.h"
#include "document/update_record.h"
#include "previous.h"
#include "trust/signature.h"

class TOptions;
struct TPublishIo;

struct TListedFile {
    std::string name;    // as `soubory` lists it
    std::string source;  // the maker's file
};

// One document the tree gets: its name in the program's folder and its description.
struct TDocumentPlan {
    std::string code;  // the language code its address carries, or ""
    std::string scriptName;
    std::string popis;
};

// Everything release writes, decided and checked before the first byte is written.
struct TReleasePlan {
    TProgramProfile profile;
    int major = 0;
    std::string buildPath;
    std::string verze;
    std::vector<TListedFile> files;
    std::vector<TEarlierFile> earlier;  // --previous: what the patches start from
    std::vector<TDocumentPlan> documents;
    int dulezitost = 0;
    std::optional<TSecretKey> key;
    std::string keySource;         // where the key came from, for the report
    std::optional<int> validDays;  // --platnost: the signed documents hold this many days
    std::string tree;
    std::string folder;  // TREE/data/<server folder>
    bool dryRun = false;
    std::vector<std::string> notes;  // what the maker should know, printed at the end
};

// The name of the document in the program's folder: the path of its address after the folder.
std::string ScriptNameOf(const TProgramProfile& profile, int major, const std::string& code);
std::string EncodingName(const TProgramProfile& profile);
// The document's text with the record's fields, in UTF-8.
std::string DocumentText(const TReleasePlan& plan, const TNovaverze& fields);
// The plan the options give when every one is right; else the refusal, as the maker reads it,
// in the failure's reason.
TResultOf<TReleasePlan> MakePlan(const TOptions& options, const TPublishIo& io);
