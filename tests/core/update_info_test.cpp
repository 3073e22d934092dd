/*
 * Puts update documents on a local test server, fetches them as the library does and compares the
 * record that comes back, from plain XML reading through encodings, parse errors and size limits
 * to signatures. Most tests go through FetchDocument, which places a document at the path InfoPath
 * derives for a profile row and then calls Fetch, whose record starts out full of leftovers. The
 * server is shared by the tests of a suite, and SetUp empties its routes and request log before
 * each one. Tests of signatures first create a TLibraryWithKeys, which has to exist before the
 * fetch because no key is passed to it. The limits on memory, time and counts are tested on both
 * sides where the exact edge matters.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SignedDocument.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "UProfiles.h"
#include "document/windows_1250.h"
#include "system/event_log.h"
#include "transfer/http_request.h"
#include "trust/signed_update.h"
#include "update/update_info.h"

namespace {

// Follows the quoted element name, hence the leading blank. The plain reading errors begin with
// "Element", while the signature errors put a lower-case "element" after their own prefix, so the
// constant leaves that word out.
const std::string kNotText = " does not contain a single text node";
// 1048576, the number kTooLarge spells out in its text; a changed limit has to be changed in both
// places.
constexpr std::size_t kMiBytes = 1024 * 1024;

// GetProfile fills an out parameter; returning the filled profile by value lets the tests name a
// row right inside a call's arguments.
TProgramProfile Profile(int row) {
    TProgramProfile profile;
    GetProfile(row, profile);
    return profile;
}

// Row 0 works by major versions; the others ignore the number.
int MajorFor(int row) {
    return row == 0 ? 5 : 0;
}

// The path on the server of a profile's information script.
std::string InfoPath(int row) {
    // What follows the server root is appended to "/data/", so the root has to end with a slash.
    // Row 0 with major 5 gives "/data/dulmaron5/dmr5acs.php", the path the request test expects to
    // see in the log.
    const std::string url = InfoUrl(Profile(row), MajorFor(row));
    return "/data/" + url.substr(UpdateServerRoot().size());
}

// A count of zero or less gives an empty string, as the loop body then does not run.
std::string Repeat(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// Writes each code unit with its low byte first, after the mark FF FE: U+010D becomes 0D 01. Units
// are copied as they stand, so a surrogate pair would come out as its two units in order.
std::string Utf16LeWithBom(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

#ifndef _WIN32
// Reports whether anything opened or read one file since the watch began.
class TFileAccessWatch {
  public:
    // The descriptor is non-blocking because Touched reads it when there may be no event at all,
    // and a blocking read would then hang the test. The path has to exist already, and what was
    // done to the file before this point is not reported, so the test writes its file first.
    explicit TFileAccessWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
        if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) < 0) {
            throw std::runtime_error("cannot watch " + path);
        }
    }
    ~TFileAccessWatch() { close(fd_); }
    // The destructor closes the descriptor, so a copy would close the same number a second time,
    // perhaps after something else had been given it.
    TFileAccessWatch(const TFileAccessWatch&) = delete;
    TFileAccessWatch& operator=(const TFileAccessWatch&) = delete;

    // With no event waiting, the non-blocking read returns -1 and the answer is false. A
    // successful read takes the events out of the queue, so a second call tells only what happened
    // since the first. The buffer is aligned because the kernel fills it with inotify_event
    // records.
    bool Touched() const {
        alignas(inotify_event) char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

  private:
    int fd_;
};
#endif

class UpdateInfoTest : public testing::Test {
  protected:
    // Runs once for a whole suite, not for each test. SignedUpdateInfoTest inherits it and runs as
    // a suite of its own, so it gets a server started anew after the other suite has let go of its
    // own; both use the one static pointer, which works because suites do not overlap.
    static void SetUpTestSuite() { server_ = TTestServer::StartForBuild(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // The server outlives the single test, so without this a route left by one test would
        // answer another, and the tests that count requests would count those of their
        // predecessors.
        server_->ClearRoutes();
        server_->ClearRequests();
    }

    // Gives derived fixtures and test bodies the server while the owning pointer stays private. It
    // dereferences that pointer, so it is valid only between the set-up and the tear-down of the
    // suite.
    static TTestServer& Server() { return *server_; }

    // Fetches as FetchUpdateInfo does, into a record holding leftovers, so a missing reset
    // shows. `stav` stays the English cause the log and the maker's tool get; what the user
    // reads comes with the failure from where it was made (failure_texts_test pins the texts),
    // and no failure may come without it.
    static TNovaverze Fetch(int row) {
        TNovaverze info{"old", "old.dll", "old text", "old failure", 7};
        const TDocumentAnswer answer = FetchUpdateDocument(
            TestLibrary(), UpdateInfoRequest(TestLibrary(), Profile(row), MajorFor(row)),
            Profile(row), info);
        // Both are empty after a good fetch. After a failure, the reason carried by the answer and
        // the one stored in the record have to be the same text.
        EXPECT_EQ(answer.failure.Reason(), info.stav);
        EXPECT_EQ(answer.failure.UserText().empty(), info.stav.empty()) << info.stav;
        return info;
    }

    // Loops call this again and again for one row, so each PutFile has to take the place of the
    // document before it. The row decides both the path and the profile, and with it the name of
    // the version element that is read.
    static TNovaverze FetchDocument(const std::string& document, int row = 0) {
        server_->PutFile(InfoPath(row), document);
        return Fetch(row);
    }

  private:
    static inline std::unique_ptr<TTestServer> server_;
};

// Compares the five fields an expected record sets by position: verze, soubory, popis, stav,
// dulezitost. The fields otisky, podpis and platnost are not compared here, so the tests that care
// about them check them separately. EXPECT rather than ASSERT lets one run show every field that
// differs.
void ExpectInfo(const TNovaverze& info, const TNovaverze& expected) {
    EXPECT_EQ(info.verze, expected.verze);
    EXPECT_EQ(info.soubory, expected.soubory);
    EXPECT_EQ(info.popis, expected.popis);
    EXPECT_EQ(info.stav, expected.stav);
    EXPECT_EQ(info.dulezitost, expected.dulezitost);
}

// The braces of `expected` follow the order used in ExpectInfo, with soubory before popis whatever
// the order in the XML. `row` comes last with a default, so a case names a profile only when it
// needs another than row 0.
struct TDocumentCase {
    const char* name;
    std::string document;
    TNovaverze expected;
    int row = 0;
};

// --- Reading the document --------------------------------------------------------------------

TEST_F(UpdateInfoTest, ReadsTheElementsOfTheRoot) {
    // Row 2 takes its version from verzetremby, so the verze of 1.0 beside it is passed over. Both
    // character references give the same letter, since hexadecimal 10D is 256 + 13 = 269. Text of
    // white space alone counts as empty, but blanks around other text are kept, as " a.dll \n"
    // shows.
    const std::vector<TDocumentCase> cases = {
        {"full document",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aktualizace>\n  <verze>5.3.12.1</verze>\n"
         "  <popis>Opravy tisku</popis>\n  <soubory>a.dll; \"b c.dll\"</soubory>\n"
         "  <dulezitost>1</dulezitost>\n</aktualizace>\n",
         {"5.3.12.1", "a.dll; \"b c.dll\"", "Opravy tisku", "", 1}},
        {"only verze", "<r><verze>5.3.12.1</verze></r>", {"5.3.12.1", "", "", "", 0}},
        {"the profile's own version element",
         "<r><verze>1.0</verze><verzetremby>2.5</verzetremby></r>",
         {"2.5", "", "", "", 0},
         2},
        {"letter case counts", "<r><Verze>9</Verze><POPIS>x</POPIS></r>", {"", "", "", "", 0}},
        {"first child in document order, deeper levels ignored",
         "<r><x><verze>9</verze></x><verze>1</verze><verze>2</verze></r>",
         {"1", "", "", "", 0}},
        {"attributes ignored",
         "<r verze=\"9\"><verze popis=\"8\">1</verze></r>",
         {"1", "", "", "", 0}},
        {"CDATA",
         "<r><verze><![CDATA[5.3 <beta> & co]]></verze></r>",
         {"5.3 <beta> & co", "", "", "", 0}},
        {"references resolved inside the text",
         "<r><popis>a &amp; b &#x10D;&#269;</popis></r>",
         {"", "", "a & b \u010D\u010D", "", 0}},
        {"white space only is empty, other text untrimmed",
         "<r><verze> \n\t </verze><popis>\r\n</popis><soubory> a.dll \n</soubory></r>",
         {"", " a.dll \n", "", "", 0}},
        {"empty elements", "<r><verze/><popis></popis></r>", {"", "", "", "", 0}},
        {"a document type declaration is accepted",
         "<!DOCTYPE r [<!ELEMENT r (x)>]><r><verze>5</verze></r>",
         {"5", "", "", "", 0}},
        {"root of any name with comments and instructions around",
         "<?xml version=\"1.0\"?><!--a--><?pi x?><anything><!--b--><verze>5</verze></anything>",
         {"5", "", "", "", 0}},
    };
    for (const TDocumentCase& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectInfo(FetchDocument(row.document, row.row), row.expected);
    }
}

TEST_F(UpdateInfoTest, MatchesNamespacesOfTheRoot) {
    // Under a root without a namespace a child matches by its local name, whatever its own
    // namespace. Under a root with one, the child has to share it, compared without regard to
    // ASCII case, or have none at all. A child that fails this is skipped rather than reported, so
    // in the "first child in the root's namespace" row the verze of 1 is passed over and 2 is
    // read.
    const std::vector<TDocumentCase> cases = {
        {"prefixed child of a root without namespace, by its local name",
         "<r xmlns:p=\"urn:a\"><p:verze>5</p:verze><q:popis xmlns:q=\"urn:b\">p</q:popis></r>",
         {"5", "", "p", "", 0}},
        {"default namespace of the root reaches its children",
         "<r xmlns=\"urn:a\"><verze>5</verze></r>",
         {"5", "", "", "", 0}},
        {"children in another namespace than the root's",
         "<r xmlns=\"urn:a\" xmlns:q=\"urn:b\"><q:verze>5</q:verze><popis xmlns=\"urn:b\">p</popis>"
         "</r>",
         {"", "", "", "", 0}},
        {"the first child in the root's namespace wins",
         "<r xmlns=\"urn:a\"><verze xmlns=\"urn:b\">1</verze><verze>2</verze></r>",
         {"2", "", "", "", 0}},
        {"namespaces differing in ASCII case match",
         "<r xmlns=\"URN:Aktualizace\"><p:verze xmlns:p=\"urn:aktualizace\">5</p:verze></r>",
         {"5", "", "", "", 0}},
        {"unprefixed child of a prefixed root takes the root's namespace",
         "<p:r xmlns:p=\"urn:a\"><verze>5</verze><p:popis>p</p:popis></p:r>",
         {"5", "", "p", "", 0}},
        {"a child leaving the default namespace takes the root's",
         "<r xmlns=\"urn:a\"><verze xmlns=\"\">5</verze></r>",
         {"5", "", "", "", 0}},
    };
    for (const TDocumentCase& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectInfo(FetchDocument(row.document, row.row), row.expected);
    }
}

TEST_F(UpdateInfoTest, ReadsTheImportanceAsAnInteger) {
    // Text that is no number gives 0 and no failure, so a bad importance does not cost the user
    // the update. A leading blank is accepted and a trailing one is not: " 2" reads as 2, "2 " as
    // 0. Both "$A" and "0x1F" are taken as hexadecimal, 10 and 1 * 16 + 15 = 31.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"1", 1},   {"2", 2},     {" 2", 2},  {"2 ", 0},          {"2\n", 0},
        {"$A", 10}, {"0x1F", 31}, {"-3", -3}, {"vysok\u00E1", 0}, {"", 0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const TNovaverze info =
            FetchDocument("<r><verze>5</verze><dulezitost>" + text + "</dulezitost></r>");
        EXPECT_EQ(info.stav, "");
        EXPECT_EQ(info.dulezitost, expected);
    }
}

TEST_F(UpdateInfoTest, ElementWithOtherContentFailsAndKeepsWhatWasReadBefore) {
    // What was read before the failing element stays in the record and what comes after it stays
    // empty: in the first row verze is 5, while the well-formed soubory after popis is not read. A
    // comment between blanks fails too, although its visible text is empty. The message quotes the
    // name with its prefix, as in "p:verze".
    const std::vector<TDocumentCase> cases = {
        {"popis holding an element",
         "<r><verze>5</verze><popis>a<b>x</b></popis><soubory>s.dll</soubory></r>",
         {"5", "", "", "Element \"popis\"" + kNotText, 0}},
        {"a comment beside the text",
         "<r><verze>5<!-- beta --></verze><popis>p</popis></r>",
         {"", "", "", "Element \"verze\"" + kNotText, 0}},
        {"a comment alone, between blanks",
         "<r><verze>5</verze><popis>p</popis><soubory> <!-- x --> </soubory></r>",
         {"5", "", "p", "Element \"soubory\"" + kNotText, 0}},
        {"a processing instruction",
         "<r><verze><?pi x?></verze></r>",
         {"", "", "", "Element \"verze\"" + kNotText, 0}},
        {"text and CDATA",
         "<r><verze>5.<![CDATA[3]]></verze></r>",
         {"", "", "", "Element \"verze\"" + kNotText, 0}},
        {"an entity reference",
         "<!DOCTYPE r [<!ENTITY v \"5.1\">]><r><verze>1</verze><dulezitost>&v;</dulezitost></r>",
         {"1", "", "", "Element \"dulezitost\"" + kNotText, 0}},
        {"the name as written",
         "<r xmlns:p=\"urn:a\"><p:verze><x/></p:verze></r>",
         {"", "", "", "Element \"p:verze\"" + kNotText, 0}},
    };
    for (const TDocumentCase& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectInfo(FetchDocument(row.document, row.row), row.expected);
    }
}

// --- Encodings -------------------------------------------------------------------------------

TEST_F(UpdateInfoTest, DecodesAsTheDocumentDeclaresWhateverTheProfileSays) {
    // One expected text for all rows: whether the letter arrives as windows-1250 byte 8E, as UTF-8
    // or as the UTF-16 unit 017D, the record holds it in UTF-8. A conversion that followed the
    // profile's ansiXml instead of the document would garble the second row, which is UTF-8
    // already.
    const std::string czech = "\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148";
    const std::vector<TDocumentCase> cases = {
        {"windows-1250 declared, on a profile with ansiXml",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?><r><verzetremby>2.1</verzetremby>"
         "<popis>\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2</popis></r>",
         {"2.1", "", czech, "", 0},
         2},
        {"UTF-8 without declaration, on a profile with ansiXml",
         "<r><verze>3.1</verze><popis>" + czech + "</popis></r>",
         {"3.1", "", czech, "", 0},
         3},
        {"UTF-8 with a byte order mark",
         "\xEF\xBB\xBF<r><popis>" + czech + "</popis></r>",
         {"", "", czech, "", 0}},
        {"UTF-16LE with a byte order mark",
         Utf16LeWithBom(u"<?xml version=\"1.0\"?>\n<r><popis>\u017Dlu\u0165ou\u010Dk\u00FD "
                        u"k\u016F\u0148</popis><soubory>a.dll</soubory></r>"),
         {"", "a.dll", czech, "", 0}},
    };
    for (const TDocumentCase& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectInfo(FetchDocument(row.document, row.row), row.expected);
    }
}

// Every character windows-1250 defines, as the document's declaration names it either way.
TEST_F(UpdateInfoTest, DecodesEveryCharacterOfWindows1250) {
    // Leaves out 81, 83, 88, 90 and 98, the bytes windows-1250 does not define, which leaves 128 -
    // 5 = 123. One of them would make the whole document fail to convert, as the row with \x98
    // among the parse failures shows.
    const std::string upperHalf =
        "\x80\x82\x84\x85\x86\x87\x89\x8A\x8B\x8C\x8D\x8E\x8F\x91\x92\x93\x94\x95\x96\x97\x99\x9A"
        "\x9B\x9C\x9D\x9E\x9F\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF\xB0"
        "\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA\xBB\xBC\xBD\xBE\xBF\xC0\xC1\xC2\xC3\xC4\xC5\xC6"
        "\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC"
        "\xDD\xDE\xDF\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF1\xF2"
        "\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF";
    // The same characters in the same order as UTF-8 bytes, two or three for each, so a wrong or
    // shifted entry of the conversion shows at its place.
    const std::string expected =
        "\xE2\x82\xAC\xE2\x80\x9A\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xE2\x80\xB0\xC5"
        "\xA0\xE2\x80\xB9\xC5\x9A\xC5\xA4\xC5\xBD\xC5\xB9\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2"
        "\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94\xE2\x84\xA2\xC5\xA1\xE2\x80\xBA\xC5\x9B\xC5"
        "\xA5\xC5\xBE\xC5\xBA\xC2\xA0\xCB\x87\xCB\x98\xC5\x81\xC2\xA4\xC4\x84\xC2\xA6\xC2\xA7\xC2"
        "\xA8\xC2\xA9\xC5\x9E\xC2\xAB\xC2\xAC\xC2\xAD\xC2\xAE\xC5\xBB\xC2\xB0\xC2\xB1\xCB\x9B\xC5"
        "\x82\xC2\xB4\xC2\xB5\xC2\xB6\xC2\xB7\xC2\xB8\xC4\x85\xC5\x9F\xC2\xBB\xC4\xBD\xCB\x9D\xC4"
        "\xBE\xC5\xBC\xC5\x94\xC3\x81\xC3\x82\xC4\x82\xC3\x84\xC4\xB9\xC4\x86\xC3\x87\xC4\x8C\xC3"
        "\x89\xC4\x98\xC3\x8B\xC4\x9A\xC3\x8D\xC3\x8E\xC4\x8E\xC4\x90\xC5\x83\xC5\x87\xC3\x93\xC3"
        "\x94\xC5\x90\xC3\x96\xC3\x97\xC5\x98\xC5\xAE\xC3\x9A\xC5\xB0\xC3\x9C\xC3\x9D\xC5\xA2\xC3"
        "\x9F\xC5\x95\xC3\xA1\xC3\xA2\xC4\x83\xC3\xA4\xC4\xBA\xC4\x87\xC3\xA7\xC4\x8D\xC3\xA9\xC4"
        "\x99\xC3\xAB\xC4\x9B\xC3\xAD\xC3\xAE\xC4\x8F\xC4\x91\xC5\x84\xC5\x88\xC3\xB3\xC3\xB4\xC5"
        "\x91\xC3\xB6\xC3\xB7\xC5\x99\xC5\xAF\xC3\xBA\xC5\xB1\xC3\xBC\xC3\xBD\xC5\xA3\xCB\x99";
    for (const char* name : {"windows-1250", "WINDOWS-1250", "cp1250"}) {
        SCOPED_TRACE(name);
        const TNovaverze info = FetchDocument(std::string("<?xml version=\"1.0\" encoding=\"") +
                                              name + "\"?><r><popis>" + upperHalf + "</popis></r>");
        EXPECT_EQ(info.stav, "");
        EXPECT_EQ(info.popis, expected);
    }
}

// libxml2 hands the decoder pieces of the input and room for a limited output; a character that
// does not fit whole waits for the next call.
TEST(DecodeWindows1250, StopsBeforeACharacterThatDoesNotFitAndAtUndefinedBytes) {
    struct TCase {
        const char* name;
        std::string in;
        int room;
        int expectedResult;
        int expectedRead;
        std::string expectedOut;
    };
    // In the row "two-byte character cut" the letter a takes one of the two bytes of room and the
    // next character needs two, so one byte is read and one written. An undefined byte gives -2,
    // with the counts still covering the a before it. The literal there is split because "\x98b"
    // would be read as a single escape.
    const TCase cases[] = {
        {"ASCII", "ab", 8, 2, 2, "ab"},
        {"fits exactly", "a\xE8", 3, 3, 2, "a\xC4\x8D"},
        {"two-byte character cut", "a\xE8", 2, 1, 1, "a"},
        {"three-byte character cut", "\x80", 2, 0, 0, ""},
        {"euro sign", "\x80", 3, 3, 1, "\xE2\x82\xAC"},
        {"undefined byte",
         "a\x98"
         "b",
         8, -2, 1, "a"},
        {"nothing", "", 8, 0, 0, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Has to be at least as large as the largest `room` in the table, which is 8, since the
        // decoder is told it may write that many bytes.
        unsigned char out[8] = {};
        // Both counts go in and come out: room and input size before the call, bytes written and
        // bytes read after it. They are therefore set anew for each row.
        int outlen = row.room;
        int inlen = static_cast<int>(row.in.size());
        const int result = DecodeWindows1250(
            out, &outlen, reinterpret_cast<const unsigned char*>(row.in.data()), &inlen);
        EXPECT_EQ(result, row.expectedResult);
        EXPECT_EQ(inlen, row.expectedRead);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(outlen)),
                  row.expectedOut);
    }
}

// --- Parse failures --------------------------------------------------------------------------

TEST_F(UpdateInfoTest, ParseFailureGivesTheReasonLineAndSourceExcerpt) {
    // The excerpt ends after 40 characters, not bytes: "<popis>" takes 7, which leaves 33 of the
    // 60 letters, 66 bytes in UTF-8. The line number adds up as the XML declaration, <r> and 3000
    // filler lines, which puts this one at 3003.
    const std::string longCzechLine = "<popis>" + Repeat("\xE8", 60) + "</soubory>";
    // The expected text is the parser's reason, then "Line: " with the number, then the excerpt,
    // separated by \r\n although the documents use \n. An empty document has no line to quote and
    // ends after the number. A byte that is not valid UTF-8 appears in the excerpt as U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<r>\n<verze>5</verze>\n<popis>text</soubory>\n</r>\n",
         "Opening and ending tag mismatch: popis line 3 and soubory\r\nLine: 3\r\n"
         "<popis>text</soubory>"},
        // The start of a long line far into a converted document is long gone from the
        // parser's own buffer by the time it fails; the excerpt still starts at the line.
        {"<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<r>\n" +
             Repeat("<x>\xE8</x>\n", 3000) + longCzechLine + "\n</r>\n",
         "Opening and ending tag mismatch: popis line 3003 and soubory\r\nLine: 3003\r\n<popis>" +
             Repeat("\u010D", 33)},
        {"<?xml version=\"1.0\" encoding=\"windows-1250\"?><r><popis>\xE8</soubory></r>",
         "Opening and ending tag mismatch: popis line 1 and soubory\r\nLine: 1\r\n"
         "<?xml version=\"1.0\" encoding=\"windows-12"},
        {Utf16LeWithBom(u"<r>\n<popis>\u010D</soubory></r>"),
         "Opening and ending tag mismatch: popis line 2 and soubory\r\nLine: 2\r\n"
         "<popis>\u010D</soubory></r>"},
        {"<r>\n<verze>\xFF</verze></r>",
         "Input is not proper UTF-8, indicate encoding !\r\nBytes: 0xFF 0x3C 0x2F 0x76\r\nLine: "
         "2\r\n"
         "<verze>\uFFFD</verze></r>"},
        {"<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<r><verze>\x98</verze></r>",
         "input conversion failed due to input error, bytes 0x98 0x3C 0x2F 0x76\r\nLine: 2\r\n"
         "<r><verze>"},
        {"<r><q:verze>5</q:verze></r>",
         "Namespace prefix q on verze is not defined\r\nLine: 1\r\n<r><q:verze>5</q:verze></r>"},
        {"", "Document is empty\r\nLine: 1"},
        // libxml2 quotes the comment by 50 bytes, cutting the 25th letter in two.
        {"<r>\n<!--a" + Repeat("\u010D", 30),
         "Comment not terminated \r\n<!--a" + Repeat("\u010D", 24) + "\uFFFD\r\nLine: 2\r\n<!--a" +
             Repeat("\u010D", 30)},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(expected);
        const TNovaverze info = FetchDocument(document);
        EXPECT_EQ(info.stav, expected);
        // The first document holds a complete <verze>5</verze> before its fault, and even that is
        // not delivered: a document that does not parse yields no field at all.
        EXPECT_EQ(info.verze, "");
    }
}

TEST_F(UpdateInfoTest, EntityExpansionAttacksFail) {
    // Each level refers ten times to the one below, so l9 stands for 10^9 copies of "lol", about 3
    // GB, from roughly half a kilobyte of declarations. The size limit on the document cannot
    // catch that, so the reading has to stop it.
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int level = 1; level < 10; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"" +
                  Repeat("&l" + std::to_string(level - 1) + ";", 10) + "\">";
    }
    // In the last row a document of about 250 KB would grow to 100000 * 50000 bytes, 5 GB, without
    // any nesting. The second row puts the reference in an attribute, which the record does not
    // use but the parser still has to handle.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nested expansion",
         "<!DOCTYPE r [" + laughs + "]><r><verze>&l9;</verze><popis>p</popis></r>"},
        {"nested expansion in an attribute",
         "<!DOCTYPE r [" + laughs + "]><r a=\"&l9;\"><verze>1</verze></r>"},
        {"one large entity referenced many times", "<!DOCTYPE r [<!ENTITY a \"" +
                                                       Repeat("x", 100000) + "\">]><r><verze>" +
                                                       Repeat("&a;", 50000) + "</verze></r>"},
    };
    for (const auto& [name, document] : cases) {
        SCOPED_TRACE(name);
        const TNovaverze info = FetchDocument(document);
        // Which limit stops the expansion is left open; what counts is that the fetch fails and
        // that the fields are empty, the harmless popis of the first document included.
        EXPECT_NE(info.stav, "");
        EXPECT_EQ(info.verze, "");
        EXPECT_EQ(info.popis, "");
    }
}

TEST_F(UpdateInfoTest, NothingOutsideTheDocumentIsLoaded) {
    TTempDir dir;
    const std::string secretFile = dir.File("secret.txt");
    const std::string secret = "TAJNE-HESLO";
    WriteWholeFile(secretFile, secret);
    // The same text is offered over https as in the file, so both ways out of the document lead to
    // something that exists, and an empty result cannot come from a failed load.
    Server().PutFile("/data/secret.ent", secret);
#ifdef _WIN32
    // A Windows path begins with its drive letter and needs the third slash written out, with
    // backslashes turned round. The other branch writes two, because the path there brings its own
    // leading slash.
    std::string fileUrl = "file:///" + secretFile;
    std::replace(fileUrl.begin(), fileUrl.end(), '\\', '/');
#else
    const std::string fileUrl = "file://" + secretFile;
#endif
    const std::string httpsUrl = Server().Url("/data/secret.ent");

    // A reference to an external entity stays unresolved, so verze does not hold a single text
    // node and fails. An external document type or parameter entity is left unread and the
    // document is accepted without it, which is why those rows deliver their verze.
    const std::vector<TDocumentCase> cases = {
        {"external entity in the text",
         "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + fileUrl + "\">]><r><verze>&s;</verze></r>",
         {"", "", "", "Element \"verze\"" + kNotText, 0}},
        {"external entity over https",
         "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + httpsUrl + "\">]><r><verze>&s;</verze></r>",
         {"", "", "", "Element \"verze\"" + kNotText, 0}},
        {"external document type",
         "<!DOCTYPE r SYSTEM \"" + fileUrl + "\"><r><verze>1</verze></r>",
         {"1", "", "", "", 0}},
        {"external parameter entity",
         "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + fileUrl + "\"> %p;]><r><verze>1</verze></r>",
         {"1", "", "", "", 0}},
    };
    for (const TDocumentCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Emptied for each row so that the count below covers this fetch alone. The one expected
        // request is the document itself; loading the entity over https would make it two.
        Server().ClearRequests();
#ifndef _WIN32
        // Created after the file was written, and anew for each row, so neither the test's own
        // write nor an earlier row can set it off.
        const TFileAccessWatch watch(secretFile);
#endif

        // Has to come after the watch is in place, since an access before that would go unseen.
        ExpectInfo(FetchDocument(row.document, row.row), row.expected);

        // Windows (and Wine) report no reads of a file; there the texts and the request log
        // show that nothing was loaded.
#ifndef _WIN32
        EXPECT_FALSE(watch.Touched());
#endif
        EXPECT_EQ(Server().Requests().size(), 1u);
    }
#ifndef _WIN32
    // The watch does see a read.
    const TFileAccessWatch watch(secretFile);
    EXPECT_EQ(ReadWholeFile(secretFile), secret);
    EXPECT_TRUE(watch.Touched());
#endif
}

// --- The request -----------------------------------------------------------------------------

TEST_F(UpdateInfoTest, AsksForTheInformationScriptAcceptingAnything) {
    FetchDocument("<r><verze>5</verze></r>");

    const std::vector<TLoggedRequest> requests = Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Written out in full instead of built with InfoPath, which derives its path from InfoUrl and
    // would follow any change there; this line would show it.
    EXPECT_EQ(requests[0].rawPath, "/data/dulmaron5/dmr5acs.php");
    EXPECT_EQ(requests[0].Header("Accept"), "*/*");
}

