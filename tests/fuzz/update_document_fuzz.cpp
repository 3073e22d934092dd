// Any bytes as an update-information document. Besides the sanitizers' findings, every text it
// gives must be UTF-8, since the window shows them as they are, and a failure must carry the
// user's text. A dictionary for longer runs:
// update_document_fuzz.dict beside this file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Utf8Check.h"
#include "document/update_document.h"

namespace {

void RequireUtf8(const char* field, const std::string& text) {
    if (!IsUtf8(text)) {
        std::fprintf(stderr, "%s is not UTF-8: %s\n", field, text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    TNovaverze info;
    const TStepResult read = ReadUpdateDocument(bytes, "verze", info, TSignedFields::Read);
    // Every failure the user may read comes with its user's text.
    if (read.Reason() != info.stav || read.UserText().empty() != info.stav.empty()) {
        std::fprintf(stderr, "the failure's texts do not match: %s\n", read.Text().c_str());
        std::abort();
    }
    RequireUtf8("the user's text", read.UserText());
    RequireUtf8("verze", info.verze);
    RequireUtf8("popis", info.popis);
    RequireUtf8("soubory", info.soubory);
    RequireUtf8("stav", info.stav);
    RequireUtf8("otisky", info.otisky);
    RequireUtf8("podpis", info.podpis);
    RequireUtf8("platnost", info.platnost);
    return 0;
}
