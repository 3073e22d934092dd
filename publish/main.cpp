// aktualizace-publish: see publish.h and aktualizace-publish(1).

#include <iostream>
#include <string>
#include <vector>

#include "http_request.h"
#include "publish.h"

#ifdef _WIN32
#include <windows.h>

#include "paths.h"

// Arguments reach the tool as UTF-8, as every text of the core is.
int wmain(int argc, wchar_t** argv) {
    // The console shows the table's Czech messages only when it takes UTF-8.
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(Utf8FromPath(std::filesystem::path(argv[i])));
    }
    THttpLibrary http;
    return RunPublish(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    THttpLibrary http;
    return RunPublish(args, std::cout, std::cerr);
}
#endif
