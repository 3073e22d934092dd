// aktualizace-publish against the real test server: trees written by `release` update programs
// through the real procedure, `check` names each fault a tree is given, and `release` refuses
// bad input without writing anything.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PeWriter.h"
#include "RecordingOpener.h"
#include "RecordingView.h"
#include "SignedDocument.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "UProfiles.h"
#include "document/windows_1250.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "files/paths.h"
#include "keys.h"
#include "listed_names.h"
#include "messages.h"
#include "patch/patch.h"
#include "platform/run_tool.h"
#include "publish.h"
#include "system/event_log.h"
#include "trust/patch_list.h"
#include "trust/signed_update.h"
#include "update/procedures.h"
#include "update/update_info.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

// A web server's HTML page, served in place of a document or a file.
TRoute ErrorPage(const std::string& html, const std::string& contentType) {
    // The status stays at the route's default. Check then sees an ordinary answer with a page in
    // it, as the row "one page for every missing path" shows with its "answers 200". The body and
    // the Content-Type are what give the page away.
    TRoute page;
    page.body = html;
    page.headers = {{"Content-Type", contentType}};
    return page;
}

// What one command printed and returned, run either inside this process by Publish or as a
// separate program by RunTool. RunTool joins standard error to standard output, so there `err`
// stays empty. The -1 is what remains when a program could not be started at all.
struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the command inside the test process, with string streams in place of its two outputs. It
// reads the keys of TestLibrary(), so a TLibraryWithKeys in scope around the call changes how the
// tool behaves as a build with or without signing keys. No standard input, progress stream or key
// setting is given here; tests that need those call RunPublish with a TPublishIo.
TRun Publish(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    TRun run;
    run.status = RunPublish(TestLibrary(), args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// The tests name programs by their row number: 0 is Dulmaron, which has major versions, 1 is
// Růvalky, which has a document per language, 2 is Tremby, whose documents are windows-1250, and 5
// is the one checked as "remplik". A change in the order of the profiles would change what these
// tests cover.
TProgramProfile Profile(int index) {
    TProgramProfile profile;
    GetProfile(index, profile);
    return profile;
}

// The path part of an address on the build's server.
std::string ServerPath(const std::string& url) {
    return url.substr(url.find('/', url.find("://") + 3));
}

std::string VersionText(const TPeVersion& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

// Keygen prints the public key as its first line. This cuts at the line feed alone, which is
// enough for text caught in a string stream; the output of the real program is cut at a carriage
// return as well, in the test that runs it.
std::string PublicKeyFrom(const TRun& keygen) {
    return keygen.out.substr(0, keygen.out.find('\n'));
}

// One program's update as a maker hands it to `release`.
struct TReleaseInput {
    // The row number given to GetProfile, not a program name; ReleaseArgs turns it into the
    // profile's exe name for --program.
    int profile = 0;
    // Used when the profile has major versions. For the other programs it stays 0 and ReleaseArgs
    // leaves --major out, since release refuses the option for them.
    int major = 0;
    // Written into the made executable and nowhere on the command line: release takes the version
    // it publishes from the build's version resource.
    TPeVersion version{};
    std::vector<std::pair<std::string, std::string>> files;  // listed name, content
    // UTF-8 text for --popis, whatever the encoding of the program's documents; release converts
    // it, and the tests compare the updater's view with this same text.
    std::string popis;
};

// The fixture's parts are public: the tables' rows change the tree and the inputs through them.
class PublishTest : public testing::Test {
  public:
    // The members are initialised in the order they are declared below, not the order of this
    // list. `openers` needs the folder's path and `path` needs `openers`, so moving `dir` or
    // `openers` down among the members would read them before they exist.
    PublishTest()
        : openers(dir.File("bin"), dir.File("record.txt")),
          path("PATH", openers.PathWithStandIns()),
          noPrefix("WINEPREFIX", std::nullopt) {}

    // Each test gets its own server and its own key pair. `tree` is the folder the server serves,
    // so what release writes there is at once what check and the updater fetch, with no copying
    // between. A derived fixture has to call this before it releases anything, since the key file
    // and `tree` come from here.
    void SetUp() override {
        server = TTestServer::StartForBuild();
        tree = server->RootDir();
        const TRun made = Publish({"keygen", dir.File("publisher.key")});
        ASSERT_EQ(made.status, 0) << made.err;
        publicKey = PublicKeyFrom(made);
    }

    // The release command for `input`, its files written beside the test's folder.
    std::vector<std::string> ReleaseArgs(const TReleaseInput& input, const std::string& out) {
        // The returned arguments hold no --key. Callers add one, add another option, or leave it
        // out for an unsigned release; the refusal tests change the list further with SetOption
        // and RemoveOption.
        const TProgramProfile profile = Profile(input.profile);
        // A new numbered folder for each call keeps the sources of several releases in one test
        // apart. The first is "input-0", a name that the refusal row "earlier folder without the
        // program's files" relies on: it holds build.exe and file0, neither of which is a name of
        // Dulmaron's.
        const std::string work = dir.File("input-" + std::to_string(inputs++));
        fs::create_directories(PathFromUtf8(work));
        const std::string build = work + "/build.exe";
        // A small executable made in memory, with little more to it than the version. Two calls
        // with the same version give the same bytes, which lets tests compare a published or
        // installed build with a fresh MakePe.
        WriteWholeFile(build, MakePe(TPeFormat::Pe32Plus, input.version));
        std::vector<std::string> args = {"release", "--program", profile.exe, "--build",
                                         build,     "--popis",   input.popis, "--dulezitost",
                                         "2",       "--out",     out};
        // The option is tied to the profile and not to a nonzero `major`, because release refuses
        // either mistake: a missing --major for a program with majors, and a given one for a
        // program without.
        if (profile.majorMode) {
            args.insert(args.end(), {"--major", std::to_string(input.major)});
        }
        int index = 0;
        for (const auto& [name, content] : input.files) {
            // The source is called file0, file1 and so on, while the listed name travels before
            // the "=" of the option. Names with folders, blanks, semicolons or Czech letters thus
            // reach release without having to exist on the local disk under that spelling.
            const std::string source = work + "/file" + std::to_string(index++);
            WriteWholeFile(source, content);
            args.insert(args.end(), {"--file", name + "=" + source});
        }
        return args;
    }

    // Releases straight into the served tree. With no `key` it signs with the test's own key, the
    // one Check trusts; a path to another key file gives a tree whose signature Check must refuse.
    TRun Release(const TReleaseInput& input, const std::string& key = "") {
        std::vector<std::string> args = ReleaseArgs(input, tree);
        args.insert(args.end(), {"--key", key.empty() ? dir.File("publisher.key") : key});
        return Publish(args);
    }

    // Checks as an updater with the test's key, unless `more` names the keys itself.
    TRun Check(const std::string& program, const std::vector<std::string>& more = {}) {
        // The server's certificate comes from the test's own authority, so --ca is needed for the
        // TLS handshake to succeed. Another CA file turns the whole check into one server fault,
        // which a test below uses.
        std::vector<std::string> args = {"check", "--server", TEST_BUILD_SERVER_HOST, "--ca",
                                         server->CaFile()};
        // The default key is added only when the caller gave no --keys, so the option appears
        // once. Rows that pass "--keys", "none" depend on this to be checked as a keyless updater.
        if (std::find(more.begin(), more.end(), "--keys") == more.end()) {
            args.insert(args.end(), {"--keys", publicKey});
        }
        // An empty name leaves --program out instead of sending an empty value.
        if (!program.empty()) {
            args.insert(args.end(), {"--program", program});
        }
        args.insert(args.end(), more.begin(), more.end());
        return Publish(args);
    }

    // Maps an address to the file behind it: the address of /data/dulmaron5/x.dll becomes
    // data/dulmaron5/x.dll under `tree`. relative_path() drops the leading slash; joined with a
    // path that still had it, the `/` operator would discard `tree` and point at the root of the
    // disk.
    std::string Served(const std::string& url) const {
        return Utf8FromPath(PathFromUtf8(tree) / PathFromUtf8(ServerPath(url)).relative_path());
    }

    // Declared first, so it is built before the members that keep paths inside it and destroyed
    // after them.
    TTempDir dir;
    TRecordingOpeners openers;
    // Puts the recording openers' folder on PATH, so that a program the code under test opens is
    // one of them. UploadTest adds its own folder in front of this value.
    TScopedEnv path;
    TScopedEnv noPrefix;
    std::unique_ptr<TTestServer> server;
    // Root of what the server serves. Tests delete and recreate this folder freely, but its path
    // stays the same, so the server goes on serving it.
    std::string tree;
    std::string publicKey;
    // Number for the next input folder; it grows with each ReleaseArgs call, even when the
    // arguments are then refused.
    int inputs = 0;
};

// --- round trip ---------------------------------------------------------------------------

struct TRoundTripCase {
    // One program as its user has it and as its maker releases it next. The rows cover a plain
    // program, one with major versions, a windows-1250 document, a program with its own version
    // element and one with the language in its address.
    const char* name;
    TReleaseInput input;
    // Version of the program already installed. It is lower than the released version in every
    // row, since otherwise the updater would have nothing to offer and the run would not reach the
    // files.
    TPeVersion installed;
};

// Other tests pick rows by position: [1] is Dulmaron 5, [3] is Tremby and [4] is Růvalky. A new
// row belongs at the end, or those indexes have to move with it.
const TRoundTripCase kRoundTrips[] = {
    {"plain",
     {5, 0, {3, 2, 0, 0}, {{"ceník.txt", "Ceník 2027"}, {"lib/a b.dll", "a b"}}, "Nový ceník"},
     {3, 1, 0, 0}},
    {"major mode",
     {0, 5, {5, 3, 13, 0}, {{"dulmaron.dll", "knihovna"}}, "Oprava tisku"},
     {5, 3, 12, 1}},
    {"windows-1250",
     {3, 0, {3, 0, 1, 0}, {{"příloha.txt", "příloha"}}, "Úprava číselníků: žluťoučký kůň"},
     {3, 0, 0, 5}},
    {"own version element", {2, 0, {1, 5, 0, 0}, {}, "Úprava pro rok 2027 & <více>"}, {1, 4, 0, 0}},
    {"language in the address",
     {1, 0, {2, 1, 0, 0}, {{"ruv.dat", "data"}}, "Nové sestavy"},
     {2, 0, 0, 7}},
};

// The update's log lines, shown when an update stops where it should not.
class TLogLines : public TLogSink {
  public:
    // The level is dropped and the lines are gathered in one text, which the tests print when an
    // update does not finish as expected.
    void Write(TLogLevel, const std::string& line) override { lines += line + "\n"; }
    std::string lines;
};

// Runs both ends against one tree: release writes it, the updater's own procedures read it over
// the test server and install it, and check then inspects it. The rows share the tree, so each
// later release lands beside the programs already published.
TEST_F(PublishTest, ReleasedTreeUpdatesEachKindOfProgramAndChecksRight) {
    // Gives the library the test's public key for the length of the test, so that the updater run
    // below is a build with signing keys and accepts the tree signed with the matching secret key.
    const TLibraryWithKeys keys(ParseSigningKeys(publicKey));
    TLogLines log;
    const TScopedLogSink logTo(log);
    for (const TRoundTripCase& row : kRoundTrips) {
        SCOPED_TRACE(row.name);
        const TProgramProfile profile = Profile(row.input.profile);
        const TRun released = Release(row.input);
        ASSERT_EQ(released.status, 0) << released.err;
        // Czech letters and folders in the names: every file just written is a listed one.
        EXPECT_EQ(released.out.find("no longer listed"), std::string::npos) << released.out;

        // A program folder for each row, so that files installed by one row cannot satisfy the
        // next one's comparisons.
        const std::string folder = dir.File(std::string("program ") + row.name) + "/";
        fs::create_directories(PathFromUtf8(folder));
        // The installed program carries the older version. This is what the updater compares with
        // the document to decide that there is something to install.
        WriteWholeFile(folder + profile.exe, MakePe(TPeFormat::Pe32Plus, row.installed));
        // The update writes into the program's own folders; it makes none.
        for (const auto& [name, content] : row.input.files) {
            fs::create_directories(PathFromUtf8(folder + name).parent_path());
        }
        TRecordingView view;
        TUpdaterState state;
        GetProfile(row.input.profile, state.FProfil);
        // Set before SelectProgramFile, so that the file chosen by the recorded view is this row's
        // installed program.
        view.chosenFile = folder + profile.exe;
        ASSERT_TRUE(SelectProgramFile(TestLibrary(), view, state));
        ASSERT_TRUE(state.FVerzeOK);
        EXPECT_EQ(view.Lines("latest: "),
                  (std::vector<std::string>{"latest: Nejnovější verze: " +
                                            NormalizeVersion(VersionText(row.input.version))}));
        ASSERT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished) << log.lines;
        // The streamed part is evaluated only when the expectation fails, so front() is not
        // reached with an empty list.
        EXPECT_TRUE(view.Lines("Error: ").empty()) << view.Lines("Error: ").front();
        // The update puts the new build under the profile's second name, beside the installed
        // program. That is why tmpExe and not exe is compared with the released bytes.
        EXPECT_EQ(ReadWholeFile(folder + profile.tmpExe),
                  MakePe(TPeFormat::Pe32Plus, row.input.version));
        for (const auto& [name, content] : row.input.files) {
            EXPECT_EQ(ReadWholeFile(folder + name), content) << name;
        }
        // The confirmation shows the description as the maker wrote it, whatever the encoding.
        ASSERT_EQ(view.Lines("confirm: ").size(), 1u);
        // The assertion on the number of lines above stops the test before front() could be called
        // on an empty list.
        EXPECT_NE(view.Lines("confirm: ").front().find("Popis: " + row.input.popis),
                  std::string::npos)
            << view.Lines("confirm: ").front();

        // Check has to agree with the updater: a tree that has just updated a program must give
        // status 0 and no FAIL line.
        const TRun checked = Check(profile.exe);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("FAIL"), std::string::npos) << checked.out;
    }
}

TEST_F(PublishTest, DocumentsHaveTheProfilesEncodingAndVersionElement) {
    ASSERT_EQ(Release(kRoundTrips[3].input).status, 0);  // Tremby
    const std::string tremby = ReadWholeFile(Served(InfoUrl(Profile(2), 0)));
    // rfind with position 0 can match only at the very start, so this says that the document
    // begins with the declaration and has nothing before it, such as a byte order mark.
    EXPECT_EQ(tremby.rfind("<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n", 0), 0u);
    EXPECT_NE(tremby.find("<verzetremby>1.5.0.0</verzetremby>"), std::string::npos) << tremby;
    // The document's bytes are windows-1250 while the literal is UTF-8, so it is encoded before
    // the search; unencoded, the "Ú" and "í" would not be found. The expected text also shows the
    // XML escapes: "&" has become "&amp;" and "<" has become "&lt;".
    EXPECT_NE(tremby.find(*EncodeWindows1250("<popis>Úprava pro rok 2027 &amp; &lt;více&gt;")),
              std::string::npos)
        << tremby;

    // The counterpart to Tremby: this profile has UTF-8 documents and the common element "verze",
    // from the same release code.
    ASSERT_EQ(Release(kRoundTrips[1].input).status, 0);  // Dulmaron 5
    const std::string dulmaron = ReadWholeFile(Served(InfoUrl(Profile(0), 5)));
    EXPECT_EQ(dulmaron.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(dulmaron.find("<verze>5.3.13.0</verze>"), std::string::npos) << dulmaron;
}

// Replaces the value after the first occurrence of the option, or appends the pair when it is not
// there. The loop stops one short of the end, so args[i + 1] exists. An option given several
// times, such as --file, would have only its first value changed.
void SetOption(std::vector<std::string>& args, const std::string& name, const std::string& value) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            args[i + 1] = value;
            return;
        }
    }
    args.insert(args.end(), {name, value});
}

// Takes out the name together with the value after it, so it fits options that have a value and
// not switches like --dry-run. It returns right after the erase, which moved the later elements,
// and an absent option leaves the list as it was.
void RemoveOption(std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return;
        }
    }
}