// The fetch trusts what the settings of the library it is handed trust, and nothing else; the
// fetch without a library trusts the build's own.
TEST_F(UpdateInfoTest, TheFetchTrustsTheCaFileOfItsLibrary) {
    Server().PutFile(InfoPath(0), "<r><verze>5.3.13.0</verze></r>");
    struct TCase {
        const char* name;
        std::string caFile;
        std::string stav;
    };
    const std::vector<TCase> cases = {
        {"the build's CA file", TestSettings().caFile, ""},
        {"a CA file that did not sign the server", Server().UnknownCaFile(),
         "Certifikát serveru se nepodařilo ověřit"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A copy of the build's settings in which the CA file alone is replaced, so a different
        // outcome between the rows can come only from that. The server and its document stay the
        // same.
        TUpdateSettings settings = TestSettings();
        settings.caFile = row.caFile;
        THttpLibrary http(settings);
        TNovaverze info;
        // The expected text is Czech because FetchUpdateInfo leaves the user's wording in stav,
        // whereas FetchUpdateDocument, which Fetch calls, leaves the English cause there. When the
        // certificate is refused, verze stays empty although the document waits on the server.
        FetchUpdateInfo(http, Profile(0), MajorFor(0), info);
        EXPECT_EQ(info.stav, row.stav);
        EXPECT_EQ(info.verze, row.stav.empty() ? "5.3.13.0" : "");
    }
    TNovaverze info;
    FetchUpdateInfo(Profile(0), MajorFor(0), info);
    EXPECT_EQ(info.stav, "");
    EXPECT_EQ(info.verze, "5.3.13.0");
}

TEST_F(UpdateInfoTest, FailingStatusGivesItsCodeAndTextAndIgnoresTheBody) {
    TRoute route;
    route.status = 500;
    route.reason = "Server Is Resting";
    // A complete document that would read as version 5, so an empty verze shows that the body of a
    // failing answer is not used.
    route.body = "<r><verze>5</verze></r>";
    Server().SetRoute(InfoPath(0), route);
    ExpectInfo(Fetch(0), {"", "", "", "HTTP 500: Server Is Resting", 0});

    Server().ClearRoutes();
    // No route exists for row 5, so the server answers 404 by itself, with its standard reason
    // text.
    const TNovaverze missing = Fetch(5);
    EXPECT_EQ(missing.stav, "HTTP 404: Not Found");
    EXPECT_EQ(missing.verze, "");
}

// 400 is the first failing status; 399 is an answer like 200 (and not a redirect).
TEST_F(UpdateInfoTest, StatusesFailFrom400On) {
    for (const int status : {399, 400}) {
        SCOPED_TRACE(status);
        TRoute route;
        route.status = status;
        route.reason = "Edge";
        route.body = "<r><verze>5</verze></r>";
        Server().SetRoute(InfoPath(0), route);
        const TNovaverze info = Fetch(0);
        EXPECT_EQ(info.stav, status == 400 ? "HTTP 400: Edge" : "");
        EXPECT_EQ(info.verze, status == 400 ? "" : "5");
    }
}

TEST_F(UpdateInfoTest, BrokenTransferGivesTheRequestErrorAndReadsNothing) {
    TRoute route;
    route.body = "<r><verze>5</verze></r>";
    // The body is 23 bytes and well formed, so the parser alone would accept it. Only the
    // announced length of 4096 reveals that the transfer broke off.
    route.announcedLength = 4096;
    Server().SetRoute(InfoPath(0), route);

    const TNovaverze info = Fetch(0);

    EXPECT_NE(info.stav, "");
    // The failure has to come from the transfer; a text naming an element would mean that the
    // partial answer had been parsed.
    EXPECT_EQ(info.stav.find("Element"), std::string::npos) << info.stav;
    EXPECT_EQ(info.verze, "");
}

// --- Attribute-heavy documents ----------------------------------------------------------------

// `count` attributes made from `pattern` ("%" stands for a unique number), up to `maxBytes`.
std::string Attributes(const std::string& pattern, int count, std::size_t maxBytes = kMiBytes) {
    // Stops before the attribute that would pass `maxBytes`, so the result holds whole attributes
    // only and may be somewhat shorter than the limit. Numbers start at 0: " a%=''" with a count
    // of 2 gives " a0='' a1=''". The tests also use it for numbered elements and entity
    // declarations.
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string attribute = pattern;
        // The pattern has to contain a "%", or replace throws for a position outside the string.
        // Only the first one is replaced.
        attribute.replace(attribute.find('%'), 1, std::to_string(i));
        if (out.size() + attribute.size() > maxBytes) {
            break;
        }
        out += attribute;
    }
    return out;
}

