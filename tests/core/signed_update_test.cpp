// Updates of a build that trusts signing keys, through the real procedure against the local
// server: nothing the publisher did not sign is renamed into place or started. And builds
// without keys, which hold the files to the sizes and hashes the document lists, if it does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessIo.h"
#include "ProgramFolder.h"
#include "RecordingOpener.h"
#include "RecordingView.h"
#include "SignedDocument.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "files/folder.h"
#include "files/paths.h"
#include "system/event_log.h"
#include "transfer/http_request.h"
#include "trust/signed_update.h"
#include "update/procedures.h"

namespace fs = std::filesystem;

namespace {

// Runs the whole procedure, RunUpdate, against the local server and compares its outcome, the
// lines shown in the view, the paths requested, the files in the program folder and whether a
// program was started. Document builds and signs the description of the served update, and a test
// then alters that description, the served bytes or the finished build. TLibraryWithKeys must be
// in scope while RunUpdate runs, since it puts the keys a test trusts in force. A refused document
// leaves the folder at kBefore, a refused download at kBackedUp, and a finished update at
// kComplete.
const char kDone[] =
    "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.";
const char kNotSigned[] =
    "Error: Nepodařilo se kontaktovat aktualizační server: Dokument aktualizace není podepsán "
    "vydavatelem";
// The date in this text is the platnost that the "past its platnost" row signs, so the two must
// change together.
const char kExpired[] =
    "Error: Nepodařilo se kontaktovat aktualizační server: Dokument aktualizace už neplatí: "
    "platil do 2020-01-01T00:00:00Z";

struct TLogLines final : TLogSink {
    std::string lines;
    void Write(TLogLevel, const std::string& line) override { lines += line + "\n"; }
};

class SignedUpdateTest : public TProgramFolderTest {
  protected:
    void SetUp() override {
        TProgramFolderTest::SetUp();
        publisher = MakeSigningKeyPair();
        // A valid key pair the build does not trust, except in EitherOfTwoKeysIsAccepted, so a
        // refusal of its signature is about who signed and not about a malformed key.
        foreign = MakeSigningKeyPair();
        folder = program->Make(dir.File("program"));
        GetProfile(0, state.FProfil);
        state.FDir = folder;
        state.FVerzeOK = true;
        state.FMajorVerze = program->Major();
    }

    // The document for the served build, x.dll and y.dll, signed as `change` leaves it.
    std::string Document(const std::function<void(TDocumentFields&)>& change = {},
                         const TSecretKey* key = nullptr) const {
        TDocumentFields fields;
        fields.verze = "5.3.13.0";
        fields.popis = "Oprava chyb";
        fields.soubory = "x.dll;y.dll";
        fields.dulezitost = "2";
        // One entry for the new build and one for each name in soubory. The labels must match what
        // the server serves, or even an untouched update would be refused.
        fields.otisky = HashListFor(
            state.FProfil, program->Content("new build"),
            {{"x.dll", program->Content("new x")}, {"y.dll", program->Content("new y")}});
        // Signs last, once every field is set, for the same profile and major version that
        // RunUpdate gets in state.
        SignFields(fields, key != nullptr ? *key : publisher.secretKey, state.FProfil,
                   state.FMajorVerze);
        // The change comes after signing, so an edited field no longer matches podpis. A change
        // that wants a valid signature over its edit has to call SignFields itself.
        if (change) {
            change(fields);
        }
        return DocumentXml(state.FProfil, fields);
    }

    // The document as signed, or with its signature left out, as a build without keys reads it.
    std::string DocumentFor(bool keyed) const {
        return keyed ? Document() : Document([](TDocumentFields& f) { f.podpis.clear(); });
    }

    TSigningKeys Trusting(std::vector<TPublicKey> keys) const {
        TSigningKeys trusted;
        trusted.keys = std::move(keys);
        return trusted;
    }

