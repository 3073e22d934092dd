// make_pe OUT A.B.C.D [pe32] | make_pe OUT none [pe32]
// Writes a small Windows executable whose version resource holds file version A.B.C.D, or one
// without a version resource. PE32+ unless "pe32" is given.

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "PeWriter.h"

namespace {

// Reads numbers parted by single dots. std::from_chars takes no blank and no plus sign, and for an
// unsigned value no minus either, so "1.-2.3.4" yields nullopt.
std::optional<TPeVersion> ParseVersion(const std::string& text) {
    TPeVersion version{};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (std::size_t part = 0; part < version.size(); ++part) {
        if (part > 0) {
            if (at == end || *at != '.') {
                return std::nullopt;
            }
            ++at;
        }
        unsigned value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        // Each part must fit 16 bits: 65535 passes and 65536 is refused, where the cast below
        // would turn it into 0.
        if (error != std::errc() || next == at || value > 0xFFFF) {
            return std::nullopt;
        }
        version[part] = static_cast<std::uint16_t>(value);
        at = next;
    }
    if (at != end) {
        return std::nullopt;
    }
    return version;
}

// Returns 2, the code for wrong arguments, while a failed build or write ends with 1.
int Usage() {
    std::fprintf(stderr, "usage: make_pe OUT A.B.C.D [pe32]\n       make_pe OUT none [pe32]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        return Usage();
    }
    const std::string out = argv[1];
    const std::string versionText = argv[2];
    TPeOptions options;
    if (argc == 4) {
        if (std::string(argv[3]) != "pe32") {
            return Usage();
        }
        options.format = TPeFormat::Pe32;
    }
    // Checked before parsing, because "none" is no version and would be refused there.
    if (versionText == "none") {
        options.versions.clear();
    } else if (const std::optional<TPeVersion> version = ParseVersion(versionText)) {
        options.versions = {*version};
    } else {
        std::fprintf(stderr, "make_pe: not a version A.B.C.D (parts 0 to 65535): %s\n",
                     versionText.c_str());
        return 2;
    }
    try {
        WritePeFile(out, BuildPe(options).bytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_pe: %s\n", error.what());
        return 1;
    }
    return 0;
}
