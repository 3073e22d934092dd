/*
 * Checks the strings that each profile row yields: the addresses of its info page, program and
 * libraries, its language code and the name of its version node. Nothing is fetched. Every test
 * takes its own copy of a row through Profile(), so one that sets `jazyk` cannot affect another.
 */
#include <gtest/gtest.h>

#include <string>

#include "UProfiles.h"

namespace {

// This test's profiles are built with the server setting "updates.example:8443"
// (tests/CMakeLists.txt), so every address is known here as it stands.
const std::string kRoot = "https://updates.example:8443/data/";

TProgramProfile Profile(int index) {
    TProgramProfile profile;
    GetProfile(index, profile);
    return profile;
}

TEST(Addresses, RootComesFromTheBuildSetting) {
    EXPECT_EQ(UpdateServerRoot(), "https://updates.example:8443/data/");
    EXPECT_EQ(InfoUrl(Profile(0), 5), "https://updates.example:8443/data/dulmaron5/dmr5acs.php");
}

// Only rows 1 and 4 carry LANG, so only their info address differs between the passes:
// "ruv/ruvaLANG.php" becomes ruvacs.php, then ruvaen.php. The other rows must give the same
// address both times.
TEST(Addresses, EveryRowWithBothLanguageCodes) {
    struct TRow {
        int index;
        const char* info;  // with LANG standing for the language code
        const char* exe;
        const char* file;
    };
    const TRow rows[] = {
        {0, "dulmaron5/dmr5acs.php", "dulmaron5/dulmarona.exe", "dulmaron5/x.dll"},
        {1, "ruv/ruvaLANG.php", "ruv/ruva.exe", "ruv/x.dll"},
        {2, "tremby/tremby.php", "tremby/trembya.exe", "tremby/x.dll"},
        {3, "dulmaron3/kvintor3a.php", "dulmaron3/kvintor3a.exe", "dulmaron3/x.dll"},
        {4, "vk/vkaLANG.php", "vk/vka.exe", "vk/x.dll"},
        {5, "remplik3/remplik3a.php", "remplik3/remplika.exe", "remplik3/x.dll"},
    };
    for (const char* language : {"cs", "en"}) {
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(language) + " row " + std::to_string(row.index));
            TProgramProfile profile = Profile(row.index);
            // A fixed code stands in for the user's language, which the rule would ask for.
            if (!profile.majorMode) {
                profile.jazyk = language;
            }
            // A fresh copy for each pass, since replace() overwrites the four letters of LANG.
            std::string info = row.info;
            if (const auto at = info.find("LANG"); at != std::string::npos) {
                info.replace(at, 4, language);
            }
            EXPECT_EQ(InfoUrl(profile, 5), kRoot + info);
            EXPECT_EQ(ExeUrl(profile, 5), kRoot + row.exe);
            EXPECT_EQ(FileUrl(profile, 5, "x.dll"), kRoot + row.file);
        }
    }
}

TEST(Addresses, MajorVersionOnlyForMajorModeProfiles) {
    // Version 12 replaces the 5 seen above in both the folder and the page name of row 0. The 3 in
    // "dulmaron3" is fixed text of row 3, so it stays whatever version is passed.
    EXPECT_EQ(BaseUrl(Profile(0), 12), kRoot + "dulmaron12");
    EXPECT_EQ(BaseUrl(Profile(1), 12), kRoot + "ruv");
    EXPECT_EQ(InfoUrl(Profile(0), 12), kRoot + "dulmaron12/dmr12acs.php");
    EXPECT_EQ(InfoUrl(Profile(3), 12), kRoot + "dulmaron3/kvintor3a.php");
}

TEST(Addresses, NamesAreJoinedAsTheyStand) {
    // No escaping and no decoding: the space and č stay raw, and %41 does not turn into A.
    EXPECT_EQ(FileUrl(Profile(1), 0, "sub dir/č%41.dll"), kRoot + "ruv/sub dir/č%41.dll");
    // An empty name leaves the folder's address with its closing slash.
    EXPECT_EQ(FileUrl(Profile(1), 0, ""), kRoot + "ruv/");
}

TEST(Addresses, FixedLanguageWinsOverTheUser) {
    TProgramProfile profile = Profile(1);
    profile.jazyk = "de";
    EXPECT_EQ(InfoUrl(profile, 0), kRoot + "ruv/ruvade.php");
    EXPECT_EQ(LanguageCodeFor(profile, "English (India)"), "de");
}

TEST(LanguageCode, FromTheUsersLocaleName) {
    struct TCase {
        const char* locale;
        const char* code;
    };
    // A name starting with "en" in either case gives "en", and the rest give "cs". "e" is too
    // short to match, and the leading space in " English" is not skipped.
    const TCase cases[] = {
        {"English (India)", "en"},
        {"English (United States)", "en"},  // too long for the old 16-character buffer
        {"english (united kingdom)", "en"},
        {"EN", "en"},
        {"en", "en"},
        {"Czech (Czechia)", "cs"},
        {"čeština (Česko)", "cs"},
        {"e", "cs"},
        {"", "cs"},
        {"C", "cs"},
        {" English", "cs"},
    };
    const TProgramProfile profile = Profile(1);
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.locale);
        EXPECT_EQ(LanguageCodeFor(profile, row.locale), row.code);
    }
}

TEST(LanguageCode, MajorModeHasNoCodeEvenWithAFixedOne) {
    TProgramProfile profile = Profile(0);
    profile.jazyk = "de";
    // Without major mode this same call gives "de", as the test of the fixed language shows.
    EXPECT_EQ(LanguageCodeFor(profile, "English (India)"), "");
    EXPECT_EQ(LanguageCode(profile), "");
    EXPECT_EQ(InfoUrl(profile, 5), kRoot + "dulmaron5/dmr5acs.php");
}

TEST(VersionNode, DefaultAndProfileSpecific) {
    EXPECT_EQ(VersionNodeName(Profile(0)), "verze");
    EXPECT_EQ(VersionNodeName(Profile(2)), "verzetremby");
    EXPECT_EQ(VersionNodeName(Profile(3)), "verze");
}

}  // namespace