TEST_F(PublishTest, EnglishDocumentCarriesItsOwnDescriptionOrTheCzechOne) {
    TReleaseInput input = kRoundTrips[4].input;  // Růvalky
    const TProgramProfile profile = Profile(1);
    // Reads the served document of one language as an updater would and returns its description.
    // An empty `stav` says that the document was read without a fault, so a wrong description
    // cannot hide behind a failed read.
    const auto popisOf = [&](const std::string& code) {
        TNovaverze info;
        ReadUpdateDocument(ReadWholeFile(Served(InfoUrlAt(UpdateServerRoot(), profile, 0, code))),
                           "verze", info, TSignedFields::Read);
        EXPECT_EQ(info.stav, "");
        return info.popis;
    };
    // With no English text given, both documents are written with the Czech description, so an
    // English user sees something rather than nothing.
    ASSERT_EQ(Release(input).status, 0);
    EXPECT_EQ(popisOf("cs"), "Nové sestavy");
    EXPECT_EQ(popisOf("en"), "Nové sestavy");

    std::vector<std::string> args = ReleaseArgs(input, tree);
    args.insert(args.end(), {"--popis-en", "New reports"});
    ASSERT_EQ(Publish(args).status, 0);
    EXPECT_EQ(popisOf("cs"), "Nové sestavy");
    EXPECT_EQ(popisOf("en"), "New reports");

    // A later release without English text keeps it, and says it may be stale.
    SetOption(args, "--popis", "Opravy sestav");
    RemoveOption(args, "--popis-en");
    const TRun kept = Publish(args);
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(popisOf("cs"), "Opravy sestav");
    EXPECT_EQ(popisOf("en"), "New reports");
    EXPECT_NE(kept.out.find("note: the English document ruvaen.php keeps the description of its "
                            "release 2.1.0.0, which may be stale now: \"New reports\""),
              std::string::npos)
        << kept.out;

    // One it cannot read is not replaced by guesswork.
    const std::string english = Served(InfoUrlAt(UpdateServerRoot(), profile, 0, "en"));
    // An element that is never closed, so the English document cannot be read. These arguments
    // have no --popis-en, which means release would have to take the old description from this
    // very file; it refuses and leaves the bytes untouched.
    WriteWholeFile(english, "<aktualizace>");
    const TRun refused = Publish(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("does not read"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("give --popis-en or --popis-en-file"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(english), "<aktualizace>");
}

// A release that holds for some days: keyed builds take it until then, and check says when the
// end is near, and that it has passed.
TEST_F(PublishTest, ReleaseHoldsForItsDaysAndCheckWarnsNearTheirEnd) {
    const TReleaseInput input = kRoundTrips[1].input;  // Dulmaron 5
    const TProgramProfile profile = Profile(0);
    const std::string served = Served(InfoUrl(profile, 5));
    struct TCase {
        // Kept as text because it goes to --platnost as it stands; the time limits below turn it
        // into a number.
        const char* days;
        const char* line;  // check's line about it
        int status;
    };
    // Both releases are still valid, so both give status 0: 30 days are reported as ok and 13 as a
    // warning. The point where the warning starts lies between them, and a warning by itself is no
    // fault.
    const TCase cases[] = {
        {"30", "  ok    validity   holds until ", 0},
        {"13", "  warn  validity   holds until ", 0},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.days);
        std::vector<std::string> args = ReleaseArgs(input, tree);
        args.insert(args.end(), {"--key", dir.File("publisher.key"), "--platnost", row.days});
        // Taken before the release, while the upper limit below is taken after it. The written end
        // must lie between the two times plus the days, which holds however long the release took.
        // For "30" the added time is 30 * 86400 = 2592000 seconds.
        const std::int64_t before = UtcNow();
        const TRun released = Publish(args);
        ASSERT_EQ(released.status, 0) << released.err;
        TNovaverze info;
        ReadUpdateDocument(ReadWholeFile(served), "verze", info, TSignedFields::Read);
        const std::optional<std::int64_t> until = ReadUtcTime(info.platnost);
        ASSERT_TRUE(until) << info.platnost;
        EXPECT_GE(*until, before + std::stoll(row.days) * 86400);
        EXPECT_LE(*until, UtcNow() + std::stoll(row.days) * 86400);
        const TRun checked = Check("dulmaron", {"--major", "5"});
        EXPECT_EQ(checked.status, row.status) << checked.out;
        // The date is taken from the served document, so check must print the same text the
        // document holds and not a time formatted another way.
        EXPECT_NE(checked.out.find(row.line + info.platnost), std::string::npos) << checked.out;
    }

    // The same document signed again as if it had been made to hold until yesterday.
    TNovaverze info;
    ReadUpdateDocument(ReadWholeFile(served), "verze", info, TSignedFields::Read);
    // One day, 86400 seconds, before now. Release accepts only 1 to 36500 days, so a document that
    // has already expired has to be made by hand here.
    info.platnost = UtcTimeText(UtcNow() - 86400);
    const TResultOf<TSecretKey> key = ReadSecretKeyFile(dir.File("publisher.key"));
    ASSERT_TRUE(key.Ok()) << key.Failure();
    // The version, file list and hashes are taken over unchanged, so the tree still fits the
    // document and expiry stays the one thing wrong with it.
    TDocumentFields fields{info.verze, info.popis, info.soubory, std::to_string(info.dulezitost),
                           info.otisky};
    // Set before SignFields, so that the new signature is made over the past date. Set afterwards,
    // the signature would no longer fit and check would find a second cause.
    fields.platnost = info.platnost;
    SignFields(fields, *key, profile, 5);
    WriteWholeFile(served, DocumentXml(profile, fields));
    const TRun checked = Check("dulmaron", {"--major", "5"});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(
        checked.out.find("  FAIL  validity   held until " + info.platnost + ", which has passed"),
        std::string::npos)
        << checked.out;
    // One cause, one finding: the signature itself is right.
    EXPECT_NE(checked.out.find("  ok    signature  made by a key of this build, but refused for "
                               "its validity"),
              std::string::npos)
        << checked.out;
    // Looks for a second FAIL starting four characters after the first, the length of the word
    // itself. Finding none proves that one cause gave exactly one finding.
    EXPECT_EQ(checked.out.find("FAIL", checked.out.find("FAIL") + 4), std::string::npos)
        << checked.out;
    // What users read is their own Czech reason, not the English cause.
    EXPECT_NE(checked.out.find("users see: with signing keys, \"Nejnovější verze: nepodařilo se "
                               "načíst\", then \"Nepodařilo se kontaktovat aktualizační server: " +
                               msg::DocumentExpiredReason(info.platnost) + "\""),
              std::string::npos)
        << checked.out;
}

// --- check's faults -------------------------------------------------------------------------

struct TFaultCase {
    // One way to spoil a good tree, together with what check must say and must not say about it.
    const char* name;
    const char* program;  // the one checked
    // Called with the fixture as its base class. Rows that need CheckFaultTest's members cast it
    // down, which holds because the one test that uses this table is a CheckFaultTest.
    std::function<void(PublishTest&)> damage;
    // Pieces of the output, searched for one by one; their order in the output is not tested.
    // Where a row has a "users see" piece, it pins what the fault means for a user as well as its
    // cause.
    std::vector<std::string> expected;  // in the table, each
    // Most rows describe a fault, which gives 1. Rows whose tree earns no more than a note or a
    // warning set 0.
    int status = 1;
    std::vector<std::string> absent = {};  // follow-on findings that must not be reported
    // Released without a key and checked with --keys none, against a copy of the tree taken
    // before the damage.
    bool keylessAgainstTree = false;
    // Appended after the options that keylessAgainstTree brings, and after the test's own defaults
    // have been decided by Check.
    std::vector<std::string> more = {};  // further options of the check
};

// Starts from a tree with two good releases, a program with major versions and UTF-8 documents and
// one without majors whose documents are windows-1250. The table's test builds that tree anew for
// each row.
class CheckFaultTest : public PublishTest {
  public:
    void SetUp() override {
        PublishTest::SetUp();
        ASSERT_EQ(Release(dulmaron).status, 0);
        ASSERT_EQ(Release(tremby).status, 0);
    }

  public:
    // The contents matter to the table: "knihovna" is 8 bytes, the size that several expected
    // lines name, and rows change it by a letter or by a length.
    TReleaseInput dulmaron{0,
                           5,
                           {5, 3, 13, 0},
                           {{"dulmaron.dll", "knihovna"}, {"napoveda.txt", "nápověda"}},
                           "Oprava"};
    // Its description has Czech letters on purpose. Without them the windows-1250 and UTF-8 forms
    // of the document would be the same bytes and the encoding rows would test nothing.
    TReleaseInput tremby{2, 0, {1, 5, 0, 0}, {{"tremby.dat", "data"}}, "Úprava číselníků"};

    // Path in the served tree of one listed file of Dulmaron 5, whether or not it exists yet.
    std::string DulmaronFile(const std::string& name) const {
        return Served(FileUrl(Profile(0), 5, name));
    }

    // The Dulmaron 5 document, signed with the test's key, as `fields` and `files` give it.
    void ServeSignedDulmaron(const TDocumentFields& fields,
                             const std::vector<std::pair<std::string, std::string>>& files) {
        // Builds the document directly, because release refuses several of the lists the rows
        // need, such as one that names the installed program or a kept copy. The signature is
        // right all the same, so check gets past it to the fault under test.
        const std::string secret = ReadWholeFile(dir.File("publisher.key"));
        TSecretKey key;
        const std::string bytes = *DecodeBase64(secret.substr(0, secret.find('\n')));
        std::copy(bytes.begin(), bytes.end(), key.begin());
        // The build already served goes into the signed document, so its hash and size fit and the
        // build itself is no fault.
        const std::string build = ReadWholeFile(Served(ExeUrl(Profile(0), 5)));
        WriteWholeFile(Served(InfoUrl(Profile(0), 5)),
                       SignedDocument(key, Profile(0), 5, fields, build, files));
        // The listed files are written with the very contents that were signed. Names not released
        // before, such as "dulmaron.dll.old", would otherwise be reported as not found.
        for (const auto& [name, content] : files) {
            WriteWholeFile(DulmaronFile(name), content);
        }
    }

    // Both programs released again without a key.
    void ReleaseUnsigned() {
        // The tree is removed first, so nothing of the signed releases stays behind. ReleaseArgs
        // adds no --key, and that is what makes these releases unsigned.
        fs::remove_all(PathFromUtf8(tree));
        for (const TReleaseInput& input : {dulmaron, tremby}) {
            const TRun released = Publish(ReleaseArgs(input, tree));
            ASSERT_EQ(released.status, 0) << released.err;
        }
    }
};

// The Tremby document as UTF-8 text, from the windows-1250 bytes release wrote.
std::string TrembyDocumentAsUtf8(PublishTest& test) {
    const std::string bytes = ReadWholeFile(test.Served(InfoUrl(Profile(2), 0)));
    // Three output bytes for each input byte are enough: every windows-1250 character has a UTF-8
    // form of at most three bytes, the euro sign being one with three.
    std::string utf8(bytes.size() * 3, '\0');
    int inLength = static_cast<int>(bytes.size());
    // Goes in as the room available and comes back as the number of bytes written, which is why
    // the string is cut to it afterwards. The declaration in the text is left alone and still says
    // windows-1250.
    int outLength = static_cast<int>(utf8.size());
    DecodeWindows1250(reinterpret_cast<unsigned char*>(utf8.data()), &outLength,
                      reinterpret_cast<const unsigned char*>(bytes.data()), &inLength);
    utf8.resize(static_cast<std::size_t>(outLength));
    return utf8;
}

// The rows run in one test and in one folder, each on a freshly released tree. What a row does to
// the served tree or the server's routes is undone before the next; what it leaves elsewhere in
// the folder, such as a key file, stays.
const TFaultCase kFaults[] = {
    {"version mismatch",
     "dulmaron",
     [](PublishTest& test) {
         // A build of another version, rightly signed: only its version is wrong.
         auto& self = static_cast<CheckFaultTest&>(test);
         const std::string build = MakePe(TPeFormat::Pe32Plus, {5, 3, 13, 1});
         WriteWholeFile(self.Served(ExeUrl(Profile(0), 5)), build);
         TDocumentFields fields{"5.3.13.0", "Oprava", "dulmaron.dll;napoveda.txt", "2"};
         const std::string secret = ReadWholeFile(self.dir.File("publisher.key"));
         TSecretKey key;
         const std::string bytes = *DecodeBase64(secret.substr(0, secret.find('\n')));
         std::copy(bytes.begin(), bytes.end(), key.begin());
         WriteWholeFile(
             self.Served(InfoUrl(Profile(0), 5)),
             SignedDocument(key, Profile(0), 5, fields, build,
                            {{"dulmaron.dll", "knihovna"}, {"napoveda.txt", "nápověda"}}));
     },
     {"FAIL  new build  dulmarona.exe: its version resource says 5. 3.13. 1, the document 5.3.13.0",
      "users see: after installing it, the same update again and again"}},
    {"missing file",
     "dulmaron",
     [](PublishTest& test) {
         // The document still lists the file, so the updater would ask for it and get a 404.
         fs::remove(PathFromUtf8(static_cast<CheckFaultTest&>(test).DulmaronFile("napoveda.txt")));
     },
     {"FAIL  file       napoveda.txt: HTTP status: 404 Not Found",
      "users see: Nepodařilo se stáhnout soubor: napoveda.txt"}},
    {"cut build",
     "dulmaron",
     [](PublishTest& test) {
         // Taking 100 bytes off the 1536 of the build leaves a section that reaches past the end
         // of the file. Check names that as an incomplete executable, and gives no bare difference
         // of hashes.
         const std::string path = test.Served(ExeUrl(Profile(0), 5));
         const std::string build = ReadWholeFile(path);
         WriteWholeFile(path, build.substr(0, build.size() - 100));
     },
     {"FAIL  new build  dulmarona.exe: not a complete Windows executable",
      "users see: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."}},
    {"wrong hash",
     "dulmaron",
     [](PublishTest& test) {
         // One letter changes case, so the length stays 8 and the size test passes. This is the
         // row where only the hash can tell the difference.
         WriteWholeFile(static_cast<CheckFaultTest&>(test).DulmaronFile("dulmaron.dll"),
                        "knihovnA");
     },
     {"FAIL  file       dulmaron.dll: its SHA-256 ",
      "users see: Nepodařilo se stáhnout soubor: dulmaron.dll"}},
    {"wrong size",
     "dulmaron",
     [](PublishTest& test) {
         // One byte more than the signed 8. The size already settles it, so the row also demands
         // that no SHA-256 finding is added for the same file.
         WriteWholeFile(static_cast<CheckFaultTest&>(test).DulmaronFile("dulmaron.dll"),
                        "knihovnaX");
     },
     {"FAIL  file       dulmaron.dll: its size 9 differs from the signed 8",
      "users see: Nepodařilo se stáhnout soubor: dulmaron.dll"},
     1,
     {"SHA-256"}},
    {"signed by another key",
     "dulmaron",
     [](PublishTest& test) {
         // The release is good in itself and replaces the tree's, but its key is not the one Check
         // trusts.
         auto& self = static_cast<CheckFaultTest&>(test);
         ASSERT_EQ(Publish({"keygen", self.dir.File("other.key")}).status, 0);
         ASSERT_EQ(self.Release(self.dulmaron, self.dir.File("other.key")).status, 0);
     },
     {"FAIL  signature  The update document is not signed by the publisher: no key of this build "
      "accepts its signature",
      "users see: \"Nejnovější verze: nepodařilo se načíst\", then \"Nepodařilo se kontaktovat "
      "aktualizační server: Dokument aktualizace není podepsán vydavatelem\""}},
    {"UTF-8 under the windows-1250 declaration",
     "tremby",
     [](PublishTest& test) {
         // The document is served as UTF-8 bytes that call themselves windows-1250. A single-byte
         // encoding has a reading for most such bytes, so the document may still parse, with its
         // Czech letters turned into pairs of others.
         WriteWholeFile(test.Served(InfoUrl(Profile(2), 0)), TrembyDocumentAsUtf8(test));
     },
     {"FAIL  encoding   declared windows-1250, but its bytes are UTF-8"}},
    {"UTF-8 document declared UTF-8 for a windows-1250 program",
     "tremby",
     [](PublishTest& test) {
         std::string utf8 = TrembyDocumentAsUtf8(test);
         // "windows-1250" is 12 characters long, and all of them are replaced. The declaration now
         // fits the bytes, so the updater reads the document properly and check leaves it at a
         // note.
         utf8.replace(utf8.find("windows-1250"), 12, "UTF-8");
         WriteWholeFile(test.Served(InfoUrl(Profile(2), 0)), utf8);
     },
     {"note  encoding   declared UTF-8, while Tremby's documents are windows-1250; the updater "
      "reads it right all the same",
      "Tremby: right"},
     0},
    {"UTF-8 declaration for a windows-1250 profile",
     "tremby",
     [](PublishTest& test) {
         // The reverse of the rows above: windows-1250 bytes declared as UTF-8. The "Ú" of
         // "Úprava" is then a lone byte followed by "p", which is no valid UTF-8 sequence, so the
         // document cannot be read at all.
         const std::string path = test.Served(InfoUrl(Profile(2), 0));
         std::string bytes = ReadWholeFile(path);
         bytes.replace(bytes.find("windows-1250"), 12, "UTF-8");
         WriteWholeFile(path, bytes);
     },
     {"FAIL  document", "Input is not proper UTF-8",
      "users see: \"Nejnovější verze: nepodařilo se načíst\", then \"Nepodařilo se kontaktovat "
      "aktualizační server: "}},
    {"document missing",
     "remplik",
     [](PublishTest&) {},
     {"FAIL  document   https://", "remplik3a.php: HTTP 404: Not Found"}},
    {"signed by another key, and a file changed",
     "dulmaron",
     [](PublishTest& test) {
         auto& self = static_cast<CheckFaultTest&>(test);
         // Another name than the "other.key" of an earlier row. Both rows run in the same folder,
         // and keygen does not replace an existing file.
         ASSERT_EQ(Publish({"keygen", self.dir.File("third.key")}).status, 0);
         ASSERT_EQ(self.Release(self.dulmaron, self.dir.File("third.key")).status, 0);
         // Changed content of the same 8 bytes. With the signature refused, the hashes in the
         // document count for nothing, so the file is reported as served and no hash finding
         // follows from the first fault.
         WriteWholeFile(self.DulmaronFile("dulmaron.dll"), "knihovnA");
     },
     {"FAIL  signature  The update document is not signed by the publisher",
      "ok    file       dulmaron.dll: 8 bytes\n"},
     1,
     {"SHA-256"}},
    {"no version, and the build's version",
     "dulmaron",
     [](PublishTest& test) {
         // The version is empty while the served build has one. Check must name the empty version
         // once and not go on to compare the build's version with nothing.
         static_cast<CheckFaultTest&>(test).ServeSignedDulmaron({"", "Oprava", "dulmaron.dll", "2"},
                                                                {{"dulmaron.dll", "knihovna"}});
     },
     {"FAIL  version    the document gives no version"},
     1,
     {"its version resource says"}},
    {"the program itself listed",
     "dulmaron",
     [](PublishTest& test) {
         // The name differs from dulmaron.exe in case alone, so the row also covers that the
         // comparison ignores case.
         static_cast<CheckFaultTest&>(test).ServeSignedDulmaron(
             {"5.3.13.0", "Oprava", "dulmaron.dll;DULMARON.EXE", "2"},
             {{"dulmaron.dll", "knihovna"}, {"DULMARON.EXE", "x"}});
     },
     {"FAIL  file       \"DULMARON.EXE\": it is the installed program itself (dulmaron.exe)",
      "users see: no message: the update writes it into the program folder all the same"}},
    {"a listed file beside its kept copy",
     "dulmaron",
     [](PublishTest& test) {
         // The update keeps the replaced file under its name with ".old" added. A listed file of
         // that very name would therefore clash with the copy kept of dulmaron.dll.
         static_cast<CheckFaultTest&>(test).ServeSignedDulmaron(
             {"5.3.13.0", "Oprava", "dulmaron.dll;dulmaron.dll.old", "2"},
             {{"dulmaron.dll", "knihovna"}, {"dulmaron.dll.old", "stará"}});
     },
     {"FAIL  file       \"dulmaron.dll.old\": it is the copy the update keeps of the listed "
      "dulmaron.dll"}},
    {"an error page served for a file of an unsigned tree",
     "dulmaron",
     [](PublishTest& test) {
         // The route answers in place of the file on disk, which stays as it was. The page is 42
         // bytes: 6 + 6 for the opening tags, 16 for the text and 7 + 7 for the closing tags.
         auto& self = static_cast<CheckFaultTest&>(test);
         const TRoute page =
             ErrorPage("<html><body>Soubor nenalezen</body></html>", "text/html; charset=utf-8");
         self.server->SetRoute(ServerPath(FileUrl(Profile(0), 5, "dulmaron.dll")), page);
     },
     {"warn  file       dulmaron.dll: served as text/html; charset=utf-8, as an error page would "
      "be",
      "FAIL  file       dulmaron.dll: its size 42 differs from the signed 8"},
     1,
     {},
     true},
    {"a build cut on the server of an unsigned tree",
     "dulmaron",
     [](PublishTest& test) {
         // This tree is unsigned and is compared with the copy taken before the damage. Six bytes
         // are added to the served build, so it has 1536 + 6 = 1542 against the copy's 1536. Both
         // are complete executables, which leaves the size to tell them apart.
         auto& self = static_cast<CheckFaultTest&>(test);
         // Still a complete executable: only the bytes after its last section are gone.
         const std::string path = self.Served(ExeUrl(Profile(0), 5));
         WriteWholeFile(path, ReadWholeFile(path) + "podpis");
     },
     {"FAIL  new build  dulmarona.exe: its size 1542 differs from the signed 1536"},
     1,
     {},
     true},
    {"a new build under a stale document",
     "dulmaron",
     [](PublishTest& test) {
         // The build is replaced but the document still describes 5.3.13.0. With keys, the hash
         // stops the updater before it installs anything, so the warning about the same update
         // coming again and again must not appear.
         WriteWholeFile(test.Served(ExeUrl(Profile(0), 5)),
                        MakePe(TPeFormat::Pe32Plus, {5, 3, 14, 0}));
     },
     {"FAIL  new build  dulmarona.exe: its SHA-256 ",
      "users see: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."},
     1,
     {"again and again"}},
    {"a new build under a stale document, checked without keys",
     "dulmaron",
     [](PublishTest& test) {
         // The same damage as in the row before, seen by a keyless updater. It would install the
         // build, still find itself at another version than the document says, and be offered the
         // update again.
         WriteWholeFile(test.Served(ExeUrl(Profile(0), 5)),
                        MakePe(TPeFormat::Pe32Plus, {5, 3, 14, 0}));
     },
     {"FAIL  new build  dulmarona.exe: its version resource says 5. 3.14. 0, the document "
      "5.3.13.0",
      "users see: after installing it, the same update again and again"},
     1,
     {"SHA-256"},
     false,
     {"--keys", "none"}},
    {"a web page served as the document",
     "dulmaron",
     [](PublishTest& test) {
         // With keys the page fails as a document that nobody signed, and that is the one reason
         // users read. The missing version is a consequence and must not be reported as well.
         const TRoute page =
             ErrorPage("<html><body>Stránka nenalezena</body></html>", "text/html; charset=utf-8");
         test.server->SetRoute(ServerPath(InfoUrl(Profile(0), 5)), page);
     },
     {"warn  document   dmr5acs.php: served as text/html; charset=utf-8, as an error page would "
      "be",
      "FAIL  signature  The update document is not signed by the publisher",
      "Dokument aktualizace není podepsán vydavatelem"},
     1,
     {msg::VersionUndeterminedMessage()}},
    {"a web page served as the document, checked without keys",
     "dulmaron",
     [](PublishTest& test) {
         // Without keys there is no signature to fail, so the same page is named by what it lacks,
         // a version, and the users' message changes with it.
         const TRoute page = ErrorPage("<html><body>Stránka nenalezena</body></html>", "text/html");
         test.server->SetRoute(ServerPath(InfoUrl(Profile(0), 5)), page);
     },
     {"warn  document   dmr5acs.php: served as text/html",
      "FAIL  version    the document gives no version",
      "users see: " + msg::VersionUndeterminedMessage()},
     1,
     {},
     false,
     {"--keys", "none"}},
    {"UTF-8 under the windows-1250 declaration, with Czech names",
     "tremby",
     [](PublishTest& test) {
         // Works on a copy of the fixture's release, so the extra file does not reach later rows.
         // Its Czech name is misread along with the rest of the document, and the updater would
         // ask for a file that does not exist. Check must explain that within the encoding fault
         // and not list a second one for the file.
         TReleaseInput tremby = static_cast<CheckFaultTest&>(test).tremby;
         tremby.files.push_back({"příloha.txt", "příloha"});
         ASSERT_EQ(static_cast<CheckFaultTest&>(test).Release(tremby).status, 0);
         WriteWholeFile(test.Served(InfoUrl(Profile(2), 0)), TrembyDocumentAsUtf8(test));
     },
     {"FAIL  encoding   declared windows-1250, but its bytes are UTF-8: Czech letters are read as "
      "two characters each (the listed příloha.txt as pĹ™Ă­loha.txt)",
      "users see: the description with every Czech letter as two others, then \"Nepodařilo se "
      "stáhnout soubor: pĹ™Ă­loha.txt\"",
      "ok    file       tremby.dat"},
     1,
     {"FAIL  file"},
     false,
     {"--keys", "none"}},
    {"one page for every missing path",
     "dulmaron",
     [](PublishTest& test) {
         // A server that answers unknown addresses with one page. The first major that gets it, 4,
         // counts as a fault. The later ones get the same page, so they are taken as not
         // published, and the total is 1 fault in 2 checked programs, 4 and 5.
         const TRoute page = ErrorPage("<html><body>Stránka nenalezena</body></html>", "text/html");
         for (const int major : {4, 6, 7, 8}) {
             test.server->SetRoute(ServerPath(InfoUrl(Profile(0), major)), page);
         }
     },
     {"Dulmaron 4: FAULTS\n  ok    document   https://", "Dulmaron 5: right",
      "Dulmaron 6: not published (https://" TEST_BUILD_SERVER_HOST
      "/data/dulmaron6/dmr6acs.php answers 200 with the page of https://" TEST_BUILD_SERVER_HOST
      "/data/dulmaron4/dmr4acs.php, no update document)",
      "Dulmaron 8: not published (", "Faults in 1 of 2 checked programs"}},
    {"side files a killed release left in the tree",
     "dulmaron",
     [](PublishTest& test) {
         // The side files go into the maker's copy and not into the served tree. Users are not
         // touched by them, so the result is a warning with status 0.
         const std::string maker = test.dir.File("maker tree") + "/data/dulmaron5/";
         // 3 << 19 is 1572864 bytes, the 1.5 MiB of the expected line; the other file's single
         // byte covers the "1 byte" wording.
         WriteWholeFile(maker + "~akt12345678.tmp", std::string(3 << 19, 'a'));
         fs::create_directories(PathFromUtf8(maker + "lib"));
         WriteWholeFile(maker + "lib/~aktabcdefgh.tmp", "b");
     },
     {"warn  tree       side files a stopped or killed release left: "
      "data/dulmaron5/lib/~aktabcdefgh.tmp (1 byte), data/dulmaron5/~akt12345678.tmp (1.5 MiB); "
      "the next release removes them, upload does not send them, a plain copy of the tree would",
      "Dulmaron 5: right"},
     0,
     {},
     true},
    {"another major's folder copied, checked without keys",
     "dulmaron",
     [](PublishTest& test) {
         // Copies the whole folder and renames just the document, so dulmaron6 offers Dulmaron 5's
         // release. Without keys nothing but the version's first number shows it, and a user who
         // took this update would move over to Dulmaron 5.
         const fs::path data = PathFromUtf8(test.tree) / "data";
         fs::copy(data / "dulmaron5", data / "dulmaron6", fs::copy_options::recursive);
         fs::rename(data / "dulmaron6" / "dmr5acs.php", data / "dulmaron6" / "dmr6acs.php");
     },
     {"Dulmaron 5: right", "Dulmaron 6: FAULTS",
      "FAIL  version    5.3.13.0 is of major version 5, not 6",
      "users see: the update to 5.3.13.0, and from then on Dulmaron 5's updates"},
     1,
     {},
     false,
     {"--keys", "none"}},
};

TEST_F(CheckFaultTest, GoodTreeChecksRightAndEachFaultIsNamed) {
    // Proves the starting tree right before anything is damaged, so a finding in the rows comes
    // from the damage.
    for (const char* program : {"dulmaron", "tremby"}) {
        const TRun good = Check(program);
        EXPECT_EQ(good.status, 0) << good.out << good.err;
    }
    for (const TFaultCase& row : kFaults) {
        SCOPED_TRACE(row.name);
        // Routes win over the files on disk. An error page set by an earlier row would otherwise
        // still be served in place of the new release.
        server->ClearRoutes();
        fs::remove_all(PathFromUtf8(tree));
        ASSERT_EQ(Release(dulmaron).status, 0);
        ASSERT_EQ(Release(tremby).status, 0);
        const std::string makerTree = dir.File("maker tree");
        // The copy for --tree has to be made from this row's release, and nothing of an earlier
        // copy, such as planted side files, may remain in it.
        fs::remove_all(PathFromUtf8(makerTree));
        std::vector<std::string> more;
        if (row.keylessAgainstTree) {
            ReleaseUnsigned();
            // Copied before the damage below, so that the maker's tree stays right and check can
            // find the difference on the server.
            fs::copy(PathFromUtf8(tree), PathFromUtf8(makerTree), fs::copy_options::recursive);
            more = {"--keys", "none", "--tree", makerTree};
        }
        more.insert(more.end(), row.more.begin(), row.more.end());
        // Runs after both the release and the copy. Rows that release again themselves or add
        // files to the maker's tree rely on that order.
        row.damage(*this);
        const TRun checked = Check(row.program, more);
        EXPECT_EQ(checked.status, row.status) << checked.out;
        for (const std::string& line : row.expected) {
            EXPECT_NE(checked.out.find(line), std::string::npos) << line << "\n" << checked.out;
        }
        // Follow-on findings are searched for in the whole output, so a piece such as "SHA-256"
        // must not appear for any file of the checked program.
        for (const std::string& line : row.absent) {
            EXPECT_EQ(checked.out.find(line), std::string::npos) << line << "\n" << checked.out;
        }
    }
}

TEST_F(CheckFaultTest, TheBuildsKeysAreTheDefaultAndNoneChecksAKeylessTree) {
    // One unsigned tree is looked at in three ways below: as a build with keys, as the same build
    // told to use none, and as a build that has none. The first finds a fault, the other two do
    // not, and each says why the signature was not checked.
    ReleaseUnsigned();
    const std::vector<std::string> args = {"check",   "--server",       TEST_BUILD_SERVER_HOST,
                                           "--ca",    server->CaFile(), "--program",
                                           "dulmaron"};
    {
        // The block limits how long the library has the key. The last check comes after its end
        // and sees a library without signing keys.
        const TLibraryWithKeys keys(ParseSigningKeys(publicKey));
        const TRun keyed = Publish(args);
        EXPECT_EQ(keyed.status, 1) << keyed.out;
        EXPECT_NE(keyed.out.find("as an updater with 1 signing key (this build's signing keys)"),
                  std::string::npos)
            << keyed.out;
        EXPECT_NE(keyed.out.find("FAIL  signature  The update document is not signed by the "
                                 "publisher"),
                  std::string::npos)
            << keyed.out;
        // The explicit option has to win over the build's own keys, and the report must show that
        // the choice came from the option.
        std::vector<std::string> keyless = args;
        keyless.insert(keyless.end(), {"--keys", "none"});
        const TRun none = Publish(keyless);
        EXPECT_EQ(none.status, 0) << none.out;
        EXPECT_NE(none.out.find("ok    signature  not checked (--keys none)"), std::string::npos);
    }
    const TRun plain = Publish(args);
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find("not checked (this build has no signing keys)"), std::string::npos)
        << plain.out;
}