    TSigningKeyPair publisher;
    TSigningKeyPair foreign;
    std::string folder;
    TUpdaterState state;
};

const TFolderFiles kBefore = {{"dulmaron.exe", "old exe"}, {"x.dll", "old x"}};
// The backup of the old program is made before the downloads, so a failed download leaves
// dulmaron.exe.bak behind but no x.dll.old.
const TFolderFiles kBackedUp = With(kBefore, {{"dulmaron.exe.bak", "old exe"}});
const TFolderFiles kComplete = With(kBackedUp, {{"dulmarona.exe", "new build"},
                                                {"x.dll", "new x"},
                                                {"x.dll.old", "old x"},
                                                {"y.dll", "new y"}});

// A document no key of the build accepts fails its fetch, and nothing is downloaded after it.
TEST_F(SignedUpdateTest, ADocumentNoKeyAcceptsFetchesNothing) {
    const TLibraryWithKeys keys(Trusting({publisher.publicKey}));
    TProgramProfile other;
    GetProfile(5, other);
    struct TRow {
        const char* name;
        std::string document;
        std::string error = kNotSigned;  // how the one error begins
    };
    const TRow rows[] = {
        {"signed by a foreign key", Document({}, &foreign.secretKey)},
        {"unsigned", Document([](TDocumentFields& f) { f.podpis.clear(); })},
        {"a signature byte flipped", Document([](TDocumentFields& f) {
             std::string signature = *DecodeBase64(f.podpis);
             signature[10] = static_cast<char>(signature[10] ^ 0x01);
             f.podpis = EncodeBase64(signature);
         })},
        {"verze changed after signing", Document([](TDocumentFields& f) { f.verze = "5.3.14.0"; })},
        {"soubory changed after signing",
         Document([](TDocumentFields& f) { f.soubory = "x.dll"; })},
        {"popis changed after signing",
         Document([](TDocumentFields& f) { f.popis = "Volejte podporu: +420 000 000 000"; })},
        {"dulezitost changed after signing",
         Document([](TDocumentFields& f) { f.dulezitost = "1"; })},
        {"past its platnost", Document([this](TDocumentFields& f) {
             f.platnost = "2020-01-01T00:00:00Z";
             SignFields(f, publisher.secretKey, state.FProfil, state.FMajorVerze);
         }),
         kExpired},
        {"signed for another program's folder", Document([this, &other](TDocumentFields& f) {
             SignFields(f, publisher.secretKey, other, 0);
         })},
        {"lacking one file's entry", Document([this](TDocumentFields& f) {
             f.otisky = HashListFor(state.FProfil, program->Content("new build"),
                                    {{"x.dll", program->Content("new x")}});
             SignFields(f, publisher.secretKey, state.FProfil, state.FMajorVerze);
         })},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        program->Make(folder);
        server->PutFile(infoPath, row.document);
        server->ClearRequests();
        TRecordingView view;
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
        const std::vector<std::string> errors = view.Lines("Error:");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front().rfind(row.error, 0), 0u) << errors.front();
        EXPECT_EQ(server->RequestedPaths(), std::vector<std::string>{infoPath});
        EXPECT_EQ(program->Files(folder), kBefore);
        EXPECT_FALSE(openers.Recorded());
    }
}

// Each file is held against its listed size and hash before anything is renamed into place:
// signed with keys, and without keys wherever the document lists them (a cut, a mix of two
// versions, a coding or a stale mirror is refused as a forgery is).
TEST_F(SignedUpdateTest, AServedFileThatDiffersFromItsEntryReplacesNothing) {
    std::string flipped = program->Content("new x");
    flipped[0] = static_cast<char>(flipped[0] ^ 0x20);
    const std::string newBuild = program->Content("new build");
    std::string otherBuild = newBuild;
    otherBuild[otherBuild.size() - 1] = static_cast<char>(otherBuild.back() ^ 0x01);
    struct TRow {
        const char* name;
        std::string path;
        std::string body;
        std::string message;
    };
    const TRow rows[] = {
        {"one byte of x.dll", program->FilePath("x.dll"), flipped,
         "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"x.dll cut short", program->FilePath("x.dll"), program->Content("new x").substr(0, 3),
         "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"x.dll longer", program->FilePath("x.dll"), program->Content("new x") + "tail",
         "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"x.dll replaced by another listed file of the update", program->FilePath("x.dll"),
         program->Content("new y"), "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"a complete build that is not the listed one", buildPath, otherBuild,
         "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."},
    };
    for (const bool keyed : {true, false}) {
        std::optional<TLibraryWithKeys> keys;
        if (keyed) {
            keys.emplace(Trusting({publisher.publicKey}));
        }
        server->PutFile(infoPath, DocumentFor(keyed));
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(keyed ? "keyed, " : "without keys, ") + row.name);
            program->Make(folder);
            TRoute served;
            served.body = row.body;
            server->ClearRoutes();
            server->SetRoute(row.path, served);
            TRecordingView view;
            EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
            EXPECT_EQ(view.Lines("Error:"), std::vector<std::string>{row.message});
            EXPECT_EQ(program->Files(folder), kBackedUp);
            EXPECT_FALSE(openers.Recorded());
        }
    }
}

