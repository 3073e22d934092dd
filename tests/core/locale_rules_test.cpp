// The character rules under C locales that fold and classify differently from ASCII: the
// toolkit sets the C locale from the environment, so this test does as well before it runs.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TestServer.h"
#include "UProfiles.h"
#include "build_settings.h"
#include "system/process_list.h"
#include "transfer/http_request.h"
#include "update/update_info.h"

namespace {

TProgramProfile Profile(int row) {
    TProgramProfile profile;
    GetProfile(row, profile);
    return profile;
}

TEST(LocaleRulesTest, AddressesEscapeEveryByteOutsideAscii) {
    // In ISO-8859-2 the lead byte of "č" in UTF-8, 0xC4, is the letter "Ä".
    EXPECT_EQ(EncodeUrlPath("https://h/data/\xC4\x8D\xC3\xA1.dll"),
              "https://h/data/%C4%8D%C3%A1.dll");
    EXPECT_EQ(EncodeRedirectTarget("https://h/\xC4\x8D?q=\xC4\x8D"), "https://h/%C4%8D?q=%C4%8D");
}

TEST(LocaleRulesTest, CaseFoldsAreAscii) {
    // In a Turkish locale "I" does not fold to "i".
    EXPECT_TRUE(EqualsIgnoringAsciiCase("KVINTOR3A.EXE", "kvintor3a.exe"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC4\x8D", "\xC4\x8C"));
    EXPECT_TRUE(IsProgramFileName("KVINTOR3A.EXE", Profile(3)));
    EXPECT_TRUE(IsProgramFileName("kViNtOr3.ExE", Profile(3)));
    EXPECT_EQ(LanguageCodeFor(Profile(1), "ENGLISH (INDIA)"), "en");

    TNovaverze info;
    ReadUpdateDocument(
        "<r xmlns=\"URN:AKTUALIZACE\"><p:verze xmlns:p=\"urn:aktualizace\">5</p:verze></r>",
        "verze", info);
    EXPECT_EQ(info.stav, "");
    EXPECT_EQ(info.verze, "5");
}

TEST(LocaleRulesTest, RedirectWithAnUpperCaseLocationIsFollowed) {
    TTempDir dir;
    TTestServer server(dir.Path());
    TRoute hop;
    hop.status = 302;
    hop.headers = {{"LOCATION", "/final"}};
    server.SetRoute("/hop", hop);
    TRoute final;
    final.body = "final body";
    server.SetRoute("/final", final);
    THttpRequest request;
    request.url = server.Url("/hop");
    request.caFile = server.CaFile();

    THttpLibrary http(BuildSettings());
    std::string body;
    const THttpResult result = HttpGet(http, request, [&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    });

    EXPECT_EQ(result.status, 200) << result.Failure();
    EXPECT_EQ(body, "final body");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].Header("USER-AGENT").value_or("").rfind("Aktualizace/", 0), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // As the toolkit does at start-up; a locale that cannot be set would make the test vacuous.
    const char* wanted = std::getenv("LC_ALL");
    const char* locale = std::setlocale(LC_ALL, "");
    if (wanted == nullptr || locale == nullptr || std::string(locale) != wanted) {
        std::fprintf(stderr, "the locale named by LC_ALL could not be set\n");
        return 1;
    }
    std::printf("C locale: %s\n", locale);
    return RUN_ALL_TESTS();
}