TEST_F(CheckFaultTest, AServerThatDoesNotAnswerIsOneFault) {
    // Trusting another CA, every request fails its TLS handshake.
    const TRun checked = Publish({"check", "--server", TEST_BUILD_SERVER_HOST, "--ca",
                                  server->UnknownCaFile(), "--keys", publicKey});
    EXPECT_EQ(checked.status, 1) << checked.out;
    // Remembers where the one expected fault starts. Searching again from 8 characters on, past
    // its "  FAIL", must find no other, and no program may be named, because a list of faults for
    // each program would bury the single cause.
    const std::size_t first = checked.out.find("  FAIL  server     https://");
    ASSERT_NE(first, std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("FAIL", first + 8), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("Dulmaron"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("Faults: the server gave no answer, so no program was checked"),
              std::string::npos);
    EXPECT_NE(checked.out.find("users see: \"Nejnovější verze: nepodařilo se načíst\", then "
                               "\"Nepodařilo se kontaktovat aktualizační server: " +
                               msg::CertificateRefusedReason() + "\""),
              std::string::npos)
        << checked.out;
}

TEST_F(CheckFaultTest, UnpublishedMajorsAreNoFaultUnlessNamed) {
    // Without --major every major version the program allows is tried. Those that answer 404 are
    // just not published, which is normal, and the one that is there is checked.
    const TRun all = Check("dulmaron");
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("Dulmaron 4: not published"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Dulmaron 5: right"), std::string::npos) << all.out;

    // Naming a major says that it is expected to be there, so the same 404 becomes a fault.
    const TRun named = Check("dulmaron", {"--major", "6"});
    EXPECT_EQ(named.status, 1) << named.out;
    EXPECT_NE(named.out.find("dmr6acs.php: HTTP 404: Not Found"), std::string::npos) << named.out;

    // With the whole tree gone no major is found. That can hardly be what the caller expects, so
    // it is a fault even though none was named.
    fs::remove_all(PathFromUtf8(tree));
    const TRun none = Check("dulmaron");
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("no major version is published"), std::string::npos) << none.out;
}

// --- patches ---------------------------------------------------------------------------------

// Bytes that compress badly: a patch of them is small only where the earlier version has them.
std::string Noise(std::size_t size, unsigned seed) {
    // The sequence of mt19937 for a given seed is fixed by the C++ standard, so a seed stands for
    // the same bytes on every run and platform, and failures can be repeated.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// `bytes` with a few runs of new bytes, as the next version of a file has.
std::string Changed(std::string bytes, unsigned seed) {
    // Replaces 100 bytes at 1000 and then at steps of a third of the size, keeping the length. For
    // 200000 bytes the places are 1000, 67666 and 134332; the next, 200998, lies past the end.
    // Text of 1100 bytes or less comes back unchanged. The seed moves on with each run, so the
    // runs differ from one another.
    for (std::size_t at = 1000; at + 100 < bytes.size(); at += bytes.size() / 3) {
        bytes.replace(at, 100, Noise(100, seed++));
    }
    return bytes;
}

// The file the patch from `fromHash` to the listed `name` is in a released Dulmaron 5 tree.
std::string PatchPath(const std::string& tree, const std::string& name,
                      const std::string& fromHash) {
    // A patch lies beside the file it makes and has the hash of the earlier file in its name, so
    // patches from several versions can stand side by side. For lib/data.bin it is
    // data/dulmaron5/lib/data.bin, then a dot, the hash and ".zst".
    return PathIn(Utf8FromPath(PathFromUtf8(tree) / "data" / "dulmaron5"),
                  name + "." + fromHash + ".zst");
}

// The result of applying `patch` to the file at `earlier`.
std::string Applied(const std::string& earlier, const std::string& patch, TTempDir& dir) {
    // Uses the updater's own ApplyPatch, so a patch that passes here is one a user's program can
    // apply. The earlier file is opened as a folder and a name in it, and the result is read back
    // only after Commit has put it in place.
    TFolder folder;
    EXPECT_TRUE(folder.Open(FolderOfPath(earlier)).Ok());
    TOutputFile result;
    EXPECT_TRUE(result.Create(dir.File("applied")).Ok());
    const TStepResult applied = ApplyPatch(folder, NameOfPath(earlier), patch, result);
    EXPECT_TRUE(applied.Ok()) << applied;
    EXPECT_TRUE(result.Commit().Ok());
    return ReadWholeFile(dir.File("applied"));
}

// Dulmaron 5 released once into the served tree, a copy of that tree kept as the maker's
// earlier release, and the next version released with --previous against it.
class PatchedReleaseTest : public PublishTest {
  public:
    // The copy is needed because the next release overwrites `tree`: the tests still need the
    // earlier files afterwards, to apply patches to them. The older library comes from the same
    // bytes with other runs changed, so it differs from both the earlier and the next one but
    // still makes a small patch.
    void SetUp() override {
        PublishTest::SetUp();
        ASSERT_EQ(Release(earlier).status, 0);
        fs::copy(PathFromUtf8(tree), PathFromUtf8(earlierTree), fs::copy_options::recursive);
        WriteWholeFile(olderDll, Changed(dll, 11));
    }

    // Gives each value its own --previous, in the given order, which is also the order of the
    // patches of one file. An empty list makes a release without patches.
    TRun ReleaseNext(const std::vector<std::string>& previous) {
        std::vector<std::string> args = ReleaseArgs(next, tree);
        args.insert(args.end(), {"--key", dir.File("publisher.key")});
        for (const std::string& value : previous) {
            args.insert(args.end(), {"--previous", value});
        }
        return Publish(args);
    }

    // Reads what is served at this moment, so a caller sees the latest release or the latest
    // ServePatchList.
    TNovaverze Document() const {
        TNovaverze info;
        ReadUpdateDocument(ReadWholeFile(Served(InfoUrl(Profile(0), 5))), "verze", info,
                           TSignedFields::Read);
        return info;
    }

    // The served document with `zaplaty` and its signature replaced, signed with `keyFile`.
    void ServePatchList(const std::string& zaplaty, const std::string& keyFile = "") {
        // For lists release would not write. The signature is made over the document's path, its
        // file hashes and the new list, so with the default key a wrong list is still properly
        // signed, and check must find the fault in the list itself.
        const TResultOf<TSecretKey> key =
            ReadSecretKeyFile(keyFile.empty() ? dir.File("publisher.key") : keyFile);
        ASSERT_TRUE(key.Ok()) << key.Failure();
        // Read before the text is changed. The hashes in `otisky` are part of what is signed and
        // must be those of the document being served.
        const TNovaverze info = Document();
        const std::string signature = EncodeBase64(SignDetached(
            *key,
            SignedPatchListText(SignedDocumentPath(Profile(0), 5, ""), info.otisky, zaplaty)));
        std::string text = ReadWholeFile(Served(InfoUrl(Profile(0), 5)));
        const auto replace = [&text](const std::string& element, const std::string& value) {
            // The value starts after the element's name and its two brackets, hence the + 2, and
            // ends at the closing tag. Both elements have to be in the document already, so this
            // works on a tree released with a key and at least one patch.
            const std::size_t start = text.find("<" + element + ">") + element.size() + 2;
            text.replace(start, text.find("</" + element + ">") - start, value);
        };
        replace("zaplaty", zaplaty);
        replace("podpiszaplat", signature);
        WriteWholeFile(Served(InfoUrl(Profile(0), 5)), text);
    }

    // Spelled as release names it when given the earlier tree.
    std::string EarlierFile(const std::string& name) const {
        return PathIn(Utf8FromPath(PathFromUtf8(earlierTree) / "data" / "dulmaron5"), name);
    }

    // These members take their paths from the base class's folder, which is built before them.
    const std::string earlierTree = dir.File("earlier tree");
    const std::string olderDll = dir.File("older.dll");
    // Random bytes do not compress, so a small patch can only come from what the two versions
    // share. The size returns in expected lines as "200000 bytes".
    const std::string dll = Noise(200000, 1);
    const std::string data = Noise(100000, 2);
    // Uses `dll` and `data`, so it has to stay below them: members are initialised from top to
    // bottom.
    TReleaseInput earlier{
        0,
        5,
        {5, 3, 12, 1},
        {{"dulmaron.dll", dll}, {"napoveda.txt", "nápověda"}, {"lib/data.bin", data}},
        "Oprava"};
    // The library and the data have a few changed runs and the build has another version, while
    // napoveda.txt is the same as before. A release against the earlier tree therefore has three
    // patches, and the unchanged file none.
    TReleaseInput next{0,
                       5,
                       {5, 3, 13, 0},
                       {{"dulmaron.dll", Changed(dll, 3)},
                        {"napoveda.txt", "nápověda"},
                        {"lib/data.bin", Changed(data, 5)}},
                       "Oprava tisku"};
};

TEST_F(PatchedReleaseTest, PatchesFromEachEarlierVersionMakeTheNewFilesAndAreSigned) {
    // The earlier tree as a folder, its build once more by its path (the same version: one
    // patch), and an older library by its listed name.
    const std::string earlierBuild = EarlierFile("dulmarona.exe");
    // The earlier build is given twice, once within the tree and once by its path, and must still
    // make one patch. The library comes in two earlier versions and gets a patch for each.
    const TRun released = ReleaseNext({earlierTree, earlierBuild, "dulmaron.dll=" + olderDll});
    ASSERT_EQ(released.status, 0) << released.err;
    EXPECT_NE(released.out.find("note: no patch of napoveda.txt from " +
                                EarlierFile("napoveda.txt") + ": the same file as the new one"),
              std::string::npos)
        << released.out;

    const TNovaverze info = Document();
    const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(info.zaplaty);
    ASSERT_TRUE(entries.Ok()) << entries.Failure() << "\n" << info.zaplaty;
    const std::string newBuild = MakePe(TPeFormat::Pe32Plus, next.version);
    // The order is part of the test: first the build, then the listed files as they were released,
    // and within one file the earlier versions in the order of the --previous options. Other tests
    // use it to find the library's patch at index 1.
    const struct {
        std::string name;
        std::string earlierPath;
        std::string result;
    } expected[] = {
        {"dulmarona.exe", earlierBuild, newBuild},
        {"dulmaron.dll", EarlierFile("dulmaron.dll"), next.files[0].second},
        {"dulmaron.dll", olderDll, next.files[0].second},
        {"lib/data.bin", EarlierFile("lib/data.bin"), next.files[2].second},
    };
    // An assertion and not an expectation, since the loop below indexes `expected` by the place in
    // the list and must not run past its four rows.
    ASSERT_EQ(entries->size(), std::size(expected)) << info.zaplaty;
    for (std::size_t at = 0; at < entries->size(); ++at) {
        const TPatchEntry& entry = (*entries)[at];
        const auto& row = expected[at];
        SCOPED_TRACE(row.name + " from " + row.earlierPath);
        EXPECT_EQ(entry.name, row.name);
        // The updater finds its patch by the hash of the file it has, so this has to be the hash
        // of the earlier file, and the result that of the new one.
        EXPECT_EQ(entry.fromHash, Sha256Hex(ReadWholeFile(row.earlierPath)));
        EXPECT_EQ(entry.result, (TSignedFile{row.result.size(), Sha256Hex(row.result)}));
        const std::string patch = ReadWholeFile(PatchPath(tree, entry.name, entry.fromHash));
        EXPECT_EQ(patch.size(), entry.patchSize);
        // Less than a tenth of the whole file. For the library that is under 20000 bytes, with 300
        // new ones in it; for the build of 1536 bytes it is under 153.
        EXPECT_LT(patch.size(), row.result.size() / 10);
        EXPECT_EQ(Applied(row.earlierPath, patch, dir), row.result);
        EXPECT_NE(released.out.find(PatchPath(tree, entry.name, entry.fromHash)), std::string::npos)
            << released.out;
    }
    const std::optional<std::string> signature = DecodeBase64(info.podpiszaplat);
    ASSERT_TRUE(signature);
    // Verified against the public key alone, as an updater does it, over the same three parts the
    // signer used. A signature that left out the hashes or the path would fail here.
    EXPECT_TRUE(VerifyDetached(
        ParseSigningKeys(publicKey)->keys,
        SignedPatchListText(SignedDocumentPath(Profile(0), 5, ""), info.otisky, info.zaplaty),
        *signature));

    // Given the earlier files, check also applies the patches and compares the results, which goes
    // further than looking at their sizes and the signature.
    const TRun checked = Check("dulmaron", {"--major", "5", "--previous", earlierTree, "--previous",
                                            "dulmaron.dll=" + olderDll});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("ok    patches    signed"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("applied to " + olderDll + " it makes the listed file"),
              std::string::npos)
        << checked.out;

    // Released again from the same earlier files, the patches stay; a release without them
    // names them among the files no longer listed.
    ASSERT_EQ(ReleaseNext({earlierTree}).status, 0);
    // The last release lists no patches, but the files of the release before still lie in the
    // tree. They are reported and not deleted, since a user may hold an older document that names
    // them.
    const TRun plain = ReleaseNext({});
    ASSERT_EQ(plain.status, 0);
    EXPECT_TRUE(Document().zaplaty.empty());
    EXPECT_NE(plain.out.find("no longer listed"), std::string::npos) << plain.out;
    // Index 1 is the library's patch from the earlier tree, the one the second release kept.
    EXPECT_NE(plain.out.find("dulmaron.dll." + (*entries)[1].fromHash + ".zst"), std::string::npos)
        << plain.out;
}

// The tree a release writes into holds the release before: read before anything is replaced.
// Going back to an older version patches from the one the tree offers now; a build of the
// release's own version gets none, its users are not offered the update.
TEST_F(PatchedReleaseTest, AReleaseGoingBackPatchesFromTheVersionOfferedNow) {
    ASSERT_EQ(ReleaseNext({}).status, 0);
    const std::string offered = dir.File("offered.exe");
    fs::copy_file(PathFromUtf8(Served(ExeUrl(Profile(0), 5))), PathFromUtf8(offered));
    const std::string rebuilt = dir.File("rebuilt.exe");
    // The same version as the release but six bytes longer, so it is another file with another
    // hash. The reason for leaving its patch out can therefore be the version alone, and not that
    // the files are equal.
    WriteWholeFile(rebuilt, MakePe(TPeFormat::Pe32Plus, earlier.version) + "podpis");
    std::vector<std::string> args = ReleaseArgs(earlier, tree);
    // The tree is both where the release is written and one of its earlier versions, although its
    // build is newer than the release. That is allowed for this one version, because its users are
    // the ones who will be offered the way back.
    args.insert(args.end(),
                {"--key", dir.File("publisher.key"), "--previous", tree, "--previous", rebuilt});
    const TRun back = Publish(args);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("note: no patch of dulmarona.exe from " + rebuilt +
                            ": it has the release's version 5.3.12.1, so its users are not "
                            "offered the update"),
              std::string::npos)
        << back.out;
    const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(Document().zaplaty);
    ASSERT_TRUE(entries.Ok()) << Document().zaplaty;
    // One patch of the build, from the offered version. A second would mean that the rebuilt file
    // had been taken after all.
    EXPECT_EQ(std::count_if(entries->begin(), entries->end(),
                            [](const TPatchEntry& entry) { return entry.name == "dulmarona.exe"; }),
              1);
}

TEST_F(PatchedReleaseTest, TheTreeBeingReleasedIntoIsTheEarlierRelease) {
    // The tree's files are input and output of the same run. They have to be read before the new
    // ones replace them, or the patches would be made from the new files and list the wrong
    // hashes.
    ASSERT_EQ(ReleaseNext({tree}).status, 0);
    const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(Document().zaplaty);
    ASSERT_TRUE(entries.Ok() && entries->size() == 3) << Document().zaplaty;
    for (const TPatchEntry& entry : *entries) {
        SCOPED_TRACE(entry.name);
        // Applied to the copy in the earlier tree, since the originals in `tree` have been
        // replaced by the release.
        const std::string result =
            Applied(EarlierFile(entry.name),
                    ReadWholeFile(PatchPath(tree, entry.name, entry.fromHash)), dir);
        EXPECT_EQ(result, ReadWholeFile(tree + "/data/dulmaron5/" + entry.name));
        EXPECT_EQ(Sha256Hex(result), entry.result.hash);
    }
}

TEST_F(PatchedReleaseTest, ADryRunShowsThePatchesAndWritesNone) {
    std::vector<std::string> args = ReleaseArgs(next, tree);
    args.insert(args.end(),
                {"--key", dir.File("publisher.key"), "--previous", earlierTree, "--dry-run"});
    // Taken before the run and compared after it. The tree already holds a release, so this also
    // shows that a dry run does not touch what is there.
    const auto before = FilesIn(tree);
    const TRun dry = Publish(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(FilesIn(tree), before);
    // The name must hold the hash of the earlier library, which shows that the patch was really
    // worked out and not just announced.
    const std::string dllPatch = "  data/dulmaron5/dulmaron.dll." +
                                 Sha256Hex(ReadWholeFile(EarlierFile("dulmaron.dll"))) + ".zst  ";
    EXPECT_NE(dry.out.find(dllPatch), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("<zaplaty>dulmarona.exe="), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("<podpiszaplat>"), std::string::npos) << dry.out;
}

// Without a key the list stands alone: a keyless updater checks the result against it, so
// check holds it against the served files.
TEST_F(PatchedReleaseTest, AnUnsignedReleaseListsPatchesForKeylessUpdaters) {
    // The fixture's first release was signed, so the tree is written again without a key, and the
    // copy of the earlier tree is made again from it.
    ASSERT_EQ(Publish(ReleaseArgs(earlier, tree)).status, 0);
    fs::remove_all(PathFromUtf8(earlierTree));
    fs::copy(PathFromUtf8(tree), PathFromUtf8(earlierTree), fs::copy_options::recursive);
    std::vector<std::string> args = ReleaseArgs(next, tree);
    args.insert(args.end(), {"--previous", earlierTree});
    ASSERT_EQ(Publish(args).status, 0);
    const TNovaverze info = Document();
    EXPECT_FALSE(info.otisky.empty()) << "every tree lists its files' sizes and hashes";
    // Neither the document nor its patches carry a signature, but the hashes and the list are
    // still there for check and for keyless updaters to compare with.
    EXPECT_TRUE(info.podpis.empty() && info.podpiszaplat.empty());
    TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(info.zaplaty);
    ASSERT_TRUE(entries.Ok() && entries->size() == 3) << info.zaplaty;

    const std::vector<std::string> keyless = {"--keys", "none",       "--major",
                                              "5",      "--previous", earlierTree};
    const TRun checked = Check("dulmaron", keyless);
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("ok    patch      lib/data.bin from "), std::string::npos)
        << checked.out;

    // The entry of lib/data.bin gets the build's hash and keeps its own size. The contradiction is
    // then in the hash alone, and check must compare it with the listed file to see it.
    std::vector<TPatchEntry> changed = *entries;
    changed[2].result.hash = changed[0].result.hash;
    std::string text = ReadWholeFile(Served(InfoUrl(Profile(0), 5)));
    // The list can be replaced in the text as it stands: the document is unsigned, so no signature
    // has to be made again.
    text.replace(text.find(info.zaplaty), info.zaplaty.size(), PatchListText(changed));
    WriteWholeFile(Served(InfoUrl(Profile(0), 5)), text);
    const TRun faulty = Check("dulmaron", keyless);
    EXPECT_EQ(faulty.status, 1) << faulty.out;
    EXPECT_NE(faulty.out.find("but the update's lib/data.bin has 100000 bytes"), std::string::npos)
        << faulty.out;
}

// A user of the earlier version, updated by the real procedure from the served tree, gets each
// changed file as its patch and ends with the new files.
TEST_F(PatchedReleaseTest, TheUpdateFetchesThePatchesAndInstallsTheNewVersion) {
    ASSERT_EQ(ReleaseNext({earlierTree}).status, 0);
    const TLibraryWithKeys keys(ParseSigningKeys(publicKey));
    TLogLines log;
    const TScopedLogSink logTo(log);
    const TProgramProfile profile = Profile(0);
    const std::string folder = dir.File("program") + "/";
    fs::create_directories(PathFromUtf8(folder + "lib"));
    // The tree holds the build under tmpExe, while an installed program has the name exe. The
    // bytes must be those of the earlier release, because a patch fits only the file with the
    // right hash.
    WriteWholeFile(folder + profile.exe, ReadWholeFile(EarlierFile(profile.tmpExe)));
    for (const auto& [name, content] : earlier.files) {
        WriteWholeFile(folder + name, content);
    }
    // Forgets requests made before this point, so that the list below holds what this update
    // fetched.
    server->ClearRequests();
    TRecordingView view;
    TUpdaterState state;
    GetProfile(0, state.FProfil);
    view.chosenFile = folder + profile.exe;
    ASSERT_TRUE(SelectProgramFile(TestLibrary(), view, state));
    ASSERT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished) << log.lines;
    EXPECT_TRUE(view.Lines("Error: ").empty()) << log.lines;

    EXPECT_EQ(ReadWholeFile(folder + profile.tmpExe), MakePe(TPeFormat::Pe32Plus, next.version));
    for (const auto& [name, content] : next.files) {
        EXPECT_EQ(ReadWholeFile(folder + name), content) << name;
    }
    const std::vector<std::string> paths = server->RequestedPaths();
    // A set drops repeated requests, so the counts below say whether an address was asked for and
    // not how often.
    const std::set<std::string> requested(paths.begin(), paths.end());
    for (const std::string& name :
         {profile.tmpExe, std::string("dulmaron.dll"), std::string("lib/data.bin")}) {
        SCOPED_TRACE(name);
        const std::string whole = "/data/dulmaron5/" + name;
        // The whole file must not be requested. Had a patch failed, the updater would have fetched
        // the whole file instead and still ended with the right content, which the comparisons
        // above cannot tell apart.
        EXPECT_EQ(requested.count(whole), 0u) << log.lines;
        EXPECT_EQ(
            requested.count(whole + "." + Sha256Hex(ReadWholeFile(EarlierFile(name))) + ".zst"), 1u)
            << log.lines;
    }
    // The unchanged file has no patch, and needs none: the installed copy is the listed file.
    EXPECT_EQ(requested.count("/data/dulmaron5/napoveda.txt"), 0u) << log.lines;
    // The untouched file went through the update as well: a copy of it is kept under ".old", with
    // the same content as the listed one.
    EXPECT_EQ(ReadWholeFile(folder + "napoveda.txt.old"), next.files[1].second);
}