// A server that sends more than a file's signed size is cut off as soon as it does, whether it
// announces the larger length or sends the body without one.
TEST_F(SignedUpdateTest, AFileLargerThanItsSignedSizeIsCutOffEarly) {
    constexpr std::int64_t kOversized = 256 << 20;
    struct TRow {
        const char* name;
        std::string path;
        bool chunked;
        std::string message;
    };
    const TRow rows[] = {
        {"x.dll announced larger", program->FilePath("x.dll"), false,
         "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"x.dll sent chunked past its size", program->FilePath("x.dll"), true,
         "Error: Nepodařilo se stáhnout soubor: x.dll"},
        {"the new build sent chunked past its size", buildPath, true,
         "Error: Nepodařilo se stáhnout novou verzi programu. Zkuste to později."},
    };
    for (const bool keyed : {true, false}) {
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(keyed ? "keyed, " : "without keys, ") + row.name);
            std::optional<TLibraryWithKeys> keys;
            if (keyed) {
                keys.emplace(Trusting({publisher.publicKey}));
            }
            program->Make(folder);
            server->ClearRoutes();
            server->PutFile(infoPath, DocumentFor(keyed));
            // What was signed, then more of the same.
            TRoute oversized;
            oversized.body =
                row.path == buildPath ? program->Content("new build") : program->Content("new x");
            oversized.generatedLength = kOversized;
            oversized.chunked = row.chunked;
            server->SetRoute(row.path, oversized);
            server->ClearRequests();
            TRecordingView view;
            EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
            EXPECT_EQ(view.Lines("Error:"), std::vector<std::string>{row.message});
            EXPECT_EQ(program->Files(folder), kBackedUp);
            int port = 0;
            for (const TLoggedRequest& request : server->Requests()) {
                if (request.rawPath == row.path) {
                    port = request.clientPort;
                }
            }
            ASSERT_NE(port, 0) << "the file was asked for";
            // The server was still sending when the updater closed the connection.
            bool cutOff = false;
            for (int wait = 0; wait < 200 && !cutOff; ++wait) {
                for (const TConnectionEvent& event : server->Connections()) {
                    cutOff = cutOff || (!event.opened && event.clientPort == port && event.broken);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_TRUE(cutOff) << "the whole oversized body was read";
        }
    }
}

// The build that starts is the one hashed as it arrived. One changed in place afterwards,
// still a complete executable, is never started: before the commit (on Windows, where the
// writer shares no writing until its rename, right after it) the update fails; after the
// build's last check and before its start, the start is refused on POSIX, and on Windows the
// hold, which shares reading only, keeps the change out. A build without keys holds it to
// its `otisky` entry the same way.
TEST_F(SignedUpdateTest, ANewBuildChangedAfterItsArrivalIsNotStarted) {
    struct TChangeInPlace final : TLogSink {
        std::string folder;
        std::string build;
        std::string moment;
        bool changed = false;
        void Write(TLogLevel, const std::string& line) override {
            if (line.rfind(moment, 0) != 0) {
                return;
            }
            for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder))) {
                const std::string name = Utf8FromPath(entry.path().filename());
                if (name != "dulmarona.exe" && !IsSideFileName(name)) {
                    continue;
                }
                std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(file)), {});
                if (bytes != build) {
                    continue;
                }
                // Rewritten in place: the same file under the same name, one byte changed.
                file.seekp(static_cast<std::streamoff>(bytes.size() - 1));
                file.put(static_cast<char>(bytes.back() ^ 0x01));
                file.flush();
                changed = file.good();
            }
        }
    };