TEST_F(UpdateInfoTest, AttributeHeavyDocumentsFailFast) {
    const int kAsMany = 1 << 30;  // as many as fit
    const std::string verze = "<verze>5</verze>";
    struct TCase {
        const char* name;
        std::string document;
        std::string reason;  // empty: the document reads
    };
    // The bytes taken off kMiBytes leave room for the markup around the attributes: "<r", ">", the
    // verze element and "</r>" need 23 of the 40. The documents have to stay within the size
    // limit, or they would fail for their size and not for their attributes. The last row would
    // add 64 defaults to each of 200000 elements, 12.8 million in all, and is stopped by the node
    // limit.
    const TCase cases[] = {
        {"64 attributes on an element", "<r" + Attributes(" a%=''", 64) + ">" + verze + "</r>", ""},
        {"65 attributes on an element", "<r" + Attributes(" a%=''", 65) + ">" + verze + "</r>",
         "An element has more than 64 attributes"},
        {"as many attributes as the size limit holds",
         "<r" + Attributes(" a%=''", kAsMany, kMiBytes - 40) + ">" + verze + "</r>",
         "An element has more than 64 attributes"},
        {"as many prefixed attributes as the size limit holds",
         "<r xmlns:p='urn:p'" + Attributes(" p:a%=''", kAsMany, kMiBytes - 60) + ">" + verze +
             "</r>",
         "An element has more than 64 attributes"},
        {"as many namespace declarations as the size limit holds",
         "<r" + Attributes(" xmlns:p%='urn:p'", kAsMany, kMiBytes - 40) + ">" + verze + "</r>",
         "An element declares more than 64 namespaces"},
        {"namespace declarations of a long start tag inside others",
         Attributes("<e xmlns:q%='urn:q'>", 40) + "<r" +
             Attributes(" xmlns:p%='urn:p'", kAsMany, kMiBytes - 1000) + ">" + verze + "</r>" +
             Repeat("</e>", 40),
         "An element declares more than 64 namespaces"},
        {"65 namespaces over nested elements",
         Attributes("<e xmlns:p%='urn:p'>", 65) + verze + Repeat("</e>", 65),
         "More than 64 namespaces are in scope"},
        {"65 attribute declarations",
         "<!DOCTYPE r [<!ATTLIST r" + Attributes(" a% CDATA 'x'", 65) + ">]><r>" + verze + "</r>",
         "The document type declares more than 64 attributes"},
        {"defaults multiplied over many elements",
         "<!DOCTYPE r [<!ATTLIST e" + Attributes(" xmlns:p% CDATA 'urn:p'", 64) + ">]><r>" + verze +
             Repeat("<e/>", 200000) + "</r>",
         "The document has more than 16384 nodes"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_LE(row.document.size(), kMiBytes);
        // The time covers the whole fetch. The 30 seconds are far more than a normal run needs,
        // but a reading whose cost grows with the square of the attribute count would overrun
        // them.
        const auto start = std::chrono::steady_clock::now();

        const TNovaverze info = FetchDocument(row.document);

        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        if (row.reason.empty()) {
            ExpectInfo(info, {"5", "", "", "", 0});
        } else {
            // Keeps the first line of stav, the reason. If there is no \r, find gives npos and
            // substr takes the whole text.
            EXPECT_EQ(info.stav.substr(0, info.stav.find('\r')), row.reason) << info.stav;
            // The search starts where the reason ends and has to succeed right there, so the line
            // number follows directly with nothing between.
            EXPECT_EQ(info.stav.find("\r\nLine: ", row.reason.size()), row.reason.size());
            EXPECT_EQ(info.verze, "");
        }
    }
}

TEST_F(UpdateInfoTest, DocumentOfTooManyNodesFails) {
    const std::string verze = "<verze>5</verze>";  // the root, verze and its text: 3 nodes
    const std::string tooMany = "The document has more than 16384 nodes";
    struct TCase {
        const char* name;
        std::string document;
        std::string reason;  // empty: the document reads
    };
    // With the 3 nodes of the frame, 16381 empty elements make exactly 16384, which still reads;
    // one more fails. The 100000 character references in popis merge into one text and cost a
    // single node, while references to a declared entity count one by one. Declarations count as
    // well: 20000 of them exceed the limit before the root even begins.
    const TCase cases[] = {
        {"16384 nodes", "<r>" + verze + Repeat("<a/>", 16381) + "</r>", ""},
        {"16385 nodes", "<r>" + verze + Repeat("<a/>", 16382) + "</r>", tooMany},
        {"text that follows text is one node",
         "<r>" + verze + "<popis>" + Repeat("&#65;&amp;", 50000) + "</popis></r>", ""},
        {"comments", "<r>" + verze + Repeat("<!---->", 100000) + "</r>", tooMany},
        {"texts between elements", "<r>" + verze + Repeat("x<a/>", 100000) + "</r>", tooMany},
        {"entity references",
         "<!DOCTYPE r [<!ENTITY e 'x'>]><r>" + verze + "<p>" + Repeat("&e;", 100000) + "</p></r>",
         tooMany},
        {"declarations",
         "<!DOCTYPE r [" + Attributes("<!ENTITY e% 'x'>", 20000) + "]><r>" + verze + "</r>",
         tooMany},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const TNovaverze info = FetchDocument(row.document);

        if (row.reason.empty()) {
            EXPECT_EQ(info.stav, "");
            EXPECT_EQ(info.verze, "5");
        } else {
            EXPECT_EQ(info.stav.substr(0, info.stav.find('\r')), row.reason) << info.stav;
            EXPECT_EQ(info.verze, "");
        }
    }
}

// --- Hostile answers ---------------------------------------------------------------------------

// The process's resident memory now and at its peak since the last reset, in KiB.
std::int64_t ResidentKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the comparison, so a longer field name with the same beginning does
        // not match.
        if (line.rfind(field + ":", 0) == 0) {
            // stoll skips the blanks after the colon and stops at the unit, so "VmRSS:   5120 kB"
            // gives 5120.
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    // Reached where the status file or the field does not exist. Both readings of the memory test
    // are then -1 and their difference is 0.
    return -1;
}

void ResetPeakResident() {
    // Writing 5 to this Linux file sets the peak, VmHWM, back to the present resident size.
    // Without it the peak would include whatever earlier tests used.
    std::ofstream("/proc/self/clear_refs") << "5";
}

const std::string kTooLarge = "The update document is larger than 1048576 bytes";

// A well-formed document of exactly `size` bytes.
std::string DocumentOfSize(std::size_t size) {
    const std::string head = "<r><verze>5</verze><!--";
    const std::string tail = "--></r>";
    // Head and tail take 23 and 7 bytes, so `size` has to be at least 30; a smaller one would wrap
    // round in the unsigned subtraction and ask for an enormous string. The padding sits in one
    // comment, so the document stays far from the node limit at any size.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each limit of the document says which it is, so whoever writes the document knows what to
// change.
TEST(ReadUpdateDocument, EachDocumentLimitNamesItself) {
    const std::string verze = "<verze>5</verze>";
    struct TCase {
        const char* name;
        std::string document;
        std::string reason;  // empty: the document reads
    };
    // In the long start tag, 60 outer namespaces and 10 of its own make 70 in scope, though no
    // element declares more than 64. The row that passes has 64 attributes and 64 declarations on
    // one element, so the two are counted apart. The last row declares 130 namespaces in all, but
    // each goes out of scope when its element closes.
    const TCase cases[] = {
        {"attributes on an element", "<r" + Attributes(" a%=''", 65) + ">" + verze + "</r>",
         "An element has more than 64 attributes"},
        {"namespaces declared on an element",
         "<r" + Attributes(" xmlns:p%='urn:p'", 65) + ">" + verze + "</r>",
         "An element declares more than 64 namespaces"},
        {"namespaces in scope", Attributes("<e xmlns:p%='urn:p'>", 65) + verze + Repeat("</e>", 65),
         "More than 64 namespaces are in scope"},
        // The parser asks for more input within the tag, after its declarations.
        {"namespaces in scope, seen within a long start tag",
         Attributes("<e xmlns:p%='urn:p'>", 60) + "<r" + Attributes(" xmlns:q%='urn:q'", 10) +
             " a='" + std::string(20000, 'x') + "'>" + verze + "</r>" + Repeat("</e>", 60),
         "More than 64 namespaces are in scope"},
        {"attributes the document type declares",
         "<!DOCTYPE r [<!ATTLIST r" + Attributes(" a% CDATA 'x'", 65) + ">]><r>" + verze + "</r>",
         "The document type declares more than 64 attributes"},
        {"nodes", "<r>" + verze + Repeat("<a/>", 16382) + "</r>",
         "The document has more than 16384 nodes"},
        {"each limit reached but none passed",
         "<r" + Attributes(" a%=''", 64) + Attributes(" xmlns:p%='urn:p'", 64) + ">" + verze +
             "</r>",
         ""},
        {"namespaces of closed elements are out of scope",
         "<r>" + verze + Repeat("<e xmlns:p='urn:p'/>", 65) +
             Attributes("<e xmlns:p%='urn:p'></e>", 65) + "</r>",
         ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        TNovaverze info;
        // Reads the text directly, without server or profile, so the name of the version element
        // is passed here. The record starts empty, and verze has to stay so when a limit is
        // passed.
        ReadUpdateDocument(row.document, "verze", info);

        EXPECT_EQ(info.stav.substr(0, info.stav.find('\r')), row.reason) << info.stav;
        EXPECT_EQ(info.verze, row.reason.empty() ? "5" : "");
    }
}

TEST_F(UpdateInfoTest, DocumentIsReadUpToOneMebibyte) {
    // The limit itself is still allowed: 1048576 bytes read, 1048577 fail. In the larger document
    // verze stands at the very start, yet nothing of it is delivered.
    ExpectInfo(FetchDocument(DocumentOfSize(kMiBytes)), {"5", "", "", "", 0});
    ExpectInfo(FetchDocument(DocumentOfSize(kMiBytes + 1)), {"", "", "", kTooLarge, 0});
}

TEST_F(UpdateInfoTest, EndlessAndHugeAnswersStopAtTheLimit) {
    struct TCase {
        const char* name;
        TRoute route;
        std::string expectedStav;
    };
    // The length is 64-bit because 3000000000 is beyond a 32-bit int, which ends at 2147483647;
    // the endless rows pass -1 instead. The body opens the root and leaves it open, so a document
    // cut at the limit and then parsed would give a parse error, not the expected text.
    const auto generated = [](std::int64_t length, bool endless, bool chunked, bool sendLength,
                              int status = 200) {
        TRoute route;
        route.status = status;
        route.body = "<r><verze>5</verze>";
        route.generatedLength = length;
        route.endless = endless;
        route.chunked = chunked;
        route.sendContentLength = sendLength;
        return route;
    };
    const TCase cases[] = {
        {"3 GB with its length announced", generated(3'000'000'000, false, false, true), kTooLarge},
        {"endless and chunked", generated(-1, true, true, false), kTooLarge},
        {"endless until the server closes", generated(-1, true, false, false), kTooLarge},
        {"a failing status says so, whatever its body", generated(-1, true, true, false, 500),
         "HTTP 500: Internal Server Error"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        Server().SetRoute(InfoPath(0), row.route);
        // Taken before the peak is reset and the fetch begins, so the difference below is what
        // this fetch added at its highest point.
        const std::int64_t residentBefore = ResidentKiB("VmRSS");
        ResetPeakResident();
        const auto start = std::chrono::steady_clock::now();

        const TNovaverze info = Fetch(0);

        const auto took = std::chrono::steady_clock::now() - start;
        ExpectInfo(info, {"", "", "", row.expectedStav, 0});
        EXPECT_LT(took, std::chrono::seconds(30));
        // 64 * 1024 KiB is 64 MiB, well above the 1 MiB a document may have but far below the 3 GB
        // of the first row, so collecting the whole answer before judging its size would fail
        // here.
        EXPECT_LT(ResidentKiB("VmHWM") - residentBefore, 64 * 1024) << "KiB above the start";
    }
}

TEST_F(UpdateInfoTest, TrickledDocumentEndsAtTheWholeFetchLimit) {
    TRoute route;
    route.body = "<r><verze>5</verze>";
    route.endless = true;
    // At 2 bytes a second some 4 bytes arrive within the limit, and the connection is never quiet
    // for long. A timeout for silence would not end this fetch; a limit on its whole duration
    // does.
    route.trickleBytesPerSecond = 2;
    Server().SetRoute(InfoPath(0), route);
    TNovaverze info{"old", "old.dll", "old text", "old failure", 7};
    const auto start = std::chrono::steady_clock::now();

    // Calls the function itself because Fetch uses the default limits, while here the second
    // number shortens the time to 2 seconds. The record gets the same leftovers as in Fetch.
    const TDocumentAnswer answer = FetchUpdateDocument(
        TestLibrary(),
        UpdateInfoRequest(TestLibrary(), Profile(0), MajorFor(0), TDocumentLimits{kMiBytes, 2}),
        Profile(0), info);

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.verze, "");
    EXPECT_EQ(info.stav, "The server did not send its whole answer within 2 seconds");
    EXPECT_EQ(answer.failure.UserText(), "Server neposlal celou odpověď do 2 sekund");
    // Slightly under 2 seconds, to allow for clocks that do not agree exactly. It shows that the
    // fetch waited for its limit and did not fail at once for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
}

// --- Signed documents ------------------------------------------------------------------------

// Dulmaron 5.3.13.0 with two files, as a publisher signs it with `key`.
struct TSignedUpdateCase {
    // Here popis comes second and soubory third, the reverse of TNovaverze, so the expected record
    // of a signed document cannot copy this order. The second file name is quoted because it
    // contains a blank.
    TDocumentFields fields{"5.3.13.0", "Oprava", "dulmaron.dll; \"n\u00E1pov\u011Bda k.txt\"", "1"};
    std::string newBuild = "MZ new build";
    // The names have to match those in soubory, since an update is refused when a listed file has
    // no entry in the hash list.
    std::vector<std::pair<std::string, std::string>> files = {{"dulmaron.dll", "library"},
                                                              {"n\u00E1pov\u011Bda k.txt", "help"}};

    void Sign(const TSecretKey& key, int major = 5) {
        // The hash list comes first because the signature covers it. A test changes `files` or
        // `newBuild` before this call to get a valid signature over other content, or a field
        // after it to get one that no longer fits. A value put into otisky beforehand is
        // overwritten. The default major is 5, as MajorFor(0) gives, because a signature for
        // another major version is not accepted.
        fields.otisky = HashListFor(Profile(0), newBuild, files);
        SignFields(fields, key, Profile(0), major);
    }
    std::string Xml() const { return DocumentXml(Profile(0), fields); }
};

std::string NotSignedBecause(const std::string& reason) {
    return std::string(kNotSignedText) + ": " + reason;
}

class SignedUpdateInfoTest : public UpdateInfoTest {
  protected:
    // Takes the public halves alone, in the order given. Pointers keep the key pairs, secret keys
    // included, from being copied into the list.
    static TSigningKeys KeysOf(std::initializer_list<const TSigningKeyPair*> pairs) {
        TSigningKeys keys;
        for (const TSigningKeyPair* pair : pairs) {
            keys.keys.push_back(pair->publicKey);
        }
        return keys;
    }

    // Members of the fixture object, which the test framework creates anew for each test, so no
    // two tests share a key pair.
    const TSigningKeyPair publisher_ = MakeSigningKeyPair();
    const TSigningKeyPair foreign_ = MakeSigningKeyPair();
};

TEST_F(SignedUpdateInfoTest, DocumentSignedByThePublisherIsReadWithItsHashes) {
    // Works by existing: the fetch takes no key argument, so this has to be declared before the
    // first fetch and stay in scope until the last one.
    const TLibraryWithKeys keys(KeysOf({&publisher_}));
    TSignedUpdateCase update;
    update.Sign(publisher_.secretKey);

    const TNovaverze info = FetchDocument(update.Xml());

    ExpectInfo(info, {"5.3.13.0", update.fields.soubory, "Oprava", "", 1});
    EXPECT_EQ(info.otisky, update.fields.otisky);
    EXPECT_EQ(info.podpis, update.fields.podpis);
    const auto signedFile = [](const std::string& content) {
        return TSignedFile{content.size(), Sha256Hex(content)};
    };
    // The new build has an entry under its own name although soubory does not list it. A name
    // without an entry, as in the last check, gives nullopt and not a failure.
    EXPECT_EQ(SignedFileOf(info, "dulmarona.exe"), signedFile(update.newBuild));
    EXPECT_EQ(SignedFileOf(info, "dulmaron.dll"), signedFile("library"));
    EXPECT_EQ(SignedFileOf(info, "n\u00E1pov\u011Bda k.txt"), signedFile("help"));
    EXPECT_EQ(SignedFileOf(info, "other.dll"), std::nullopt);
}

TEST_F(SignedUpdateInfoTest, DocumentNotSignedForThisUpdateOrPastItsTimeFailsItsFetch) {
    const TLibraryWithKeys keys(KeysOf({&publisher_}));
    // Shared by many rows because a signature check tells only that text and signature do not fit.
    // It cannot say which field was changed or whether the key was a foreign one.
    const std::string noKey = NotSignedBecause("no key of this build accepts its signature");
    struct TCase {
        const char* name;
        // Each row gets a fresh, unsigned update and has to do its own signing. Whether a change
        // stands before or after Sign decides if it is covered by the signature.
        std::function<void(TSignedUpdateCase&)> make;
        std::string stav;
    };
    const std::vector<TCase> cases = {
        {"signed by a foreign key", [&](auto& u) { u.Sign(foreign_.secretKey); }, noKey},
        {"unsigned",
         [&](auto& u) { u.fields.otisky = HashListFor(Profile(0), u.newBuild, u.files); },
         NotSignedBecause("it has no \"podpis\"")},
        {"no hash list",
         [&](auto& u) { SignFields(u.fields, publisher_.secretKey, Profile(0), 5); },
         NotSignedBecause("it has no \"otisky\"")},
        {"a flipped signature byte",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             std::string signature = *DecodeBase64(u.fields.podpis);
             // Flips the lowest bit of one byte and encodes the result again, so it is still
             // base64 of 64 bytes. It passes the check of its form and fails only against the key.
             signature[10] = static_cast<char>(signature[10] ^ 0x01);
             u.fields.podpis = EncodeBase64(signature);
         },
         noKey},
        {"the signature cut short",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             // One byte short of 64, so the form is refused before any key matters, and the reason
             // differs from that of a signature that does not fit.
             u.fields.podpis = EncodeBase64(DecodeBase64(u.fields.podpis)->substr(0, 63));
         },
         NotSignedBecause("\"podpis\" is not base64 of 64 bytes")},
        {"the signature with a line break",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             // Base64 of 64 bytes has 88 characters, so the break falls inside the text. Decoding
             // here does not skip white space.
             u.fields.podpis.insert(40, "\n");
         },
         NotSignedBecause("\"podpis\" is not base64 of 64 bytes")},
        {"verze changed after signing",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             u.fields.verze = "5.3.13.1";
         },
         noKey},
        {"soubory changed after signing",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             u.fields.soubory = "dulmaron.dll";
         },
         noKey},
        {"otisky changed after signing",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             u.files[0].second = "planted library";
             // The list is made again for the changed file, so hashes and contents agree with each
             // other. Only the signature, still that of the earlier list, gives the change away.
             u.fields.otisky = HashListFor(Profile(0), u.newBuild, u.files);
         },
         noKey},
        {"a line break moved from soubory into verze",
         [&](auto& u) {
             u.fields.soubory = "dulmaron.dll\n\"n\u00E1pov\u011Bda k.txt\"";
             u.Sign(publisher_.secretKey);
             u.fields.verze += "\ndulmaron.dll";
             u.fields.soubory = "\"n\u00E1pov\u011Bda k.txt\"";
         },
         noKey},
        {"popis changed after signing",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             u.fields.popis = "Zavolejte podporu na +420 000 000 000";
         },
         noKey},
        {"dulezitost changed after signing",
         [&](auto& u) {
             u.Sign(publisher_.secretKey);
             u.fields.dulezitost = "2";
         },
         noKey},
        {"platnost put off after signing",
         [&](auto& u) {
             // Signed when already past its time and then moved to the future. The failure has to
             // be the one for the signature, as the time now shown is not the one that was signed.
             u.fields.platnost = "2000-01-01T00:00:00Z";
             u.Sign(publisher_.secretKey);
             u.fields.platnost = "2999-01-01T00:00:00Z";
         },
         noKey},
        {"past its platnost",
         [&](auto& u) {
             // Set before signing, so the signature fits and the time alone is at fault. The
             // reason then differs and names the moment up to which the document held.
             u.fields.platnost = "2000-01-01T00:00:00Z";
             u.Sign(publisher_.secretKey);
         },
         std::string(kExpiredText) + ": it held until 2000-01-01T00:00:00Z"},
        {"signed for another major version's folder",
         [&](auto& u) { u.Sign(publisher_.secretKey, 6); }, noKey},
        {"signed for another program's folder",
         [&](auto& u) {
             // Sign is bound to Profile(0), so the two steps are done by hand: hashes right for
             // this program, signature made for the profile of row 4.
             u.fields.otisky = HashListFor(Profile(0), u.newBuild, u.files);
             SignFields(u.fields, publisher_.secretKey, Profile(4), 0);
         },
         noKey},
        {"lacking one file's entry",
         [&](auto& u) {
             // Removed before signing, so the signature fits, but soubory still names the file and
             // its entry is not there.
             u.files.pop_back();
             u.Sign(publisher_.secretKey);
         },
         NotSignedBecause("\"otisky\" has no entry for n\u00E1pov\u011Bda k.txt")},
        {"lacking the new build's entry",
         [&](auto& u) {
             // Written entry by entry because HashListFor takes the new build as an argument. The
             // sizes are those of the contents, 7 for "library" and 4 for "help", which leaves the
             // absent entry as the one fault.
             u.fields.otisky = HashListText({{"dulmaron.dll", {7, Sha256Hex("library")}},
                                             {"n\u00E1pov\u011Bda k.txt", {4, Sha256Hex("help")}}});
             SignFields(u.fields, publisher_.secretKey, Profile(0), 5);
         },
         NotSignedBecause("\"otisky\" has no entry for dulmarona.exe")},
        {"a malformed hash list, signed",
         [&](auto& u) {
             // The first entry is correct, 12 being the length of "MZ new build"; the second has a
             // name and nothing else. Signing the text as it stands leaves its form as the only
             // thing to refuse.
             u.fields.otisky = "dulmarona.exe=12:" + Sha256Hex(u.newBuild) + ";dulmaron.dll";
             SignFields(u.fields, publisher_.secretKey, Profile(0), 5);
         },
         NotSignedBecause("in \"otisky\", the entry \"dulmaron.dll\" has no \"=\"")},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        TSignedUpdateCase update;
        row.make(update);
        EXPECT_EQ(FetchDocument(update.Xml()).stav, row.stav);
    }
}