struct TSkippedCase {
    const char* name;
    // Prepares the earlier file and gives its --previous value. It runs before the release, so a
    // row may also change the fixture's next release, as the last one does.
    std::function<std::string(PatchedReleaseTest&)> previous;  // the --previous value
    // The "@" stands for the path of the earlier file, which is known only once the test's folder
    // exists.
    std::string expected;  // in the report after the value's path
};

const TSkippedCase kSkipped[] = {
    {"the same build",
     [](PatchedReleaseTest& test) {
         const std::string build = test.dir.File("same.exe");
         // Made from the version being released, so its bytes equal the new build's and a patch
         // would have nothing to change.
         WriteWholeFile(build, MakePe(TPeFormat::Pe32Plus, test.next.version));
         return build;
     },
     "note: no patch of dulmarona.exe from @: the same file as the new one"},
    {"an earlier file beyond the window",
     [](PatchedReleaseTest& test) {
         const std::string large = test.dir.File("large.dll");
         WriteWholeFile(large, "");
         // 1 << 27 bytes are 128 MiB. The empty file is written first because resize_file needs an
         // existing one, and setting the size spares the test from writing that much data.
         fs::resize_file(PathFromUtf8(large), std::uintmax_t{1} << 27);
         return "dulmaron.dll=" + large;
     },
     "warning: no patch of dulmaron.dll from @: its 128 MiB are more than a patch's window"},
    {"a patch no smaller than the file",
     [](PatchedReleaseTest& test) {
         // The new text is 12 bytes long, and a patch has overhead of its own, so it cannot come
         // out smaller. The change to the fixture stays, which does no harm while this row is the
         // last.
         test.next.files[1].second = "nápověda 2";
         WriteWholeFile(test.dir.File("napoveda.txt"), "nápověda 1");
         return "napoveda.txt=" + test.dir.File("napoveda.txt");
     },
     "note: no patch of napoveda.txt from @: it would be "},
};

