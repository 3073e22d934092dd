// aktualizace-publish: see publish.h and aktualizace-publish(1).

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "publish.h"
#include "transfer/http_request.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "files/paths.h"

// Arguments reach the tool as UTF-8, as every text of the core is.
int wmain(int argc, wchar_t** argv) {
    // The console shows the table's Czech messages only when it takes UTF-8.
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(Utf8FromPath(std::filesystem::path(argv[i])));
    }
    TPublishIo io{std::cout, std::cerr};
    io.progress = ::_isatty(::_fileno(stderr)) ? &std::cerr : nullptr;
    io.in = &std::cin;
    if (const wchar_t* keyFile = ::_wgetenv(L"AKTUALIZACE_PUBLISH_KEY_FILE")) {
        io.keyFileSetting = Utf8FromPath(std::filesystem::path(keyFile));
    }
    THttpLibrary http(BuildSettings());
    return RunPublish(http, args, io);
}
#else
#include <unistd.h>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    TPublishIo io{std::cout, std::cerr};
    io.progress = ::isatty(STDERR_FILENO) ? &std::cerr : nullptr;
    io.in = &std::cin;
    if (const char* keyFile = std::getenv("AKTUALIZACE_PUBLISH_KEY_FILE")) {
        io.keyFileSetting = keyFile;
    }
    THttpLibrary http(BuildSettings());
    return RunPublish(http, args, io);
}
#endif