#ifdef _WIN32
    const char* beforeTheCommit = "every file of version";
    const bool changedBeforeTheStart = false;
#else
    const char* beforeTheCommit = "every file has arrived";
    const bool changedBeforeTheStart = true;
#endif
    const char* beforeTheStart = "the new build is held and checked";
    struct TRow {
        const char* name;
        bool keyed;
        const char* moment;
    };
    const TRow rows[] = {
        {"keyed, before the commit", true, beforeTheCommit},
        {"keyed, before the start", true, beforeTheStart},
        {"without keys, before the commit", false, beforeTheCommit},
        {"without keys, before the start", false, beforeTheStart},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
#ifdef __linux__
        // Where no watch vouches for the held build, one read after the commit is all there is.
        if (row.moment == beforeTheStart && !HeldFilesWatchedAt(folder)) {
            continue;
        }
#endif
        std::optional<TLibraryWithKeys> keys;
        if (row.keyed) {
            keys.emplace(Trusting({publisher.publicKey}));
        }
        program->Make(folder);
        fs::remove(dir.File("record.txt"));
        server->PutFile(infoPath, DocumentFor(row.keyed));
        TChangeInPlace change;
        change.folder = folder;
        change.build = program->Content("new build");
        change.moment = row.moment;
        TRecordingView view;
        TUpdateOutcome outcome;
        {
            const TScopedLogSink log(change);
            outcome = RunUpdate(TestLibrary(), view, state);
        }
        if (row.moment == beforeTheCommit) {
            ASSERT_TRUE(change.changed);
            EXPECT_EQ(outcome, TUpdateOutcome::Stopped);
            EXPECT_EQ(view.Lines("Error:"),
                      std::vector<std::string>{"Error: Nepodařilo se stáhnout novou verzi "
                                               "programu. Zkuste to později."});
            EXPECT_FALSE(openers.Recorded());
        } else if (changedBeforeTheStart) {
            ASSERT_TRUE(change.changed);
            EXPECT_EQ(outcome, TUpdateOutcome::Finished);
            EXPECT_EQ(view.seen.back(),
                      "Warning: Aktualizace dokončena, ale novou verzi programu Dulmaron se "
                      "nepodařilo spustit (dulmarona.exe).");
            EXPECT_FALSE(openers.Recorded());
        } else {
            EXPECT_FALSE(change.changed) << "the held build was written";
            EXPECT_EQ(outcome, TUpdateOutcome::Finished);
            EXPECT_EQ(view.seen.back(), kDone);
            ASSERT_TRUE(openers.WaitForRecord());
            fs::remove(dir.File("record.txt"));
        }
    }
}

#ifdef __linux__
// A keyed update reads its new build once, as it arrives: the hash taken then stands for the
// file that starts, which nothing else opened or wrote meanwhile, so nothing reads it again.
TEST_F(SignedUpdateTest, AKeyedUpdateReadsItsNewBuildOnlyAsItArrives) {
    WATCHED_FILE_SYSTEM_OR_SKIP(folder);
    const TLibraryWithKeys keys(Trusting({publisher.publicKey}));
    constexpr std::size_t kBuildPadding = 16 << 20;
    program->SetContent("new build",
                        program->Content("new build") + std::string(kBuildPadding, '\x5a'));
    server->PutFile(infoPath, Document());
    const std::optional<std::uint64_t> before = ProcessIoCount("rchar:");
    ASSERT_TRUE(before.has_value()) << "no rchar in /proc/self/io";
    TRecordingView view;
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    const std::uint64_t read = ProcessIoCount("rchar:").value_or(0) - *before;
    EXPECT_EQ(view.seen.back(), kDone);
    ASSERT_TRUE(openers.WaitForRecord());
    EXPECT_LT(read, kBuildPadding / 2) << "the new build was read after it arrived";
}
#endif