TEST_F(PatchedReleaseTest, VersionsWithoutAWorthwhilePatchAreLeftOutAndSaidSo) {
    for (const TSkippedCase& row : kSkipped) {
        SCOPED_TRACE(row.name);
        const std::string previous = row.previous(*this);
        const TRun released = ReleaseNext({previous});
        ASSERT_EQ(released.status, 0) << released.err;
        std::string expected = row.expected;
        // Takes the path out of the value. For "dulmaron.dll=PATH" it starts after the "="; for a
        // plain path find gives npos, and npos + 1 wraps to 0, so the whole value is used.
        expected.replace(expected.find('@'), 1, previous.substr(previous.find('=') + 1));
        EXPECT_NE(released.out.find(expected), std::string::npos) << released.out;
        // With no patch worth listing, the element is left out of the document altogether and not
        // written empty.
        EXPECT_EQ(ReadWholeFile(Served(InfoUrl(Profile(0), 5))).find("zaplaty"), std::string::npos);
    }
}

struct TPatchFaultCase {
    const char* name;
    // Damages the tree released with --previous against the earlier one.
    std::function<void(PatchedReleaseTest&, const std::vector<TPatchEntry>&)> damage;
    // The cause in check's report. The row's damage is done to a tree that was right a moment
    // before, with three patches in it.
    std::string expected;
    // A patch that cannot be used costs the user no more than a longer download, so this is the
    // default. The rows where every patch is ignored say so in their own words.
    std::string userSees = "users see: no message: the updater fetches the whole file instead";
};

// The library's patch from the earlier tree's version.
const TPatchEntry& LibraryPatch(const std::vector<TPatchEntry>& entries) {
    // Entries follow the release's order, the build first and then the listed files, so the first
    // listed file is at 1. The test confirms the name before it hands the entries to a row.
    return entries[1];
}

// The list with the library's patch made to give `result`, served and signed.
void ServeLibraryPatchOf(PatchedReleaseTest& test, std::vector<TPatchEntry> entries,
                         const std::string& result) {
    // The entry still promises the listed file, while the patch makes `result`. The patch's own
    // size is brought up to date and the list signed again, so check gets as far as applying the
    // patch before it finds anything wrong.
    TPatchEntry& entry = entries[1];
    const std::string patch = *MakePatch(ReadWholeFile(test.EarlierFile("dulmaron.dll")), result);
    WriteWholeFile(PatchPath(test.tree, entry.name, entry.fromHash), patch);
    entry.patchSize = patch.size();
    test.ServePatchList(PatchListText(entries));
}

const TPatchFaultCase kPatchFaults[] = {
    {"a patch missing",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>& entries) {
         const TPatchEntry& entry = LibraryPatch(entries);
         // Removes the patch but leaves its entry in the signed list, so the updater would ask for
         // it and get nothing.
         fs::remove(PathFromUtf8(PatchPath(test.tree, entry.name, entry.fromHash)));
     },
     "FAIL  patch      dulmaron.dll from "},
    {"a patch of another size",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>& entries) {
         const TPatchEntry& entry = LibraryPatch(entries);
         const std::string path = PatchPath(test.tree, entry.name, entry.fromHash);
         // One byte more than the entry says. The size is listed and signed, so the difference
         // shows before the patch is applied.
         WriteWholeFile(path, ReadWholeFile(path) + "x");
     },
     " differs from the listed "},
    {"a patch that makes another file of the listed size",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>& entries) {
         // Another file of the same 200000 bytes: the frame's size fits, and only the hash of the
         // result gives it away.
         ServeLibraryPatchOf(test, entries, Changed(test.dll, 77));
     },
     ", not the listed 200000 bytes, SHA-256 "},
    {"a patch whose frame makes another size",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>& entries) {
         // The size written in the frame is already wrong, 1000 against 200000, so check can name
         // that before it has a result to hash.
         ServeLibraryPatchOf(test, entries, test.dll.substr(0, 1000));
     },
     "its frame makes 1000 bytes, not the listed 200000"},
    {"a result other than the signed file",
     [](PatchedReleaseTest& test, std::vector<TPatchEntry> entries) {
         // The patch itself is untouched. The entry promises 200001 bytes, which contradicts the
         // update's own list, and the list is signed again so that the signature does not hide
         // this.
         entries[1].result.size += 1;
         test.ServePatchList(PatchListText(entries));
     },
     "but the update's dulmaron.dll has 200000 bytes"},
    {"patches signed by another key",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>&) {
         // The list is the right one and only its signer is wrong. The document's own signature
         // still holds, so the files are checked as usual and the fault stays with the patches.
         ASSERT_EQ(Publish({"keygen", test.dir.File("other.key")}).status, 0);
         test.ServePatchList(test.Document().zaplaty, test.dir.File("other.key"));
     },
     "FAIL  patches    \"podpiszaplat\" is no signature of the patches by a key of this build",
     "users see: no message: with signing keys, the updater ignores every patch"},
    {"a list that does not read",
     [](PatchedReleaseTest& test, const std::vector<TPatchEntry>&) {
         // A bare name without the "=" and the values that follow it in a real entry, but properly
         // signed, so the fault is in reading the list.
         test.ServePatchList("dulmaron.dll");
     },
     "FAIL  patches    \"zaplaty\" does not read: ",
     "users see: no message: the updater ignores every patch and fetches whole files"},
};

// A keyless updater checks what a patch makes against the patch's entry alone: with the whole
// file broken on the server, its users of the earlier version still get the right one.
TEST_F(PatchedReleaseTest, ABrokenFileWithARightPatchIsTheFilesFaultAlone) {
    ASSERT_EQ(ReleaseNext({earlierTree}).status, 0);
    // The same length with other bytes, so the fault reported is the hash. The patch on the server
    // is left alone.
    WriteWholeFile(Served(FileUrl(Profile(0), 5, "dulmaron.dll")),
                   Changed(next.files[0].second, 9));
    const TRun checked =
        Check("dulmaron", {"--keys", "none", "--major", "5", "--previous", earlierTree});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("FAIL  file       dulmaron.dll: its SHA-256 "), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("users see: no message: an updater without signing keys installs "
                               "it as served"),
              std::string::npos)
        << checked.out;
    // The patch makes what its entry promises and so is right, although the file it stands for is
    // broken on the server. Blaming both would send the maker looking in the wrong place.
    EXPECT_EQ(checked.out.find("FAIL  patch"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("ok    patch      dulmaron.dll from "), std::string::npos)
        << checked.out;
}

TEST_F(PatchedReleaseTest, CheckNamesEachFaultOfTheListedPatches) {
    for (const TPatchFaultCase& row : kPatchFaults) {
        SCOPED_TRACE(row.name);
        // Released again for each row, which replaces the document, the files and the patches the
        // row before had spoiled. The earlier tree is never damaged, so the patches come out the
        // same.
        ASSERT_EQ(ReleaseNext({earlierTree}).status, 0);
        const TResultOf<std::vector<TPatchEntry>> entries = ParsePatchList(Document().zaplaty);
        ASSERT_TRUE(entries.Ok() && entries->size() == 3) << Document().zaplaty;
        ASSERT_EQ(LibraryPatch(*entries).name, "dulmaron.dll");
        row.damage(*this, *entries);
        const TRun checked = Check("dulmaron", {"--major", "5", "--previous", earlierTree});
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find(row.expected), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(row.userSees), std::string::npos) << checked.out;
        // The listed files are untouched in every row, so a finding about one of them would be a
        // false one.
        EXPECT_EQ(checked.out.find("FAIL  file"), std::string::npos) << checked.out;
    }
}

// --- release's refusals ---------------------------------------------------------------------

struct TRefusalCase {
    // One thing wrong with an otherwise good release, and the words that must name it.
    const char* name;
    // Changes the arguments of a good Dulmaron 5 release (or of Tremby's, for text rules).
    std::function<void(std::vector<std::string>&, PublishTest&)> change;
    std::string expected;
    // Starts from Tremby's release, for the rules that depend on a windows-1250 document or on a
    // program without major versions.
    bool tremby = false;
};

std::function<void(std::vector<std::string>&, PublishTest&)> AddFile(const std::string& name) {
    // The name is captured by value because the returned function is kept in the table and called
    // long after the reference it came from is gone. The source file really exists, so the refusal
    // can only be about the name.
    return [name](std::vector<std::string>& args, PublishTest& test) {
        const std::string source = test.dir.File("extra.bin");
        WriteWholeFile(source, "extra");
        args.insert(args.end(), {"--file", name + "=" + source});
    };
}

std::function<void(std::vector<std::string>&, PublishTest&)> BuildOf(const std::string& bytes) {
    // Replaces the good build with these bytes under a fixed name. The capture is by value for the
    // same reason as in AddFile.
    return [bytes](std::vector<std::string>& args, PublishTest& test) {
        const std::string build = test.dir.File("bad-build.exe");
        WriteWholeFile(build, bytes);
        SetOption(args, "--build", build);
    };
}

std::function<void(std::vector<std::string>&, PublishTest&)> AddPrevious(
    std::function<std::string(PublishTest&)> value) {
    // The value is worked out when the row runs and not when the table is built, since the paths
    // need the test's own folder, which does not exist before that.
    return [value](std::vector<std::string>& args, PublishTest& test) {
        args.insert(args.end(), {"--previous", value(test)});
    };
}

std::string PeWithoutVersion() {
    // Clearing the list of versions leaves a complete executable without a version resource, so it
    // passes the test for a whole file and is refused for the version alone.
    TPeOptions options;
    options.versions.clear();
    return BuildPe(options).bytes;
}