TEST_F(SignedUpdateInfoTest, SignatureElementsHoldingMarkupFailTheFetch) {
    const TLibraryWithKeys keys(KeysOf({&publisher_}));
    // Both elements are faulty, since "x" is no signature either, but the reason names otisky.
    // With keys in the build, markup in it ends the fetch; without keys it is merely ignored.
    const std::string document = "<r><verze>5</verze><otisky>a=<b/></otisky><podpis>x</podpis></r>";
    EXPECT_EQ(FetchDocument(document).stav, NotSignedBecause("element \"otisky\"" + kNotText));
}

TEST_F(SignedUpdateInfoTest, ShortFileListNeedsOnlyTheNewBuildsEntry) {
    const TLibraryWithKeys keys(KeysOf({&publisher_}));
    // A soubory this short asks for no entries of its own. The last value is two characters but
    // four bytes in UTF-8, so its shortness is judged by characters.
    for (const std::string soubory : {"a", "ab", "\u010D\u010F"}) {
        SCOPED_TRACE(soubory);
        TSignedUpdateCase update;
        update.fields.soubory = soubory;
        // Cleared before signing, so the signed list holds the new build alone and would fail if
        // an entry for soubory were asked for.
        update.files.clear();
        update.Sign(publisher_.secretKey);
        EXPECT_EQ(FetchDocument(update.Xml()).stav, "");
    }
}