TEST_F(SignedUpdateTest, EitherOfTwoKeysIsAccepted) {
    const TLibraryWithKeys keys(Trusting({foreign.publicKey, publisher.publicKey}));
    for (const TSecretKey* key : {&publisher.secretKey, &foreign.secretKey}) {
        program->Make(folder);
        server->PutFile(infoPath, Document({}, key));
        TRecordingView view;
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
        EXPECT_EQ(view.seen.back(), kDone);
        EXPECT_EQ(program->Files(folder), kComplete);
        ASSERT_TRUE(openers.WaitForRecord());
        std::filesystem::remove(dir.File("record.txt"));
    }
}

// Without keys the signature means nothing, whatever it holds, and a malformed `otisky` is
// logged and then ignored: the update goes on as for a document without it.
TEST_F(SignedUpdateTest, ABuildWithoutKeysIgnoresTheSignatureAndAMalformedHashList) {
    ASSERT_FALSE(SignatureRequired(TestLibrary().Settings().signingKeys));
    server->PutFile(infoPath, Document([](TDocumentFields& f) {
                        f.podpis = "not base64";
                        f.otisky = "x.dll=0";
                        f.platnost = "2000-01-01T00:00:00Z";
                    }));
    TLogLines log;
    TRecordingView view;
    {
        const TScopedLogSink logTo(log);
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    }
    EXPECT_EQ(view.seen.back(), kDone);
    EXPECT_EQ(program->Files(folder), kComplete);
    EXPECT_NE(log.lines.find("\"otisky\" ignored, the files are fetched unchecked"),
              std::string::npos)
        << log.lines;
    ASSERT_TRUE(openers.WaitForRecord());
}

// A listed file whose installed copy already has its listed size and hash is not asked for, nor
// is a new build already in place under its name; each still lands as a file of its own beside
// the ".old" that keeps what was there. Without `otisky` every file is fetched as before.
TEST_F(SignedUpdateTest, AnInstalledCopyThatIsTheListedFileIsNotFetched) {
    struct TRow {
        const char* name;
        bool keyed;
        bool listsHashes;
    };
    const TRow rows[] = {
        {"signed", true, true},
        {"without keys, with otisky", false, true},
        {"without keys or otisky", false, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<TLibraryWithKeys> keys;
        if (row.keyed) {
            keys.emplace(Trusting({publisher.publicKey}));
        }
        server->PutFile(infoPath, Document([&row](TDocumentFields& f) {
                            if (!row.keyed) {
                                f.podpis.clear();
                            }
                            if (!row.listsHashes) {
                                f.otisky.clear();
                            }
                        }));
        program->Make(folder);
        WriteWholeFile(folder + "x.dll", program->Content("new x"));
        WriteWholeFile(folder + "dulmarona.exe", program->Content("new build"));
        server->ClearRequests();
        TRecordingView view;
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
        EXPECT_EQ(view.seen.back(), kDone);
        EXPECT_EQ(program->Files(folder), With(kComplete, {{"x.dll.old", "new x"}}));
        const std::vector<std::string> paths = server->RequestedPaths();
        const auto asked = [&paths](const std::string& path) {
            return std::count(paths.begin(), paths.end(), path);
        };
        EXPECT_EQ(asked(program->FilePath("x.dll")), row.listsHashes ? 0 : 1);
        EXPECT_EQ(asked(buildPath), row.listsHashes ? 0 : 1);
        EXPECT_EQ(asked(program->FilePath("y.dll")), 1);
#ifndef _WIN32
        EXPECT_EQ(fs::hard_link_count(PathFromUtf8(folder + "x.dll")), 1u)
            << "x.dll and its .old are one file";
#endif
        ASSERT_TRUE(openers.WaitForRecord());
        fs::remove(dir.File("record.txt"));
    }
}

}  // namespace