// Each row adds its one fault to the arguments of a release that would otherwise succeed. The test
// around the table checks what they have in common: status 1, the sentence that nothing was
// written, and an unchanged tree.
const TRefusalCase kRefusals[] = {
    {"unknown program", [](auto& args, auto&) { SetOption(args, "--program", "Dulmarun"); },
     "unknown program \"Dulmarun\"; the programs are: Dulmaron (dulmaron), "},
    {"major not allowed", [](auto& args, auto&) { SetOption(args, "--major", "3"); },
     "Dulmaron has no major version 3; its major versions are 4;5;6;7;8"},
    {"major above the allowed", [](auto& args, auto&) { SetOption(args, "--major", "9"); },
     "Dulmaron has no major version 9; its major versions are 4;5;6;7;8"},
    {"build of the next major", BuildOf(MakePe(TPeFormat::Pe32Plus, {6, 0, 0, 0})),
     "its version 6.0.0.0 is of major version 6, not --major 5"},
    {"build of an older major", BuildOf(MakePe(TPeFormat::Pe32Plus, {4, 9, 1, 0})),
     "its version 4.9.1.0 is of major version 4, not --major 5"},
    {"major missing", [](auto& args, auto&) { RemoveOption(args, "--major"); },
     "Dulmaron needs --major"},
    {"major of a program without", [](auto& args, auto&) { SetOption(args, "--major", "1"); },
     "Tremby has no major versions: leave out --major", true},
    {"build without version", BuildOf(PeWithoutVersion()),
     "the executable has no version resource"},
    {"cut build", BuildOf(TruncatedPe(MakePe(TPeFormat::Pe32Plus, {5, 3, 13, 0}), 1500)),
     "not a complete Windows executable"},
    {"build no executable", BuildOf("MZ but nothing more"), "not a complete Windows executable"},
    {"build missing",
     [](auto& args, auto& test) { SetOption(args, "--build", test.dir.File("no")); },
     "no such file"},
    {"build a folder", [](auto& args, auto& test) { SetOption(args, "--build", test.dir.Path()); },
     ": a folder, not a file"},
    {"name leaves the folder", AddFile("../dulmaron.dll"), "the updater refuses this name"},
    {"name with a device", AddFile("lib/con.txt"), "the updater refuses this name"},
    {"side-file name", AddFile("~akt12345678.tmp"), "the updater refuses this name"},
    {"name listed twice", AddFile("lib\\X.dll"),
     "--file lib\\X.dll: the same file as lib/x.dll in the program folder"},
    {"the new build's name", AddFile("DULMARONA.EXE"),
     "it is the new build's own name (dulmarona.exe)"},
    {"the program itself", AddFile("Dulmaron.EXE"),
     "--file Dulmaron.EXE: it is the installed program itself (dulmaron.exe)"},
    {"the program's backup", AddFile("dulmaron.exe.BAK"),
     "--file dulmaron.exe.BAK: it is the updater's backup of the program (dulmaron.exe.bak)"},
    {"the copy kept of a listed name", AddFile("lib\\X.dll.old"),
     "--file lib\\X.dll.old: it is the copy the update keeps of the listed lib/x.dll"},
    {"the document's name", AddFile("dmr5acs.php"), "this is the update document's own name"},
    {"a listed file as a folder", AddFile("lib/x.dll/y.dll"),
     "its folder is the listed file lib/x.dll"},
    {"file missing",
     [](auto& args, auto& test) {
         args.insert(args.end(), {"--file", "a.dll=" + test.dir.File("no")});
     },
     "no such file"},
    {"file a folder",
     [](auto& args, auto& test) {
         args.insert(args.end(), {"--file", "a.dll=" + test.dir.Path()});
     },
     ": a folder, not a file"},
    {"file without a path",
     [](auto& args, auto&) {
         // There is no "=", so the value names a listed file without saying where its content
         // comes from.
         args.insert(args.end(), {"--file", "a.dll"});
     },
     "give NAME=PATH"},
    {"text windows-1250 cannot hold",
     [](auto& args, auto&) { SetOption(args, "--popis", "Úprava → nová"); },
     "--popis holds \"→\", which windows-1250 (the encoding of Tremby's update documents) cannot "
     "hold",
     true},
    {"name windows-1250 cannot hold", AddFile("ñ.txt"), "--file ñ.txt holds \"ñ\"", true},
    {"text not UTF-8", [](auto& args, auto&) { SetOption(args, "--popis", "\xC3\x28"); },
     "--popis is not valid UTF-8 text"},
    {"control character", [](auto& args, auto&) { SetOption(args, "--popis", "a\x01z"); },
     "--popis holds a control character"},
    {"English text for a program with one document",
     [](auto& args, auto&) { SetOption(args, "--popis-en", "Fix"); },
     "Dulmaron has one update document for every language: leave out --popis-en"},
    {"importance not a number", [](auto& args, auto&) { SetOption(args, "--dulezitost", "high"); },
     "--dulezitost needs a number"},
    {"description missing", [](auto& args, auto&) { RemoveOption(args, "--popis"); },
     "--popis (or --popis-file) is missing"},
    {"description twice",
     [](auto& args, auto& test) {
         // The good arguments already have --popis, so adding the file form gives the description
         // twice. The file itself is readable and is not the reason for the refusal.
         WriteWholeFile(test.dir.File("popis.txt"), "Oprava");
         args.insert(args.end(), {"--popis-file", test.dir.File("popis.txt")});
     },
     "give --popis or --popis-file, not both"},
    {"description file missing",
     [](auto& args, auto& test) {
         RemoveOption(args, "--popis");
         args.insert(args.end(), {"--popis-file", test.dir.File("none.txt")});
     },
     "none.txt: no such file"},
    {"document over the updater's limit",
     [](auto& args, auto&) { SetOption(args, "--popis", std::string(1024 * 1024, 'a')); },
     "bytes, and the updater reads at most 1048576"},
    {"validity of no days", [](auto& args, auto&) { SetOption(args, "--platnost", "0"); },
     "--platnost needs a number of days from 1 to 36500"},
    {"validity without a key",
     [](auto& args, auto&) {
         // The test adds --key to every row's arguments. It is taken out here, so the days are
         // left without a signature that could protect them.
         RemoveOption(args, "--key");
         SetOption(args, "--platnost", "30");
     },
     "--platnost needs --key: only a signed document can expire"},
    {"key file holds no key",
     [](auto& args, auto& test) {
         WriteWholeFile(test.dir.File("bad.key"), "not a key\n");
         SetOption(args, "--key", test.dir.File("bad.key"));
     },
     "holds no secret key"},
#ifndef _WIN32
    // On Windows the folder's access list decides.
    {"key others may read",
     [](auto& args, auto& test) {
         const std::string key = test.dir.File("shared.key");
         // The same bytes as the good key, so its content is accepted and the refusal comes from
         // the permissions. Read for owner and group is 0400 + 0040, the 0440 in the message.
         WriteWholeFile(key, ReadWholeFile(test.dir.File("publisher.key")));
         fs::permissions(PathFromUtf8(key), fs::perms::owner_read | fs::perms::group_read);
         SetOption(args, "--key", key);
     },
     "shared.key: its group or other users may read it (mode 0440); make it the owner's alone"},
#endif
    {"key a folder", [](auto& args, auto& test) { SetOption(args, "--key", test.dir.Path()); },
     ": a folder, not a file"},
    {"key from standard input, but none", [](auto& args, auto&) { SetOption(args, "--key", "-"); },
     "--key -: there is no standard input to read the key from"},
    {"earlier version missing", AddPrevious([](PublishTest& test) { return test.dir.File("no"); }),
     ": no such file or folder"},
    {"earlier version of an unlisted name",
     AddPrevious([](PublishTest& test) { return "dulmaron.dll=" + test.dir.File("no"); }),
     "dulmaron.dll is no listed file (an earlier build is given by its path alone)"},
    {"earlier listed file missing",
     AddPrevious([](PublishTest& test) { return "lib/X.dll=" + test.dir.File("no"); }),
     ": no such file"},
    {"earlier build no executable", AddPrevious([](PublishTest& test) {
         // A bare path is taken as an earlier build, and this is no executable. The message
         // therefore points to the NAME=PATH form, which is what someone with an older library
         // would need.
         WriteWholeFile(test.dir.File("old.dll"), "knihovna");
         return test.dir.File("old.dll");
     }),
     "not a Windows executable, so no earlier build; give an earlier version of a listed file "
     "as NAME=PATH"},
    {"earlier folder without the program's files",
     AddPrevious([](PublishTest& test) { return test.dir.File("input-0"); }),
     "the folder holds neither dulmarona.exe nor dulmaron.exe nor any listed file"},
    {"earlier build newer than the release", AddPrevious([](PublishTest& test) {
         WriteWholeFile(test.dir.File("dulmaron-5.4.1.0.exe"),
                        MakePe(TPeFormat::Pe32Plus, {5, 4, 1, 0}));
         return test.dir.File("dulmaron-5.4.1.0.exe");
     }),
     "dulmaron-5.4.1.0.exe: its version 5.4.1.0 is newer than the release's 5.3.13.0 (a release "
     "going back patches only from the version the tree offers now, 5.3.13.0)"},
    {"earlier build of another major", AddPrevious([](PublishTest& test) {
         WriteWholeFile(test.dir.File("old4.exe"), MakePe(TPeFormat::Pe32Plus, {4, 9, 0, 0}));
         return test.dir.File("old4.exe");
     }),
     "old4.exe: its version 4.9.0.0 is of major version 4, and users of Dulmaron 5 never have it"},
    {"earlier build of another program", AddPrevious([](PublishTest& test) {
         fs::create_directories(PathFromUtf8(test.dir.File("tremby")));
         WriteWholeFile(test.dir.File("tremby/tremby.exe"),
                        MakePe(TPeFormat::Pe32Plus, {5, 3, 12, 0}));
         return test.dir.File("tremby/tremby.exe");
     }),
     "tremby.exe: named as Tremby's build, not Dulmaron's"},
    {"earlier build without a version", AddPrevious([](PublishTest& test) {
         WriteWholeFile(test.dir.File("noversion.exe"), PeWithoutVersion());
         return test.dir.File("noversion.exe");
     }),
     "noversion.exe: the executable has no version resource, so no installed Dulmaron is that "
     "build"},
};

TEST_F(PublishTest, ReleaseRefusesBadInputAndWritesNothing) {
    // The file lib/x.dll is what several rows collide with: the same name in another case and with
    // a backslash, a folder of that name, and its ".old" copy.
    const TReleaseInput dulmaron{0, 5, {5, 3, 13, 0}, {{"lib/x.dll", "x"}}, "Oprava"};
    const TReleaseInput tremby{2, 0, {1, 5, 0, 0}, {}, "Úprava"};
    // Both programs are published first, so the tree has something to lose, and a refused release
    // that had already replaced a file would show in the comparison.
    ASSERT_EQ(Release(dulmaron).status, 0);
    ASSERT_EQ(Release(tremby).status, 0);
    const auto before = FilesIn(tree);
    for (const TRefusalCase& row : kRefusals) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's change does not reach the next.
        std::vector<std::string> args = ReleaseArgs(row.tremby ? tremby : dulmaron, tree);
        args.insert(args.end(), {"--key", dir.File("publisher.key")});
        row.change(args, *this);
        const TRun refused = Publish(args);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find(row.expected), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("Nothing was written."), std::string::npos) << refused.err;
        EXPECT_EQ(FilesIn(tree), before);
        // Not even a folder is made in a tree that did not exist.
        SetOption(args, "--out", dir.File("new tree"));
        // The same bad arguments with an output folder that does not exist. Release has to look at
        // its input before it makes the folder.
        EXPECT_EQ(Publish(args).status, 1);
        EXPECT_FALSE(fs::exists(PathFromUtf8(dir.File("new tree"))));
    }
}

TEST_F(PublishTest, ListedNamesReadBackAsGiven) {
    // The names hold what could break a list: the separator ";" itself, a blank and a backslash.
    // They must come back from the document exactly as they went in.
    TReleaseInput input{
        5, 0, {3, 2, 0, 0}, {{"a;b.txt", "1"}, {"c d/e f.txt", "2"}, {"g\\h.txt", "3"}}, "x"};
    ASSERT_EQ(Release(input).status, 0);
    TNovaverze info;
    ReadUpdateDocument(ReadWholeFile(Served(InfoUrl(Profile(5), 0))), "verze", info,
                       TSignedFields::Read);
    EXPECT_EQ(ListedNames(info.soubory),
              (std::vector<std::string>{"a;b.txt", "c d/e f.txt", "g\\h.txt"}));
    // A lone name of one or two characters would make a list the updater ignores.
    input.files = {{"ab", "1"}};
    // The document is written again over the first, so the list read next holds the one short
    // name.
    ASSERT_EQ(Release(input).status, 0);
    ReadUpdateDocument(ReadWholeFile(Served(InfoUrl(Profile(5), 0))), "verze", info,
                       TSignedFields::Read);
    EXPECT_EQ(ListedNames(info.soubory), (std::vector<std::string>{"ab"}));
    const TRun checked = Check("remplik");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// --- release's own files and reports -------------------------------------------------------

TEST_F(PublishTest, ReleaseRemovesSideFilesAnInterruptedReleaseLeft) {
    const TReleaseInput input{0, 5, {5, 3, 13, 0}, {{"lib/x.dll", "x"}}, "Oprava"};
    ASSERT_EQ(Release(input).status, 0);
    // The folder on disk that Dulmaron 5's base address stands for.
    const std::string folder = Served(BaseUrl(Profile(0), 5));
    WriteWholeFile(folder + "/~akt12345678.tmp", std::string(1000, 'a'));
    WriteWholeFile(folder + "/lib/~aktabcdefgh.tmp", "b");
    // Four characters after "~akt" where a side file's name has eight. The cleaning must go by the
    // full pattern, or it could delete a file somebody put there on purpose.
    WriteWholeFile(folder + "/lib/~akt1234.tmp", "not a side file's name");
    // The same release again: removing what was left behind is part of any release into that
    // folder and needs no option.
    const TRun released = Release(input);
    ASSERT_EQ(released.status, 0) << released.err;
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder + "/~akt12345678.tmp")));
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder + "/lib/~aktabcdefgh.tmp")));
    EXPECT_TRUE(fs::exists(PathFromUtf8(folder + "/lib/~akt1234.tmp")));
}

#ifndef _WIN32
// A stop asked of a release half way through a large file: its side file and the folders it
// made go, and its exit status is the shell's for that signal.
TEST_F(PublishTest, StoppedReleaseRemovesWhatItMade) {
    const std::string big = dir.File("big.bin");
    WriteWholeFile(big, "");
    // 1024 << 20 is 1 GiB, long enough to copy that the signal arrives while the side file is
    // being written.
    fs::resize_file(PathFromUtf8(big), 1024ull << 20);  // sparse: quick to make, slow to copy
    // The shell reports a program ended by a signal as 128 plus its number: 2 for SIGINT gives 130
    // and 15 for SIGTERM gives 143.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        const std::string out = dir.File("stopped tree");
        std::vector<std::string> args =
            ReleaseArgs({0, 5, {5, 3, 13, 0}, {{"a.dll", "a"}}, "Oprava"}, out);
        // Placed in a folder of its own, "nova", which release has to create. The test watches
        // that folder and afterwards wants it gone.
        args.insert(args.end(), {"--file", "nova/big.bin=" + big});
        args.insert(args.begin(), PUBLISH_TOOL);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // The pointers lead into the strings of `args`, so that list must not change until the
            // program has been started. posix_spawn also needs the null pointer at the end.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The output is thrown away, so the stopped program does not write into the test's own
        // report. The real program is started here because a signal sent to an in-process run
        // would hit the test itself.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, PUBLISH_TOOL, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const std::string folder = out + "/data/dulmaron5/nova";
        // Waits for a side file to appear, the proof that copying has begun. The folder may not
        // exist yet; with the error code the iterator is then empty and does not throw, and the
        // wait goes on.
        const bool writing = WaitUntil([&folder]() {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder), error)) {
                if (IsSideFileName(entry.path().filename().string())) {
                    return true;
                }
            }
            return false;
        });
        ::kill(pid, signal);
        int wait = 0;
        // The program is collected before `writing` is asserted, so a test that fails there does
        // not leave a child process behind.
        ASSERT_EQ(::waitpid(pid, &wait, 0), pid);
        ASSERT_TRUE(writing);
        // It must have ended by its own exit after cleaning up. Killed directly by the signal, it
        // would have left its side file and folders.
        ASSERT_TRUE(WIFEXITED(wait)) << wait;
        EXPECT_EQ(WEXITSTATUS(wait), status);
        // Not just the side file but the whole output folder has to go, as it did not exist before
        // this release made it.
        EXPECT_FALSE(fs::exists(PathFromUtf8(out))) << FilesIn(out).size();
    }
}
#endif

TEST_F(PublishTest, ReleaseReportsUploadOrderAndWhatIsNoLongerListed) {
    TReleaseInput input{0, 5, {5, 3, 13, 0}, {{"lib/a.dll", "a"}, {"b.dll", "b"}}, "Oprava"};
    ASSERT_EQ(Release(input).status, 0);
    // The second release drops lib/a.dll and changes b.dll. The dropped file stays in the tree, so
    // the report has to name it separately from the files to send.
    input.files = {{"b.dll", "b2"}};
    const TRun released = Release(input);
    ASSERT_EQ(released.status, 0) << released.err;
    EXPECT_NE(released.out.find("aktualizace-publish upload --tree " + tree +
                                " --to DESTINATION sends the tree in the order below.\n"),
              std::string::npos)
        << released.out;
    // The expected text fixes the order: listed file, build, document. Whoever uploads by hand in
    // this order has everything in place before the document offers it.
    EXPECT_NE(released.out.find("the documents last, so that no user is offered files that are "
                                "not there yet:\n"
                                "  1. data/dulmaron5/b.dll\n"
                                "  2. data/dulmaron5/dulmarona.exe\n"
                                "  3. data/dulmaron5/dmr5acs.php\n"
                                "In the tree but no longer listed"),
              std::string::npos)
        << released.out;
    EXPECT_NE(released.out.find("listed (no update fetches them; remove them from the server once "
                                "no older document lists them):\n  data/dulmaron5/lib/a.dll\n"),
              std::string::npos)
        << released.out;
}