TEST_F(SignedUpdateInfoTest, DocumentWithinItsPlatnostIsRead) {
    const TLibraryWithKeys keys(KeysOf({&publisher_}));
    TSignedUpdateCase update;
    // One hour ahead, 3600 seconds, so it cannot run out during the test. The comparison is in UTC
    // on both sides, so the local time zone has no influence.
    update.fields.platnost = UtcTimeText(UtcNow() + 3600);
    update.Sign(publisher_.secretKey);

    const TNovaverze info = FetchDocument(update.Xml());

    EXPECT_EQ(info.stav, "");
    EXPECT_EQ(info.platnost, update.fields.platnost);
}

TEST_F(SignedUpdateInfoTest, EitherOfTwoKeysIsAccepted) {
    const TLibraryWithKeys keys(KeysOf({&foreign_, &publisher_}));
    // The publisher's key stands second in the list and the foreign one first, so the loop shows
    // that a signature is tried beyond the first key and that the second does not displace the
    // first.
    for (const TSigningKeyPair* signer : {&publisher_, &foreign_}) {
        TSignedUpdateCase update;
        update.Sign(signer->secretKey);
        EXPECT_EQ(FetchDocument(update.Xml()).stav, "");
    }
}

TEST_F(SignedUpdateInfoTest, MalformedKeySettingFailsEveryFetchWithoutARequest) {
    // "AAAA" is valid base64 but decodes to 3 bytes instead of 32, so it is the length that is
    // wrong.
    const TLibraryWithKeys keys(ParseSigningKeys("AAAA"));
    TSignedUpdateCase update;
    update.Sign(publisher_.secretKey);
    // The document is in place and correctly signed, so the failure can come only from the key
    // setting.
    Server().PutFile(InfoPath(0), update.Xml());

    EXPECT_EQ(
        Fetch(0).stav,
        "The update signing keys of this build are malformed: key 1 is not base64 of 32 bytes");
    // The setting is judged before anything is sent. A build that could not check the answer does
    // not ask for it.
    EXPECT_TRUE(Server().Requests().empty());
}

