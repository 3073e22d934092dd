// The update document's fetch and parse under hostile input, for bench/document_bench.sh.
//   document_driver fetch          one FetchUpdateInfo of the first profile (major 5)
//   document_driver parse FILE     ReadUpdateDocument of the file's bytes
// Prints the seconds it took and the first line of `stav`.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "build_settings.h"
#include "transfer/http_request.h"
#include "update/update_info.h"

int main(int argc, char** argv) {
    const bool fetch = argc == 2 && std::strcmp(argv[1], "fetch") == 0;
    const bool parse = argc == 3 && std::strcmp(argv[1], "parse") == 0;
    if (!fetch && !parse) {
        std::fprintf(stderr, "usage: document_driver fetch | parse FILE\n");
        return 2;
    }
    THttpLibrary http(BuildSettings());
    TNovaverze info;
    std::string bytes;
    if (parse) {
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        bytes = content.str();
    }
    const auto start = std::chrono::steady_clock::now();
    if (fetch) {
        TProgramProfile profile;
        GetProfile(0, profile);
        FetchUpdateInfo(http, profile, 5, info);
    } else {
        ReadUpdateDocument(bytes, "verze", info);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f s; stav: %s\n", took.count(),
                info.stav.substr(0, info.stav.find('\r')).c_str());
    return 0;
}