TEST_F(PublishTest, DryRunShowsTheReleaseAndWritesNothing) {
    const TReleaseInput input{0, 5, {5, 3, 13, 0}, {{"lib/x.dll", "x"}}, "Oprava"};
    // The output folder does not exist and must not exist afterwards either.
    std::vector<std::string> args = ReleaseArgs(input, dir.File("dry tree"));
    args.insert(args.end(), {"--key", dir.File("publisher.key"), "--dry-run"});
    const TRun dry = Publish(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(fs::exists(PathFromUtf8(dir.File("dry tree"))));
    EXPECT_NE(dry.out.find("Dry run: nothing was written. Dulmaron 5 5.3.13.0 would be published"),
              std::string::npos)
        << dry.out;
    // The listed file's content is the single byte "x", so its size and hash can stand here as
    // constants.
    EXPECT_NE(dry.out.find("  data/dulmaron5/lib/x.dll  1 bytes, SHA-256 "
                           "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n"),
              std::string::npos)
        << dry.out;
    // The document as a release would write it, signature included.
    SetOption(args, "--out", tree);
    // Takes off --dry-run, which is last in the list. SetOption above replaced the folder in place
    // and appended nothing, so the last element is still that switch.
    args.pop_back();
    ASSERT_EQ(Publish(args).status, 0);
    const std::string written = ReadWholeFile(Served(InfoUrl(Profile(0), 5)));
    // The real release must write the very bytes the dry run showed, signature included, so
    // signing the same content twice has to give the same result.
    EXPECT_NE(dry.out.find("data/dulmaron5/dmr5acs.php (UTF-8):\n" + written), std::string::npos)
        << dry.out << written;
}

TEST_F(PublishTest, KeyAndDescriptionComeFromFilesAndStandardInput) {
    const TReleaseInput input{2, 0, {1, 5, 0, 0}, {}, "unused"};
    const std::string key = ReadWholeFile(dir.File("publisher.key"));
    const auto popisOfTremby = [&]() {
        TNovaverze info;
        ReadUpdateDocument(ReadWholeFile(Served(InfoUrl(Profile(2), 0))), "verzetremby", info,
                           TSignedFields::Read);
        return info.popis;
    };
    // A long description from a file an editor wrote: its byte order mark and final line end go.
    const std::string popis = "Úprava číselníků\nDruhý řádek " + std::string(128 * 1024, 'x');
    // Starts with the three bytes of a UTF-8 byte order mark and ends with a Windows line end.
    // Both are the editor's and not part of the description, while the line break inside it has to
    // stay.
    WriteWholeFile(dir.File("popis.txt"), "\xEF\xBB\xBF" + popis + "\r\n");
    std::vector<std::string> args = ReleaseArgs(input, tree);
    RemoveOption(args, "--popis");
    args.insert(args.end(), {"--popis-file", dir.File("popis.txt"), "--key", "-"});

    std::istringstream in(key);
    std::ostringstream out;
    std::ostringstream err;
    TPublishIo io{out, err};
    // The stream stands for standard input, which "--key -" reads. Without it the same option is
    // refused, as one of the refusal rows shows.
    io.in = &in;
    ASSERT_EQ(RunPublish(TestLibrary(), args, io), 0) << err.str();
    EXPECT_NE(out.str().find("signed with the key " + publicKey + " from standard input"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(popisOfTremby(), popis);

    // Without --key, the file the setting names signs; a bad one refuses the release.
    RemoveOption(args, "--key");
    // Has no input stream, so the key can come from nowhere but the setting.
    TPublishIo fromSetting{out, err};
    fromSetting.keyFileSetting = dir.File("publisher.key");
    ASSERT_EQ(RunPublish(TestLibrary(), args, fromSetting), 0) << err.str();
    EXPECT_NE(out.str().find("from AKTUALIZACE_PUBLISH_KEY_FILE (" + dir.File("publisher.key")),
              std::string::npos)
        << out.str();
    // A key from the setting signs as one from --key does, so the documents may expire too.
    SetOption(args, "--platnost", "30");
    // Empties the gathered output, so the search below cannot find text from the runs before.
    // `err` is emptied in the same way further down.
    out.str("");
    ASSERT_EQ(RunPublish(TestLibrary(), args, fromSetting), 0) << err.str();
    TNovaverze expiring;
    ReadUpdateDocument(ReadWholeFile(Served(InfoUrl(Profile(2), 0))), "verzetremby", expiring,
                       TSignedFields::Read);
    EXPECT_TRUE(ReadUtcTime(expiring.platnost)) << expiring.platnost;
    EXPECT_NE(out.str().find("valid until " + expiring.platnost), std::string::npos) << out.str();
    RemoveOption(args, "--platnost");
    // A setting that names a file which does not exist must stop the release. Going on without a
    // key would quietly publish an unsigned tree.
    fromSetting.keyFileSetting = dir.File("missing.key");
    err.str("");
    EXPECT_EQ(RunPublish(TestLibrary(), args, fromSetting), 1);
    EXPECT_NE(err.str().find("AKTUALIZACE_PUBLISH_KEY_FILE: the key file "), std::string::npos)
        << err.str();
    // Set but empty is no unsigned release.
    fromSetting.keyFileSetting = "";
    err.str("");
    EXPECT_EQ(RunPublish(TestLibrary(), args, fromSetting), 1);
    EXPECT_NE(err.str().find("AKTUALIZACE_PUBLISH_KEY_FILE is set but empty"), std::string::npos)
        << err.str();

    // A key the tool's own build does not trust signs, with a warning; its own key, without.
    args.insert(args.end(), {"--key", dir.File("publisher.key")});
    ASSERT_EQ(Publish({"keygen", dir.File("build.key")}).status, 0);
    // A second key pair that has nothing to do with the one signing. Given to the library, it
    // makes this build one that does not trust the release it is writing.
    const std::string buildKey = PublicKeyFrom(Publish({"keygen", dir.File("other build.key")}));
    // The same arguments are released twice, with and without the signing key among the build's
    // own. The warning must appear in the first case and not in the second, and both releases
    // succeed.
    for (const auto& [keys, warned] : {std::pair{buildKey, true}, std::pair{publicKey, false}}) {
        const TLibraryWithKeys library(ParseSigningKeys(keys));
        const TRun released = Publish(args);
        ASSERT_EQ(released.status, 0) << released.err;
        EXPECT_EQ(released.out.find("warning: this build's signing keys (UPDATE_SIGNING_KEYS) do "
                                    "not include the key " +
                                    publicKey +
                                    ": an updater built with the same keys refuses "
                                    "this release\n") != std::string::npos,
                  warned)
            << released.out;
    }
}

TEST_F(PublishTest, LargeFilesShowAMovingLineOnATerminalOnly) {
    const TReleaseInput input{
        0, 5, {5, 3, 13, 0}, {{"velky.bin", std::string(6 << 20, 'v')}}, "Oprava"};
    // 6 << 20 bytes, 6 MiB, which is large enough for a progress line; the small build in the same
    // release must not get one.
    const std::vector<std::string> args = ReleaseArgs(input, tree);
    std::ostringstream out;
    std::ostringstream terminal;
    // Errors and progress share one stream, as they do on a terminal, so leftovers of the moving
    // line would show up in front of other text.
    TPublishIo io{out, terminal};
    io.progress = &terminal;
    ASSERT_EQ(RunPublish(TestLibrary(), args, io), 0) << terminal.str();
    EXPECT_NE(terminal.str().find("\r  velky.bin  6 of 6 MiB (100 %)"), std::string::npos)
        << terminal.str();
    // The line is cleared: what follows starts at the line's beginning.
    EXPECT_EQ(terminal.str().back(), '\r');
    EXPECT_EQ(terminal.str().find("dulmarona.exe"), std::string::npos) << "a small file has a line";

    // Publish sets no progress stream, like a run whose output goes to a pipe or a file. No
    // carriage return may appear there.
    const TRun piped = Publish(args);
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;

    // Making patches of as much shows one line for all of them.
    terminal.str("");
    std::vector<std::string> patched = args;
    patched.insert(patched.end(), {"--previous", tree});
    for (const std::string& arg : args) {
        // The source path is found through the arguments, since ReleaseArgs chose it. "velky.bin="
        // has 10 characters, and what follows is the path.
        if (arg.rfind("velky.bin=", 0) == 0) {
            // New content of the same size, so that a patch is made from the file in the tree. The
            // same content would be skipped as unchanged.
            WriteWholeFile(arg.substr(10), std::string(6 << 20, 'w'));
        }
    }
    ASSERT_EQ(RunPublish(TestLibrary(), patched, io), 0) << terminal.str();
    // Both files read, then the new one compressed: 6 + 6 + 6 MiB.
    EXPECT_NE(terminal.str().find("\r  patches  18 of 18 MiB (100 %)"), std::string::npos)
        << terminal.str();

    // Emptied so that the last expectation is about check's own progress: it shows a line for
    // large files it downloads, like release does for those it copies.
    terminal.str("");
    TPublishIo checking{out, terminal};
    checking.progress = &terminal;
    ASSERT_EQ(RunPublish(TestLibrary(),
                         {"check", "--server", TEST_BUILD_SERVER_HOST, "--ca", server->CaFile(),
                          "--program", "dulmaron", "--major", "5"},
                         checking),
              0);
    EXPECT_NE(terminal.str().find("\r  velky.bin  6 of 6 MiB (100 %)"), std::string::npos)
        << terminal.str();
}

// Faults in the command line itself end with status 2, apart from the 1 of a release or check that
// was understood but failed. Help and version end with 0.
struct TCommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string expected;  // in what the tool printed, either stream
};

TEST_F(PublishTest, CommandLineFaultsNameTheirCause) {
    const std::string host = TEST_BUILD_SERVER_HOST;
    // A folder laid out with "data" in it, so the upload row gets past --tree and is stopped by
    // its bad --to.
    fs::create_directories(PathFromUtf8(dir.File("site/data")));
    const std::vector<TCommandLineCase> rows = {
        {{"release", "--help"}, 0, "Usage:\n"},
        {{"check", "--program", "remplik", "--help"}, 0, "Usage:\n"},
        {{"--version"}, 0, "aktualizace-publish 1.0.0\n"},
        {{"check", "--version"}, 0, "aktualizace-publish 1.0.0\n"},
        {{"release", "--bogus", "x"}, 2, "release: unknown option --bogus ("},
        {{"check", "--bogus"}, 2, "check: unknown option --bogus ("},
        {{"release", "--program"}, 2, "release: --program needs a value"},
        {{"release", "--dry-run=yes"}, 2, "release: --dry-run takes no value"},
        {{"release", "--out", "--dry-run"},
         2,
         "release: --out needs a value, and --dry-run is an option (a value that starts with -- "
         "is given as --out=--dry-run)"},
        {{"release", "--popis", "--dry-run", "--out", dir.Path()}, 2, "--popis needs a value"},
        {{"upload", "--tree", "--to", "x"}, 2, "upload: --tree needs a value, and --to is"},
        {{"upload", "--tree", dir.File("site"), "--to=-x"},
         2,
         "--to -x: starts with -, which the tool would"},
        {{"check", "--server", host, "--ca", dir.File("none.pem")}, 2, "none.pem: no such file"},
        {{"check", "--server", host, "--ca", dir.Path()}, 2, ": a folder, not a file"},
        {{"check", "--server", host, "--tree", dir.File("none")},
         2,
         "no tree as release writes it"},
        {{"check", "--server", host, "--keys", "secret"}, 2, "--keys: give base64 public keys"},
        {{"check", "--server", host, "--previous", dir.Path()},
         2,
         "--previous needs --program: its files are the named program's"},
    };
    for (const TCommandLineCase& row : rows) {
        // The last argument serves as the row's name, since the rows have none of their own.
        SCOPED_TRACE(row.args.back());
        const TRun run = Publish(row.args);
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        // Help goes to one stream and faults to the other, and the table does not say which, so
        // both are searched together.
        EXPECT_NE((run.out + run.err).find(row.expected), std::string::npos) << run.out << run.err;
    }
}

// --- keygen ---------------------------------------------------------------------------------

TEST_F(PublishTest, KeygenWritesAnOwnerOnlyKeyOnceAndPrintsItsPublicHalf) {
    const std::string path = dir.File("new.key");
    const TRun made = Publish({"keygen", path});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string text = ReadWholeFile(path);
    // 64 bytes in base64 are 22 groups of four characters, 88 in all, and the line end makes 89.
    ASSERT_EQ(text.size(), 89u);
    EXPECT_EQ(text.back(), '\n');
    const std::optional<std::string> secret = DecodeBase64(text.substr(0, 88));
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), kSecretKeyBytes);
    const std::optional<TPublicKey> printed = ReadPublicKey(PublicKeyFrom(made));
    ASSERT_TRUE(printed);
    // The second half of the secret key, from byte 32 on, is the public key. Comparing it with the
    // printed one shows that both came from the same pair.
    EXPECT_EQ(std::string(printed->begin(), printed->end()), secret->substr(32));
    // The printed line can be given to a build as its signing keys just as it is.
    EXPECT_TRUE(ParseSigningKeys(PublicKeyFrom(made)).Ok());
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read and write. Release refuses a key its group or others may read, so
    // keygen has to write it this way from the start.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

    // A second keygen to the same path would destroy a key that published updaters depend on. It
    // must fail, print no public key that someone might take for the file's, and leave the file as
    // it was.
    const TRun again = Publish({"keygen", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("an existing file is never replaced"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(ReadWholeFile(path), text);
}

// --- the real binary ------------------------------------------------------------------------

#ifdef _WIN32
// cmd.exe takes the whole line in one more pair of quotes; no argument here holds a quote.
std::wstring Quoted(const std::string& text) {
    // Goes through PathFromUtf8 because the command line for _wpopen is wide text, which keeps
    // Czech letters in paths and names.
    return L"\"" + PathFromUtf8(text).wstring() + L"\"";
}

// Runs the installed-to-be program with `args`; its standard output and exit status.
TRun RunTool(const std::vector<std::string>& args) {
    // Opens the extra pair of quotes around the whole line; it is closed after the redirection,
    // where the pipe is opened.
    std::wstring command = L"\"" + Quoted(PUBLISH_TOOL);
    for (const std::string& arg : args) {
        command += L" " + Quoted(arg);
    }
    TRun run;
    // "rb" passes the bytes on as the program wrote them, so lines may end with a carriage return
    // and a line feed, and callers cut the key at whichever comes first.
    FILE* pipe = ::_wpopen((command + L" 2>&1\"").c_str(), L"rb");
    if (pipe == nullptr) {
        // The status stays at -1, which no test takes for success.
        return run;
    }
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, read);
    }
    run.status = ::_pclose(pipe);
    return run;
}
#else
// Inside single quotes the shell takes every character as it is, except the quote itself. That one
// is written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the installed-to-be program with `args`; its standard output and exit status.
TRun RunTool(const std::vector<std::string>& args) {
    std::string command = Quoted(PUBLISH_TOOL);
    for (const std::string& arg : args) {
        command += " " + Quoted(arg);
    }
    TRun run;
    // Standard error is joined to standard output, so the faults the program prints are found in
    // `out`.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    // Reads in pieces until fread returns 0. The bytes read are appended by count, so a zero byte
    // in the output would not cut it short.
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    // The value of pclose is a wait status and not an exit code, so it is taken apart. A program
    // ended by a signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
#endif

// The transfer tools get their arguments as given, blanks, quotes and backslashes included,
// with no shell between; a tool that is not there is a failure to start, not an exit status.
TEST_F(PublishTest, ToolsGetTheirArgumentsExactly) {
    // Holds quotes, backslashes before quotes and at the end of words, a letter outside ASCII, a
    // semicolon and a variable. A shell between would split or expand it, and wrong quoting for
    // Windows would lose backslashes.
    const std::string odd = "a \"b\" c\\ \\\"d\\\\ ř;$HOME";
    // The leading "::" picks the tool runner of the code under test. Without it the name would
    // mean the helper just above, which goes through a shell.
    const TResultOf<TToolRun> run = ::RunTool({PUBLISH_TOOL, odd}, dir.File("tool output.txt"));
    ASSERT_TRUE(run.Ok()) << run.Failure();
    // The program takes the odd text for its command and refuses it. The message repeats it, and
    // so shows exactly what arrived.
    EXPECT_EQ(run->status, 2);
    EXPECT_NE(run->output.find("unknown command \"" + odd + "\""), std::string::npos)
        << run->output;
    // A program that does not exist has to come back as a failure, so that callers do not mistake
    // it for a tool that ran and returned some status.
    EXPECT_TRUE(::RunTool({"aktualizace-no-such-tool"}, dir.File("tool output.txt")).Failed());
}

// Keygen, release and check of the program itself: on Windows, the build makers release with.
TEST_F(PublishTest, TheProgramItselfReleasesAndChecks) {
    // Unlike the tests above, which call RunPublish inside this process, this one goes through the
    // program's own start, its arguments as the system hands them over and its exit status.
    const TRun help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("aktualizace-publish release --program NAME"), std::string::npos);
    EXPECT_EQ(RunTool({"publish"}).status, 2);

    // The path has blanks and Czech letters, so the way arguments and file names are decoded is
    // tested too.
    const TRun made = RunTool({"keygen", dir.File("klíč vydavatele.key")});
    ASSERT_EQ(made.status, 0) << made.out;
    // Cut at a carriage return as well as a line feed, since the output comes raw from the program
    // and may have Windows line ends.
    const std::string key = made.out.substr(0, made.out.find_first_of("\r\n"));
    std::vector<std::string> args =
        ReleaseArgs({0,
                     5,
                     {5, 3, 13, 0},
                     {{"dulmaron.dll", "knihovna"}, {"nápověda/čtení.txt", "č"}},
                     "Oprava"},
                    tree);
    args.insert(args.end(), {"--key", dir.File("klíč vydavatele.key")});
    const TRun released = RunTool(args);
    ASSERT_EQ(released.status, 0) << released.out;
    EXPECT_EQ(released.out.find("no longer listed"), std::string::npos) << released.out;
    const std::vector<std::string> check = {"check", "--server",       TEST_BUILD_SERVER_HOST,
                                            "--ca",  server->CaFile(), "--keys",
                                            key,     "--program",      "Dulmaron"};
    // "Dulmaron" is written with a capital here and in small letters elsewhere; both name the same
    // program.
    const TRun good = RunTool(check);
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("Dulmaron 5: right"), std::string::npos) << good.out;

    // The listed file goes missing after a check that was right, so the fault and its message can
    // only come from the removal.
    fs::remove(PathFromUtf8(Served(FileUrl(Profile(0), 5, "dulmaron.dll"))));
    const TRun faulty = RunTool(check);
    EXPECT_EQ(faulty.status, 1) << faulty.out;
    EXPECT_NE(faulty.out.find("users see: Nepodařilo se stáhnout soubor: dulmaron.dll"),
              std::string::npos)
        << faulty.out;
}