// Without keys the signature means nothing, whatever it holds; `otisky` is read for its sizes
// and hashes alone, and markup in it only leaves it empty, with the reason in the log.
TEST_F(SignedUpdateInfoTest, BuildWithoutKeysReadsOnlyTheHashList) {
    // No TLibraryWithKeys is created in this test, so the library keeps its own settings. If those
    // held keys, the rows below would fail for want of a signature, hence the stop here.
    ASSERT_FALSE(SignatureRequired(TestLibrary().Settings().signingKeys))
        << "the test's library holds no keys";
    struct TCase {
        const char* name;
        std::string document;
        TNovaverze expected;
        // Left out by rows that expect an empty hash list and no log line, which is what the
        // defaults stand for.
        std::string otisky{};
        bool logged = false;
    };
    // In the second row markup spoils all three signature elements, yet the fetch succeeds and
    // soubory is still read. The third row is long past its time and is accepted, as without keys
    // platnost is not read either. In the last row the list is kept exactly as written, though it
    // would not parse.
    const std::vector<TCase> cases = {
        {"unsigned", "<r><verze>5</verze><soubory>a.dll</soubory></r>", {"5", "a.dll", "", "", 0}},
        {"malformed elements",
         "<r><verze>5</verze><otisky>a=<b/>x</otisky><podpis><c/></podpis>"
         "<platnost><d/></platnost><soubory>a.dll</soubory></r>",
         {"5", "a.dll", "", "", 0},
         "",
         true},
        {"past its platnost",
         "<r><verze>5</verze><platnost>2000-01-01T00:00:00Z</platnost></r>",
         {"5", "", "", "", 0}},
        {"a list that does not parse is kept for the update to judge",
         "<r><verze>5</verze><otisky>a.dll=0</otisky></r>",
         {"5", "", "", "", 0},
         "a.dll=0"},
    };
    struct TLogLines final : TLogSink {
        std::string lines;
        // Gathers the lines whatever their level, so the check below does not depend on how
        // serious the message is considered.
        void Write(TLogLevel, const std::string& line) override { lines += line + "\n"; }
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        TLogLines log;
        TNovaverze info;
        {
            // The inner block ends the redirection before the lines are examined. The sink is
            // declared outside it because it has to outlive the redirection and still be readable
            // afterwards.
            const TScopedLogSink logTo(log);
            info = FetchDocument(row.document);
        }
        ExpectInfo(info, row.expected);
        EXPECT_EQ(info.otisky, row.otisky);
        EXPECT_EQ(info.podpis, "");
        EXPECT_EQ(info.platnost, "");
        // Compares in both directions: the message has to be there for the row that expects it and
        // must not appear for the others.
        EXPECT_EQ(log.lines.find("\"otisky\" ignored") != std::string::npos, row.logged)
            << log.lines;
    }
    // A correctly signed document reads the same, its signature unread.
    TSignedUpdateCase update;
    update.Sign(publisher_.secretKey);
    const TNovaverze info = FetchDocument(update.Xml());
    ExpectInfo(info, {"5.3.13.0", update.fields.soubory, "Oprava", "", 1});
    EXPECT_EQ(info.otisky, update.fields.otisky);
    // Empty although the document carries a valid signature, so later code cannot take a filled
    // podpis for one that was checked.
    EXPECT_EQ(info.podpis, "");
}

}  // namespace
