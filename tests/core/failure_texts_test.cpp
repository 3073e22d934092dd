/*
 * Checks the Czech texts a user reads when fetching an update fails. Two tables feed the
 * translating functions directly: RequestFailureText sees only a libcurl code, while
 * UserFetchFailureText sees the English reason together with the code. The last test causes real
 * failures against a local server and reads the outcome from `stav`, which shows that
 * FetchUpdateInfo passes its reasons through the same translation. Its steps depend on order, as
 * the final one needs the server gone.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "TestServer.h"
#include "UProfiles.h"
#include "failure_texts.h"
#include "http_request.h"
#include "update_info.h"

namespace {

// The user's text for each libcurl failure a fetch meets, and for the codes without a text of
// their own.
TEST(RequestFailureText, EachCodeHasItsCzechText) {
    // Several codes share one text, such as the three for a connection broken during transfer.
    // CURLE_OK gives an empty text. CURLE_FILESIZE_EXCEEDED has no text of its own, so it shows
    // the general sentence with its number, 63.
    const struct {
        CURLcode code;
        std::string text;
    } rows[] = {
        {CURLE_OK, ""},
        {CURLE_COULDNT_RESOLVE_HOST, "Název serveru se nepodařilo přeložit na adresu"},
        {CURLE_COULDNT_RESOLVE_PROXY, "Název proxy serveru se nepodařilo přeložit na adresu"},
        {CURLE_COULDNT_CONNECT,
         "Spojení se serverem se nepodařilo navázat (server je nedostupný nebo spojení odmítl)"},
        {CURLE_OPERATION_TIMEDOUT, "Server neodpověděl v časovém limitu"},
        {CURLE_PEER_FAILED_VERIFICATION, "Certifikát serveru se nepodařilo ověřit"},
        {CURLE_SSL_CERTPROBLEM, "Certifikát serveru se nepodařilo ověřit"},
        {CURLE_SSL_ISSUER_ERROR, "Certifikát serveru se nepodařilo ověřit"},
        {CURLE_SSL_CACERT_BADFILE, "Soubor důvěryhodných certifikátů se nepodařilo načíst"},
        {CURLE_SSL_CONNECT_ERROR, "Zabezpečené spojení (TLS) se serverem se nepodařilo navázat"},
        {CURLE_PARTIAL_FILE, "Spojení se serverem se přerušilo uprostřed přenosu"},
        {CURLE_RECV_ERROR, "Spojení se serverem se přerušilo uprostřed přenosu"},
        {CURLE_SEND_ERROR, "Spojení se serverem se přerušilo uprostřed přenosu"},
        {CURLE_GOT_NOTHING, "Server ukončil spojení bez odpovědi"},
        {CURLE_WEIRD_SERVER_REPLY, "Odpověď serveru nemá platný tvar"},
        {CURLE_TOO_MANY_REDIRECTS, "Server přesměroval požadavek příliš mnohokrát"},
        {CURLE_UNSUPPORTED_PROTOCOL, "Adresa nepoužívá zabezpečený protokol HTTPS"},
        {CURLE_ABORTED_BY_CALLBACK, "Přenos byl přerušen"},
        {CURLE_URL_MALFORMAT, "Adresa aktualizačního serveru není platná"},
        {CURLE_OUT_OF_MEMORY, "Nedostatek paměti"},
        {CURLE_BAD_CONTENT_ENCODING, "Server poslal data v neznámém kódování"},
        {CURLE_PROXY, "Proxy server požadavek odmítl"},
        {CURLE_FILESIZE_EXCEEDED, "Požadavek na server se nezdařil (chyba 63)"},
    };
    for (const auto& row : rows) {
        // Names the failing row by libcurl's own English text, as the shared Czech texts could not
        // tell the rows apart.
        SCOPED_TRACE(curl_easy_strerror(row.code));
        EXPECT_EQ(RequestFailureText(row.code), row.text);
    }
}

// Our own English reasons read in Czech with the value they name; the status line and the XML
// parser's reasons stay, the parser's line under a Czech label; a failed request without a
// reason of ours reads by its code.
TEST(UserFetchFailureText, OurReasonsReadInCzech) {
    // A code of 0 is CURLE_OK: the reason did not come from a failed transfer. Where both are
    // given, a reason of ours wins over the code, so the 120 second row keeps its number instead
    // of reading as the plain timeout text. The host name row holds libcurl's wording, which is
    // not ours, so its code decides. In parser reasons only the first line and the "Line:" label
    // are translated, and the quoted source after them is kept.
    const struct {
        std::string cause;
        int code;
        std::string text;
    } rows[] = {
        {"HTTP 404: Not Found", 0, "HTTP 404: Not Found"},
        {"HTTP 503: Service Unavailable", 0, "HTTP 503: Service Unavailable"},
        {"Could not resolve host: aktualizace.example", CURLE_COULDNT_RESOLVE_HOST,
         "Název serveru se nepodařilo přeložit na adresu"},
        {"The server did not send its whole answer within 120 seconds", CURLE_OPERATION_TIMEDOUT,
         "Server neposlal celou odpověď do 120 sekund"},
        {"Redirect to a non-HTTPS address refused: http://localhost/x", CURLE_UNSUPPORTED_PROTOCOL,
         "Přesměrování na adresu mimo HTTPS bylo odmítnuto: http://localhost/x"},
        {"The update document is larger than 1048576 bytes", 0,
         "Dokument aktualizace je větší než 1048576 bajtů"},
        {"Element \"popis\" does not contain a single text node", 0,
         "Prvek \"popis\" neobsahuje jediný textový uzel"},
        {"The document has more than 16384 nodes\r\nLine: 7\r\n<x/>", 0,
         "Dokument má více než 16384 uzlů\r\nŘádek: 7\r\n<x/>"},
        {"An element has more than 64 attributes\r\nLine: 1", 0,
         "Prvek má více než 64 atributů\r\nŘádek: 1"},
        {"An element declares more than 64 namespaces\r\nLine: 2", 0,
         "Prvek deklaruje více než 64 jmenných prostorů\r\nŘádek: 2"},
        {"More than 64 namespaces are in scope\r\nLine: 3", 0,
         "Současně platí více než 64 jmenných prostorů\r\nŘádek: 3"},
        {"The document type declares more than 64 attributes\r\nLine: 1", 0,
         "Definice typu dokumentu deklaruje více než 64 atributů\r\nŘádek: 1"},
        {"The document is too large to be parsed", 0,
         "Dokument aktualizace je příliš velký na zpracování"},
        {"The document could not be parsed", 0, "Dokument aktualizace se nepodařilo přečíst"},
        {"The update document is not signed by the publisher: no key of this build accepts its "
         "signature",
         0, "Dokument aktualizace není podepsán vydavatelem"},
        {"The update signing keys of this build are malformed: key 2 is not base64 of 32 bytes", 0,
         "Klíče pro ověření podpisu v tomto sestavení jsou chybné: klíč 2 není zápis 32 bajtů v "
         "base64"},
        {"Opening and ending tag mismatch: popis line 3 and soubory\r\nLine: 3\r\n<popis>", 0,
         "Opening and ending tag mismatch: popis line 3 and soubory\r\nŘádek: 3\r\n<popis>"},
        // A reason of ours only where it stands whole: a value must stand where it names one.
        {"The update document is larger than  bytes", 0,
         "The update document is larger than  bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cause);
        EXPECT_EQ(UserFetchFailureText(row.cause, row.code), row.text);
    }
}

// Real failures of a fetch against the build's local test server reach `stav` in Czech.
TProgramProfile Dulmaron() {
    // Row 0 has the major version in its info address, so the 5 passed here and in Fetch() must
    // agree for the server's file to be found.
    TProgramProfile profile;
    GetProfile(0, profile);
    return profile;
}

TNovaverze Fetch() {
    // A new record for each call, so `stav` cannot hold the text of an earlier failure. The checks
    // read only that field, hence the result of FetchUpdateInfo is not looked at.
    TNovaverze info;
    FetchUpdateInfo(Dulmaron(), 5, info);
    return info;
}

TEST(FetchFailureText, RealFailuresReadInCzech) {
    const std::string url = InfoUrl(Dulmaron(), 5);
    // PutFile takes a path, not a whole address, so the scheme, host and port are cut off, leaving
    // "/data/dulmaron5/dmr5acs.php". An address without "/data/" would make substr throw.
    const std::string infoPath = url.substr(url.find("/data/"));
    {
        // Owned by the inner block, so the server is destroyed before the last Fetch() below.
        // Moving that check inside the block would leave it a server to reach.
        const std::unique_ptr<TTestServer> server = TTestServer::StartForBuild();
        // The text "a" is followed by an element, so `popis` has two child nodes where a single
        // text node is required.
        server->PutFile(infoPath, "<r><verze>5</verze><popis>a<b/></popis></r>");
        EXPECT_EQ(Fetch().stav, "Prvek \"popis\" neobsahuje jediný textový uzel");

        // 1024 * 1024 + 1 is 1048577 bytes, one more than the limit. Spaces alone are not a valid
        // document either, so this also shows that the size is reported rather than a parsing
        // error.
        server->PutFile(infoPath, std::string(1024 * 1024 + 1, ' '));
        EXPECT_EQ(Fetch().stav, "Dokument aktualizace je větší než 1048576 bajtů");

        // The wrong closing tag stands on the second line, which gives both the 2 in the parser's
        // sentence and the 2 after the Czech label. The sentence itself stays English.
        server->PutFile(infoPath, "<r>\n<popis>text</soubory>\n</r>\n");
        EXPECT_EQ(Fetch().stav,
                  "Opening and ending tag mismatch: popis line 2 and soubory\r\nŘádek: 2\r\n"
                  "<popis>text</soubory>");

        server->PutFile("/data/a.txt", "x");
        THttpRequest request;
        // Fetch() can only use the port built into the profile's address, so this request is made
        // by hand to reach the server's other port.
        request.url = "https://" + std::string(kTestServerHostName) + ":" +
                      std::to_string(server->UnknownCaPort()) + "/data/a.txt";
        // The callback drops the data and returns true to let the transfer go on, so a refusal
        // cannot come from the callback.
        const THttpResult refused = HttpGet(request, [](const char*, std::size_t) { return true; });
        // The code alone is translated here, and libcurl's side of the story, `failure`, is
        // printed only if the texts differ.
        EXPECT_EQ(RequestFailureText(refused.curlCode),
                  "Certifikát serveru se nepodařilo ověřit")
            << refused.failure;
    }
    // The server has stopped: nothing listens on its port.
    EXPECT_EQ(
        Fetch().stav,
        "Spojení se serverem se nepodařilo navázat (server je nedostupný nebo spojení odmítl)");
}

}  // namespace