// --- the manual page -------------------------------------------------------------------------

// Every option the help names is described in the manual page, under its roff spelling.
// --- upload --------------------------------------------------------------------------------

#ifndef _WIN32
// The transfer tool's path on the machine's own PATH, before the fixture changed it.
std::string RealTool(const std::string& name) {
    for (const std::string folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (::access((folder + "/" + name).c_str(), X_OK) == 0) {
            return folder + "/" + name;
        }
    }
    return {};
}

// A WebDAV server rclone itself serves on 127.0.0.1, over a folder.
class TWebDavServer {
  public:
    explicit TWebDavServer(const std::string& folder, const std::string& log) {
        // Port 0 lets the system choose a free one, so test runs side by side do not collide. The
        // chosen port is then read from the server's log.
        std::vector<std::string> args = {RealTool("rclone"), "serve",       "webdav",
                                         "--addr",           "127.0.0.1:0", folder};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The log goes to a file because that is where the server announces its address; the tests
        // also print it when the server does not come up.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
        if (posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), environ) != 0) {
            // A failed start leaves 0, and the destructor then has nothing to stop.
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        // It names the port it took once it listens.
        WaitUntil([&] {
            const std::string text = ReadWholeFile(log);
            const std::size_t at = text.find("started on http://");
            if (at == std::string::npos) {
                return false;
            }
            address = text.substr(at + 11, text.find('/', at + 18) - at - 11);
            return true;
        });
    }
    // Asks the server to stop and waits for it, so neither the process nor its hold on the served
    // folder outlives the object.
    ~TWebDavServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns the process. A copy would stop it a second time, when the number might
    // already belong to another one.
    TWebDavServer(const TWebDavServer&) = delete;
    TWebDavServer& operator=(const TWebDavServer&) = delete;

    // Stays empty when the server has not announced itself in time. The test looks at this before
    // it uses the address.
    std::string address;  // "http://127.0.0.1:PORT"

  private:
    // 0 means that no server is running.
    pid_t pid_ = 0;
};

// One way to send a tree: the transfer tool and the kind of destination.
struct TUploadCase {
    const char* name;
    const char* tool;
    bool webDav;  // to a WebDAV server over the test server's folder, else to that folder
};

const TUploadCase kUploads[] = {
    {"rclone to a folder", "rclone", false},
    {"rsync to a folder", "rsync", false},
    {"rclone to a WebDAV server", "rclone", true},
};

// Here the maker's tree and the served tree are two folders, and upload is what brings one to the
// other. The real tools do the work, behind scripts that record the order of the calls.
class UploadTest : public PublishTest {
  public:
    // The base comes first, as it makes the key and the server. A machine without the tools fails
    // the test and does not skip it, so the upload cannot go untested unnoticed.
    void SetUp() override {
        PublishTest::SetUp();
        ASSERT_FALSE(RealTool("rclone").empty()) << "rclone is not installed";
        ASSERT_FALSE(RealTool("rsync").empty()) << "rsync is not installed";
        // Stand-ins that write down each call, and the list of files it was given, before
        // they hand over to the real tool.
        fs::create_directories(PathFromUtf8(tools));
        for (const char* tool : {"rclone", "rsync"}) {
            const std::string standIn = tools + "/" + tool;
            // The script writes its name and arguments to the record, then the content of the list
            // of files it was given, because the names themselves are not on the command line. It
            // knows both forms: a separate argument after --files-from-raw and the joined
            // --files-from=. With exec the real tool takes the script's place, so upload sees the
            // tool's own output and exit status.
            WriteWholeFile(standIn,
                           "#!/bin/sh\n"
                           "echo \"$(basename \"$0\") $*\" >> " +
                               Quoted(record) +
                               "\n"
                               "previous=\n"
                               "for arg in \"$@\"; do\n"
                               "  case \"$previous/$arg\" in\n"
                               "    --files-from-raw/*) cat \"$arg\" >> " +
                               Quoted(record) +
                               " ;;\n"
                               "    */--files-from=*) cat \"${arg#--files-from=}\" >> " +
                               Quoted(record) +
                               " ;;\n"
                               "  esac\n"
                               "  previous=$arg\n"
                               "done\n"
                               "exec " +
                               RealTool(tool) + " \"$@\"\n");
            fs::permissions(PathFromUtf8(standIn), fs::perms::owner_all);
        }
        // The scripts' folder is put in front of the present PATH, so they are found before the
        // real tools, which stay reachable through the full path written in each script.
        toolPath.emplace("PATH", tools + ":" + std::string(std::getenv("PATH")));
        ASSERT_EQ(Release(dulmaron, maker).status, 0);
    }

    // Releases `input` into the maker's tree, signed with the test's key.
    TRun Release(const TReleaseInput& input, const std::string& out) {
        // Hides the base's Release, whose second parameter is a key file. Here it is the tree to
        // write, and the key is the test's own in every call.
        std::vector<std::string> args = ReleaseArgs(input, out);
        args.insert(args.end(), {"--key", dir.File("publisher.key")});
        return Publish(args);
    }

    // With the server options, upload checks the site when it has finished, and its status covers
    // that too. Without them it only sends, as wanted for a destination the test server does not
    // serve.
    TRun Upload(const std::string& tool, const std::string& to, bool check = true) {
        std::vector<std::string> args = {"upload", "--tree", maker, "--to", to, "--tool", tool};
        if (check) {
            args.insert(args.end(), {"--server", TEST_BUILD_SERVER_HOST, "--ca", server->CaFile(),
                                     "--keys", publicKey});
        }
        return Publish(args);
    }

    std::string maker = dir.File("maker tree");
    std::string tools = dir.File("tools");
    // Calls are appended here across uploads, so a test that asks about one upload removes the
    // file first.
    std::string record = dir.File("tool calls.txt");
    // Optional because it can be set only in SetUp, once the scripts exist and the base has made
    // its own change to PATH.
    std::optional<TScopedEnv> toolPath;
    TReleaseInput dulmaron{
        0, 5, {5, 3, 13, 0}, {{"dulmaron.dll", "knihovna"}, {"nápověda/čtení.txt", "č"}}, "Oprava"};
};

TEST_F(UploadTest, FilesAndPatchesGoFirstThenEachDocumentWholeAndTheServerChecksRight) {
    // An earlier release for a patch, and a side file a killed release left.
    const std::string earlier = dir.File("earlier.exe");
    // An older version with random bytes after the executable, so it is a different file from the
    // release and a patch of the build is made from it.
    WriteWholeFile(earlier, MakePe(TPeFormat::Pe32Plus, {5, 3, 12, 0}) + Noise(4096, 1));
    std::vector<std::string> args = ReleaseArgs(dulmaron, maker);
    args.insert(args.end(), {"--key", dir.File("publisher.key"), "--previous", earlier});
    ASSERT_EQ(Publish(args).status, 0);
    const std::string folder = maker + "/data/dulmaron5";
    // The start of a file that a killed release left. It must be named in the report as not sent
    // and must not turn up on the server.
    WriteWholeFile(folder + "/~akt12345678.tmp", "half a build");
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(PathFromUtf8(folder))) {
        const std::string name = entry.path().filename().string();
        // Gathers what has to be on the server before the document: the build, its patch and the
        // listed files, without the document itself and without the side file.
        if (entry.is_regular_file() && name != "dmr5acs.php" && !IsSideFileName(name)) {
            files.push_back(name);
        }
    }
    ASSERT_GE(files.size(), 4u);  // the build, its patch and the two listed files
    for (const TUploadCase& row : kUploads) {
        SCOPED_TRACE(row.name);
        // The server starts empty for each tool, so files sent by the one before cannot pass for
        // this one's work.
        fs::remove_all(PathFromUtf8(tree));
        fs::create_directories(PathFromUtf8(tree));
        fs::remove(PathFromUtf8(record));
        // Made inside the loop, so the server runs for this row alone and stops when the row ends.
        std::optional<TWebDavServer> webDav;
        std::string to = tree;
        if (row.webDav) {
            webDav.emplace(tree, dir.File("webdav.log"));
            ASSERT_FALSE(webDav->address.empty()) << ReadWholeFile(dir.File("webdav.log"));
            // A remote described on the spot, in rclone's form that starts with a colon and needs
            // no configuration file. The address is in quotes because it contains colons of its
            // own, which would otherwise end the description.
            to = ":webdav,url='" + webDav->address + "':";
        }
        const TRun uploaded = Upload(row.tool, to);
        EXPECT_EQ(uploaded.status, 0) << uploaded.out << uploaded.err;
        EXPECT_NE(uploaded.out.find("Dulmaron 5: right"), std::string::npos) << uploaded.out;
        EXPECT_NE(uploaded.out.find("note: not sent: data/dulmaron5/~akt12345678.tmp"),
                  std::string::npos)
            << uploaded.out;
        EXPECT_FALSE(fs::exists(PathFromUtf8(tree + "/data/dulmaron5/~akt12345678.tmp")));
        // Every file went in a call before the first one that names the document.
        const std::string calls = ReadWholeFile(record);
        // The first place in the record where the document is named. A position in this text
        // stands for a moment in time, since the scripts append as they are called.
        const std::size_t document = calls.find("dmr5acs.php");
        ASSERT_NE(document, std::string::npos) << calls;
        for (const std::string& name : files) {
            const std::size_t sent = calls.find(name);
            // A name that was never sent gives npos, which is larger than any position, so the
            // comparison fails for that case too.
            EXPECT_LT(sent, document) << name << "\n" << calls;
        }
        EXPECT_EQ(calls.find("dmr5acs.php", calls.rfind('\n', document)), document) << calls;
        // Neither the maker's side file nor a temporary one of the transfer may be left among the
        // served files.
        for (const auto& entry : fs::recursive_directory_iterator(PathFromUtf8(tree))) {
            EXPECT_FALSE(IsSideFileName(entry.path().filename().string())) << entry.path();
        }
    }
}

TEST_F(UploadTest, AFileThatCannotBeSentLeavesTheServersDocumentAsItWas) {
    for (const char* tool : {"rclone", "rsync"}) {
        SCOPED_TRACE(tool);
        fs::remove_all(PathFromUtf8(tree));
        // A good upload first, so that the server has a document whose users must not be disturbed
        // by the failure that follows.
        ASSERT_EQ(Upload(tool, tree).status, 0);
        const std::string document = Served(InfoUrl(Profile(0), 5));
        const std::string before = ReadWholeFile(document);
        // A new version changes the build and the document, so a document sent in spite of the
        // failure would differ from the one remembered above.
        dulmaron.version = {5, 3, 14, 0};
        ASSERT_EQ(Release(dulmaron, maker).status, 0);
        // A folder on the server where the new library goes: the tool cannot replace it.
        const std::string library = Served(FileUrl(Profile(0), 5, "dulmaron.dll"));
        fs::remove(PathFromUtf8(library));
        // The folder gets a file inside, as an empty one might simply be removed by the tool to
        // make room for the new library.
        fs::create_directories(PathFromUtf8(library));
        WriteWholeFile(library + "/x", "x");
        const TRun failed = Upload(tool, tree);
        EXPECT_EQ(failed.status, 1) << failed.out;
        EXPECT_NE(failed.err.find(std::string(tool) + " ended with exit status "),
                  std::string::npos)
            << failed.err;
        EXPECT_NE(failed.err.find("No document was sent"), std::string::npos) << failed.err;
        // The point of the order: when a file cannot be sent, users go on being offered the old,
        // complete release and not one with files that are not there.
        EXPECT_EQ(ReadWholeFile(document), before);
        fs::remove_all(PathFromUtf8(library));
        // `dulmaron` belongs to the fixture, so its version and the maker's tree are put back for
        // the next tool in the loop.
        dulmaron.version = {5, 3, 13, 0};
        ASSERT_EQ(Release(dulmaron, maker).status, 0);
    }
    // Starts an empty record, so the search below is about this one call. The remote is not
    // configured, so sending the files fails, and no "copyto" call for a document may follow.
    fs::remove(PathFromUtf8(record));
    const TRun missing = Upload("rclone", "no-such-remote:site", false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(ReadWholeFile(record).find("copyto"), std::string::npos) << ReadWholeFile(record);
}
#endif

TEST(PublishManual, DescribesEveryOptionTheHelpNames) {
    const std::string manual = ReadWholeFile(PUBLISH_MANUAL);
    const std::string help = PublishHelpText();
    std::set<std::string> options;
    // Goes from one "--" to the next. An option's name is the run of letters and hyphens after it,
    // so a blank, a bracket or an equals sign ends it; the set joins options the help names more
    // than once.
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::size_t end = at + 2;
        while (end < help.size() && (IsAsciiAlpha(help[end]) || help[end] == '-')) {
            ++end;
        }
        options.insert(help.substr(at, end - at));
    }
    // Guards the test itself: had the scan found nothing, the loop below would pass without
    // comparing a single option.
    ASSERT_EQ(options.count("--dry-run"), 1u);
    for (const std::string& option : options) {
        std::string roff;
        for (const char c : option) {
            // In roff a hyphen that is to be printed and copied as a minus sign is written with a
            // backslash before it, so --dry-run stands in the page as \-\-dry\-run.
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        EXPECT_NE(manual.find(roff), std::string::npos) << option;
    }
}

// --- the core's text rules the tool writes with ----------------------------------------------

TEST(PublishTextRules, JoinedListsSplitBackIntoTheirItems) {
    // From no items at all to items with the separator, blanks, quotes and a tab inside, which are
    // the cases where joining has to quote and splitting has to take the quotes off again.
    const std::vector<std::vector<std::string>> lists = {
        {}, {"a"}, {"a", "b"}, {"a b", "c;d"}, {"\"q\"", "x\"y"}, {"tab\there", "ř.txt"}};
    for (const auto& items : lists) {
        EXPECT_EQ(SplitDelimitedList(JoinDelimitedList(items, ';'), ';'), items)
            << JoinDelimitedList(items, ';');
    }
    EXPECT_EQ(JoinDelimitedList({"a.dll", "b.dll"}, ';'), "a.dll;b.dll");
    // A lone short name is quoted even though nothing in it requires it, because the updater
    // ignores a list of one or two characters. The quotes make it three.
    EXPECT_EQ(ListedNamesText({"x"}), "\"x\"");
    EXPECT_EQ(ListedNames(ListedNamesText({"x"})), (std::vector<std::string>{"x"}));
    // No names give an empty text and not a pair of quotes, which would read as one empty name.
    EXPECT_EQ(ListedNamesText({}), "");
}

TEST(PublishTextRules, Windows1250EncoderIsTheDecodersReverse) {
    std::string every;
    // Every byte value except 0, with an int as counter because an unsigned char could not reach
    // 256 and would loop for ever.
    for (int byte = 1; byte < 256; ++byte) {
        every.push_back(static_cast<char>(byte));
    }
    // The undefined bytes stop the decoder; decode the defined ones one at a time.
    std::string defined;
    std::string decoded;
    // Each byte is decoded by itself, since one undefined byte in a longer text would stop the
    // decoder there. `in` and `room` go by pointer and are changed by the call, so they are set
    // again for each byte; afterwards `room` holds the length written.
    for (const char c : every) {
        unsigned char out[4];
        int in = 1;
        int room = 4;
        if (DecodeWindows1250(out, &room, reinterpret_cast<const unsigned char*>(&c), &in) > 0) {
            defined.push_back(c);
            decoded.append(reinterpret_cast<char*>(out), static_cast<std::size_t>(room));
        }
    }
    // Of the 255 values tried, windows-1250 leaves five without a character. The exact count makes
    // sure that the decoder did not refuse more than those.
    EXPECT_EQ(defined.size(), 250u);
    const TResultOf<std::string> encoded = EncodeWindows1250(decoded);
    ASSERT_TRUE(encoded.Ok()) << encoded.Failure();
    // Encoding the whole decoded text gives back the same bytes in the same order, so the two
    // tables agree for every defined byte except the zero that was left out.
    EXPECT_EQ(*encoded, defined);
    const TResultOf<std::string> arrow = EncodeWindows1250("abc→");
    // The failure carries the character itself as its reason, which lets release quote it in its
    // message about text that windows-1250 cannot hold.
    EXPECT_EQ(arrow.Failure().Step(), kNoWindows1250Byte);
    EXPECT_EQ(arrow.Failure().Reason(), "→");
    for (const char* broken : {"\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {  // cut, overlong, surrogate
        const TResultOf<std::string> refused = EncodeWindows1250(broken);
        // Text that is not UTF-8 is told apart from a character without a windows-1250 byte: the
        // failing step is the reading and not the encoding.
        EXPECT_EQ(refused.Failure().Step(), "read UTF-8") << broken;
    }
}

}  // namespace
