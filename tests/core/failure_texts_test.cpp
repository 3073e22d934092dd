/*
 * Checks that each failure of fetching or reading an update document reaches the user as the exact
 * Czech text, while the log and the failure's reason keep the English cause. It goes from the
 * inside out: first the mapping of bare libcurl codes, then broken documents handed straight to
 * the reader, then whole fetches against a local TLS server, and last a fetch with no server
 * listening. The helpers in the middle build the server's answers, the signed documents and a log
 * sink for the fetch tests. Expected texts are compared whole, so a changed word, line number or
 * excerpt length fails here.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "SignedDocument.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "UProfiles.h"
#include "document/update_document.h"
#include "system/event_log.h"
#include "transfer/failure_texts.h"
#include "transfer/http_request.h"
#include "trust/signature.h"
#include "update/update_info.h"

namespace {

// The user's text for each libcurl failure a fetch meets, and for the codes without a text of
// their own.
TEST(RequestFailureText, EachCodeHasItsCzechText) {
    // Codes that mean the same to a user share one text: three certificate codes give one
    // sentence, and a partial file, a receive error and a send error give another. CURLE_OK must
    // map to an empty text. The last row stands for the codes without a text of their own:
    // CURLE_FILESIZE_EXCEEDED is 63, and the fallback puts that number in brackets.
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
        // The rows share one assertion, so the trace is what tells which code failed.
        SCOPED_TRACE(curl_easy_strerror(row.code));
        EXPECT_EQ(RequestFailureText(row.code), row.text);
    }
}

// A broken document's reason reads in Czech by what is wrong with it, with the line and its
// first characters; libxml2's English stays the cause the log gets.
TEST(ParseFailureText, BrokenDocumentsReadInCzech) {
    // The fixed middle of an expected text. After it come the line number and, when that line has
    // any text, another line break and the excerpt; the rows for an empty document and a lone
    // declaration therefore end with the number.
    const std::string line = "\r\nŘádek: ";
    const struct {
        const char* name;
        std::string document;
        std::string userText;
    } rows[] = {
        {"tags that do not match", "<r>\n<popis>text\n</r>\n",
         "Prvek <popis> z řádku 2 je ukončen značkou </r>" + line + "3\r\n</r>"},
        {"tags that do not match, long names",
         "<r><" + std::string(50, 'p') + ">\xC4\x8D</" + std::string(50, 'q') + "></r>",
         "Prvek <" + std::string(40, 'p') + "> z řádku 1 je ukončen značkou </" +
             std::string(40, 'q') + ">" + line + "1\r\n<r><" + std::string(36, 'p')},
        {"cut inside an element", "<r>\n<verze>5</verze>\n<popis>te",
         "Dokument aktualizace je neúplný: končí uprostřed zápisu" + line + "3\r\n<popis>te"},
        {"cut inside a start tag", "<r>\n<popis a='x",
         "Dokument aktualizace je neúplný: končí uprostřed zápisu" + line + "2\r\n<popis a='x"},
        {"cut inside an end tag", "<r><verze>5</verze></r",
         "Dokument aktualizace je neúplný: končí uprostřed zápisu" + line +
             "1\r\n<r><verze>5</verze></r"},
        {"cut inside a comment", "<r><!-- ab",
         "Dokument aktualizace je neúplný: končí uprostřed zápisu" + line + "1\r\n<r><!-- ab"},
        {"empty", "", "Dokument aktualizace je prázdný" + line + "1"},
        {"a declaration alone", "<?xml version=\"1.0\"?>\n",
         "Dokument aktualizace je prázdný" + line + "2"},
        {"text before the root", "aktualizace <r/>",
         "Dokument aktualizace nezačíná prvkem XML" + line + "1\r\naktualizace <r/>"},
        {"a declaration after a blank line", "\n<?xml version=\"1.0\"?><r/>",
         "Deklarace XML (<?xml ...?>) smí stát jen na samém začátku dokumentu" + line +
             "2\r\n<?xml version=\"1.0\"?><r/>"},
        {"a second root", "<r/><r/>",
         "Za koncem kořenového prvku dokumentu následuje další obsah" + line + "1\r\n<r/><r/>"},
        {"a control character", "<r>\x01</r>",
         "Dokument obsahuje znak, který XML nepovoluje, nebo bajty mimo své kódování" + line +
             "1\r\n<r>\x01</r>"},
        {"a reference to a character XML has not", "<r>&#0;</r>",
         "Dokument obsahuje znak, který XML nepovoluje, nebo bajty mimo své kódování" + line +
             "1\r\n<r>&#0;</r>"},
        {"bytes that are not UTF-8", "<r>\n<verze>\xFF</verze></r>",
         "Dokument obsahuje znak, který XML nepovoluje, nebo bajty mimo své kódování" + line +
             "2\r\n<verze>\uFFFD</verze></r>"},
        {"a byte windows-1250 leaves undefined",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<r><verze>\x98</verze></r>",
         "Dokument obsahuje znak, který XML nepovoluje, nebo bajty mimo své kódování" + line +
             "2\r\n<r><verze>"},
        {"an encoding no one knows", "<?xml version=\"1.0\" encoding=\"klingon\"?><r/>",
         "Dokument aktualizace je v nepodporovaném kódování" + line +
             "1\r\n<?xml version=\"1.0\" encoding=\"klingon\"?>"},
        {"an undeclared prefix", "<r><q:verze>5</q:verze></r>",
         "Předpona jmenného prostoru \"q\" není deklarována" + line +
             "1\r\n<r><q:verze>5</q:verze></r>"},
        {"an undeclared entity", "<r>&x;</r>",
         "Dokument odkazuje na nedefinovanou entitu \"x\"" + line + "1\r\n<r>&x;</r>"},
        {"entities that refer to each other",
         "<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>",
         "Entity dokumentu odkazují samy na sebe" + line +
             "1\r\n<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b"},
        {"a missing '>'", "<r>\n<popis>text</popis\n</r>",
         "Dokument aktualizace není správně zapsané XML" + line + "3\r\n</r>"},
        {"an attribute without quotes", "<r a=1/>",
         "Dokument aktualizace není správně zapsané XML" + line + "1\r\n<r a=1/>"},
        {"an attribute twice", "<r a='1' a='2'/>",
         "Dokument aktualizace není správně zapsané XML" + line + "1\r\n<r a='1' a='2'/>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh record for each row, so that a `stav` left by the row before cannot satisfy the
        // check below.
        TNovaverze info;
        const TStepResult read = ReadUpdateDocument(row.document, "verze", info);
        // Stops the test at a document that was read after all, since the texts compared next
        // belong to a failure.
        ASSERT_TRUE(read.Failed());
        EXPECT_EQ(read.UserText(), row.userText);
        // The cause and the line stay English for the log and the maker's tool.
        EXPECT_EQ(info.stav, read.Reason());
        // The position must be there in English too: a reason without "Line: " would mean that
        // only the user's text says where the document broke.
        EXPECT_NE(read.Reason().find("\r\nLine: "), std::string::npos) << read.Reason();
    }
}

// Real failures of a fetch against the build's local test server, each made at its own site,
// reach `stav` in Czech; the system log gets the same English cause the maker's tool reads.
TProgramProfile Dulmaron() {
    TProgramProfile profile;
    GetProfile(0, profile);
    return profile;
}

// The path at which the server must hold its answer, cut from the same address the fetch asks for,
// so the two cannot drift apart. An address without "/data/" would make substr throw.
std::string InfoPath() {
    const std::string url = InfoUrl(Dulmaron(), 5);
    return url.substr(url.find("/data/"));
}

std::string Repeat(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// Attributes or declarations made from `pattern`, its "%" numbered 0 to count - 1.
std::string Numbered(const std::string& pattern, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        std::string item = pattern;
        // Only the first "%" of the pattern is replaced, and a pattern without one makes replace
        // throw. " a%=''" with a count of 2 gives " a0='' a1=''", names that differ, so the parser
        // meets the limit and not a repeated attribute.
        item.replace(item.find('%'), 1, std::to_string(i));
        result += item;
    }
    return result;
}

// The English reason of the last failed fetch, as the system log gets it, while it lives.
class TLoggedReason final : public TLogSink {
  public:
    void Write(TLogLevel level, const std::string& line) override {
        const std::string prefix = "fetch of the update document failed: fetch: ";
        // rfind from position 0 matches only at the start of the line. Lines of other levels or
        // with another beginning leave the kept reason alone; a later match overwrites it.
        if (level == TLogLevel::Failure && line.rfind(prefix, 0) == 0) {
            reason_ = line.substr(prefix.size());
        }
    }
    const std::string& Reason() const { return reason_; }

  private:
    std::string reason_;
    // Declared after reason_ on purpose: members are built in order and destroyed in reverse, so
    // the string exists for as long as this scope refers to the sink.
    TScopedLogSink scope_{*this};
};

TRoute Answer(const std::string& body, int status = 200) {
    TRoute route;
    route.status = status;
    route.body = body;
    return route;
}

// A 302 whose only header is the target; the body is filler.
TRoute RedirectTo(const std::string& target) {
    TRoute route = Answer("moved", 302);
    route.headers = {{"Location", target}};
    return route;
}

// A document signed by `key` as the publisher signs it, with a `platnost`.
std::string SignedUntil(const TSecretKey& key, const std::string& platnost) {
    // The empty `platnost` serves the foreign-key row, where the signature must be the reason for
    // refusal and not the time. A value that is no time, such as "zítra", counts as expired, and
    // its text then names no date.
    TDocumentFields fields{"5.3.13.0", "Oprava", "", "1"};
    fields.platnost = platnost;
    return SignedDocument(key, Dulmaron(), 5, fields, "MZ new build", {});
}

// Holds the public half alone, which is all that checking a signature takes.
TSigningKeys KeysOf(const TSigningKeyPair& pair) {
    TSigningKeys keys;
    keys.keys.push_back(pair.publicKey);
    return keys;
}

TEST(FetchFailureText, RealFailuresReadInCzech) {
    const TSigningKeyPair publisher = MakeSigningKeyPair();
    const TSigningKeyPair foreign = MakeSigningKeyPair();
    const std::unique_ptr<TTestServer> server = TTestServer::StartForBuild();
    // The port is known only once the server runs, so the address is put together here and used
    // twice: as the redirect's target and inside the expected text.
    const std::string plainUrl = "http://" + std::string(kTestServerHostName) + ":" +
                                 std::to_string(server->PlainPort()) + "/x";
    // The whole body is 4023 bytes of well-formed XML, far more than the 100 after which the
    // connection drops. The expected text is thus the one for a broken transfer, not the parser's
    // for an incomplete document.
    TRoute cut = Answer("<r><verze>5</verze>" + std::string(4000, ' ') + "</r>");
    cut.dropAfterBytes = 100;
    // `keys` has three states: absent, a good set, or a failed parse. The last carries the row
    // with malformed keys, where the second key "AAAA" decodes to 3 bytes instead of 32 and is
    // named as key 2.
    struct TCase {
        const char* name;
        TRoute route;
        std::string stav;
        // The keys of the build that fetches; none when empty.
        std::optional<TResultOf<TSigningKeys>> keys = std::nullopt;
    };
    const TCase cases[] = {
        {"the server's status line", Answer("gone", 404), "HTTP 404: Not Found"},
        {"an element that is not text", Answer("<r><verze>5</verze><popis>a<b/></popis></r>"),
         "Prvek \"popis\" neobsahuje jediný textový uzel"},
        {"a document past the size limit", Answer(std::string(1024 * 1024 + 1, ' ')),
         "Dokument aktualizace je větší než 1048576 bajtů"},
        {"the parser's own reason", Answer("<r>\n<popis>text</soubory>\n</r>\n"),
         "Prvek <popis> z řádku 2 je ukončen značkou </soubory>\r\nŘádek: 2\r\n"
         "<popis>text</soubory>"},
        {"too many nodes", Answer("<r>\n" + Repeat("<a/>", 16400) + "\n</r>"),
         "Dokument má více než 16384 uzlů\r\nŘádek: 2\r\n" + Repeat("<a/>", 10)},
        {"too many attributes", Answer("<r\n" + Numbered(" a%=''", 65) + ">\n</r>"),
         "Prvek má více než 64 atributů\r\nŘádek: 2\r\n" + Numbered(" a%=''", 8).substr(0, 40)},
        {"too many namespaces declared",
         Answer("<r\n" + Numbered(" xmlns:p%='urn:p'", 65) + ">\n</r>"),
         "Prvek deklaruje více než 64 jmenných prostorů\r\nŘádek: 2\r\n" +
             Numbered(" xmlns:p%='urn:p'", 3).substr(0, 40)},
        {"too many namespaces in scope",
         Answer(Numbered("<e xmlns:p%='urn:p'>\n", 65) + Repeat("</e>", 65)),
         "Současně platí více než 64 jmenných prostorů\r\nŘádek: 65\r\n<e xmlns:p64='urn:p'>"},
        {"too many attributes declared",
         Answer("<!DOCTYPE r [\n<!ATTLIST r" + Numbered(" a% CDATA 'x'", 65) + ">]><r/>"),
         "Definice typu dokumentu deklaruje více než 64 atributů\r\nŘádek: 2\r\n" +
             ("<!ATTLIST r" + Numbered(" a% CDATA 'x'", 3)).substr(0, 40)},
        {"a redirect that leaves HTTPS", RedirectTo(plainUrl),
         "Přesměrování na adresu mimo HTTPS bylo odmítnuto: " + plainUrl},
        {"a redirect back to itself", RedirectTo(InfoUrl(Dulmaron(), 5)),
         "Server přesměroval požadavek příliš mnohokrát"},
        {"an answer cut short", cut, "Spojení se serverem se přerušilo uprostřed přenosu"},
        {"signed by a foreign key", Answer(SignedUntil(foreign.secretKey, "")),
         "Dokument aktualizace není podepsán vydavatelem", KeysOf(publisher)},
        {"a signed element holding markup",
         Answer("<r><verze>5</verze><otisky>a=<b/></otisky><podpis>x</podpis></r>"),
         "Dokument aktualizace není podepsán vydavatelem", KeysOf(publisher)},
        {"past its platnost", Answer(SignedUntil(publisher.secretKey, "2000-01-01T00:00:00Z")),
         "Dokument aktualizace už neplatí: platil do 2000-01-01T00:00:00Z", KeysOf(publisher)},
        {"a platnost that is no time", Answer(SignedUntil(publisher.secretKey, "zítra")),
         "Dokument aktualizace už neplatí", KeysOf(publisher)},
        {"malformed keys of the build", Answer("<r><verze>5</verze></r>"),
         "Klíče pro ověření podpisu v tomto sestavení jsou chybné: klíč 2 není zápis 32 bajtů v "
         "base64",
         ParseSigningKeys(PublicKeyText(publisher.publicKey) + ",AAAA")},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row answers at the same path, so the route has to be replaced before either fetch
        // below.
        server->SetRoute(InfoPath(), row.route);
        // Lives to the end of the row, because the fetches take no keys as an argument, and goes
        // before the next row, which may want none.
        std::optional<TLibraryWithKeys> keys;
        if (row.keys) {
            keys.emplace(*row.keys);
        }
        // Made before the first fetch and new for each row, so a reason logged for an earlier row
        // cannot pass for this one.
        const TLoggedReason log;
        TNovaverze info;
        FetchUpdateInfo(TestLibrary(), Dulmaron(), 5, info);
        EXPECT_EQ(info.stav, row.stav);

        // The same failure is fetched again one layer lower, where `stav` holds the English cause
        // and the answer's failure carries both texts. FetchUpdateInfo above leaves the user's
        // text in `stav` instead.
        TNovaverze read;
        const TDocumentAnswer answer = FetchUpdateDocument(
            TestLibrary(), UpdateInfoRequest(TestLibrary(), Dulmaron(), 5), Dulmaron(), read);
        // Without this the two comparisons that follow would also pass if all three texts were
        // empty.
        EXPECT_NE(read.stav, "");
        EXPECT_EQ(log.Reason(), read.stav);
        EXPECT_EQ(answer.failure.Reason(), read.stav);
        EXPECT_EQ(answer.failure.UserText(), row.stav);
    }
    {
        // A certificate from an unknown authority needs another port, which a row cannot express
        // since rows change only the answer at one path. The request is therefore made directly,
        // and its libcurl code is put through the same mapping the first test checks.
        server->PutFile("/data/a.txt", "x");
        const THttpRequest request =
            RequestOf(TestLibrary(), "https://" + std::string(kTestServerHostName) + ":" +
                                         std::to_string(server->UnknownCaPort()) + "/data/a.txt");
        const THttpResult refused =
            HttpGet(TestLibrary(), request, [](const char*, std::size_t) { return true; });
        EXPECT_EQ(RequestFailureText(refused.CurlCode()), "Certifikát serveru se nepodařilo ověřit")
            << refused.Failure();
    }
}

// The server has stopped: nothing listens on its port.
TEST(FetchFailureText, NoServerReadsInCzech) {
    // No route or server is set up here. The text is the one the first table gives for
    // CURLE_COULDNT_CONNECT, with nothing added on its way through a whole fetch.
    TNovaverze info;
    FetchUpdateInfo(TestLibrary(), Dulmaron(), 5, info);
    EXPECT_EQ(
        info.stav,
        "Spojení se serverem se nepodařilo navázat (server je nedostupný nebo spojení odmítl)");
}

}  // namespace
