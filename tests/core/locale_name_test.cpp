// Checks the user's locale name as the environment of this process sets it:
// locale_name_test EXPECTED, or locale_name_test --not-english.
#include <cstdio>
#include <cstring>
#include <string>

#include "UProfiles.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: locale_name_test EXPECTED|--not-english\n");
        return 2;
    }
    const std::string name = UserLocaleName();
    const bool ok =
        std::strcmp(argv[1], "--not-english") == 0
            ? name.size() < 2 || (name.compare(0, 2, "en") != 0 && name.compare(0, 2, "En") != 0 &&
                                  name.compare(0, 2, "EN") != 0)
            : name == argv[1];
    std::printf("locale name \"%s\", expected %s: %s\n", name.c_str(), argv[1],
                ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
