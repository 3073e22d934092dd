// Any bytes as the `zaplaty` list of a document. Besides the sanitizers' findings: what the
// parser accepts has hashes of 64 lowercase hexadecimal digits, one entry for each name and
// source, and reads back unchanged through PatchListText; a build without keys uses exactly the
// entries the parser gives, and a keyed build none of a list no one signed. A dictionary:
// patch_list_fuzz.dict beside this file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "document/update_document.h"
#include "system/event_log.h"
#include "trust/patch_list.h"
#include "trust/signature.h"
#include "update/patch_route.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

bool IsLowerHex64(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A key no input can carry a signature of.
const TSigningKeyPair& RunKey() {
    static const TSigningKeyPair pair = *GenerateSigningKeyPair();
    return pair;
}

// The lists refused are logged; the run keeps them out of the system log.
struct TNoLog final : TLogSink {
    void Write(TLogLevel, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TNoLog noLog;
    const TScopedLogSink scoped(noLog);
    TNovaverze info;
    info.zaplaty.assign(reinterpret_cast<const char*>(data), size);

    const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(info.zaplaty);
    std::vector<TPatchEntry> parsed;
    if (entries.Ok()) {
        parsed = *entries;
        std::set<std::pair<std::string, std::string>> sources;
        for (const TPatchEntry& entry : parsed) {
            Require(!entry.name.empty(), "an entry without a name");
            Require(IsLowerHex64(entry.fromHash), "a source hash of another form");
            Require(IsLowerHex64(entry.result.hash), "a result hash of another form");
            Require(sources.insert({entry.name, entry.fromHash}).second,
                    "two entries of one name and source");
        }
        const TResultOf<std::vector<TPatchEntry>> again = ParsePatchList(PatchListText(parsed));
        Require(again.Ok() && *again == parsed, "a written list does not read back");
    } else {
        Require(!entries.Failure().Reason().empty(), "a refusal without its reason");
    }

    // No otisky: nothing else says what the patches must make.
    const TSigningKeys keyless;
    Require(UsablePatches(info, keyless, "/data/x.xml", TKnownFiles(info, false)) == parsed,
            "a build without keys uses other patches than the list names");
    TSigningKeys keyed;
    keyed.keys.push_back(RunKey().publicKey);
    Require(UsablePatches(info, keyed, "/data/x.xml", TKnownFiles(info, true)).empty(),
            "a keyed build uses a list no one signed");
    return 0;
}
