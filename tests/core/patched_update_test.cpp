// Updates whose document offers patches against the installed files, through the real procedure
// against the local server: a file comes as its patch where the patch fits what is installed,
// and as the whole file whenever the patch route fails in any way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PatchFrames.h"
#include "ProcessIo.h"
#include "ProgramFolder.h"
#include "RecordingView.h"
#include "SignedDocument.h"
#include "TestLibrary.h"
#include "document/update_document.h"
#include "patch/patch.h"
#include "system/event_log.h"
#include "trust/patch_list.h"
#include "trust/signature.h"
#include "trust/signed_update.h"
#include "update/procedures.h"

namespace {

const char kDone[] =
    "Information: Aktualizace dokončena. Nová verze programu Dulmaron byla spuštěna.";

const TFolderFiles kComplete = {{"dulmaron.exe", "old exe"},    {"dulmaron.exe.bak", "old exe"},
                                {"dulmarona.exe", "new build"}, {"x.dll", "new x"},
                                {"x.dll.old", "old x"},         {"y.dll", "new y"}};

struct TLog final : TLogSink {
    std::vector<std::string> lines;
    void Write(TLogLevel, const std::string& line) override { lines.push_back(line); }
    bool Has(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(), [&part](const std::string& line) {
            return line.find(part) != line.npos;
        });
    }
};

// `xml` with these elements added as the root's last children.
std::string WithElements(std::string xml,
                         const std::vector<std::pair<std::string, std::string>>& elements) {
    std::string added;
    for (const auto& [name, text] : elements) {
        added += ChildElementXml(name, text);
    }
    xml.insert(xml.rfind("</"), added);
    return xml;
}

std::string PatchOf(const std::string& from, const std::string& to) {
    const TResultOf<std::string> patch = MakePatch(from, to);
    EXPECT_TRUE(patch.Ok()) << patch.Failure();
    return patch.Ok() ? *patch : std::string();
}

class PatchedUpdateTest : public TProgramFolderTest {
  protected:
    void SetUp() override {
        TProgramFolderTest::SetUp();
        folder = program->Make(dir.File("program"));
        GetProfile(0, state.FProfil);
        state.FDir = folder;
        state.FVerzeOK = true;
        state.FMajorVerze = program->Major();
        // The builds share 64 KiB of bytes that do not compress, as real builds share their
        // code: a patch then refers to the installed build for most of what it makes.
        std::string shared(64 * 1024, '\0');
        std::uint32_t random = 12345;
        for (char& c : shared) {
            random = random * 1103515245u + 12345u;
            c = static_cast<char>(random >> 24);
        }
        program->SetContent("old exe", program->Content("old exe") + shared);
        program->SetContent("new build", program->Content("new build") + shared);
        folder = program->Make(folder);
        buildPatch = PatchOf(program->Content("old exe"), program->Content("new build"));
        xPatch = PatchOf(program->Content("old x"), program->Content("new x"));
    }

    // The entry of the patch `patch` of `name`, from `from` to what `to` labels.
    TPatchEntry Entry(const std::string& name, const std::string& from, const std::string& patch,
                      const std::string& to) const {
        const std::string& result = program->Content(to);
        return {name, Sha256Hex(from), patch.size(), {result.size(), Sha256Hex(result)}};
    }

    // Both patches' entries, as published beside good patches.
    std::vector<TPatchEntry> GoodEntries() const {
        return {Entry("dulmarona.exe", program->Content("old exe"), buildPatch, "new build"),
                Entry("x.dll", program->Content("old x"), xPatch, "new x")};
    }

    std::string BuildPatchPath(const std::string& fromHash) const {
        return PatchAddress(program->BuildPath(), fromHash);
    }
    std::string XPatchPath(const std::string& fromHash) const {
        return PatchAddress(program->FilePath("x.dll"), fromHash);
    }

    // Puts both good patches on the server where their entries say.
    void PublishGoodPatches() const {
        server->PutFile(BuildPatchPath(Sha256Hex(program->Content("old exe"))), buildPatch);
        server->PutFile(XPatchPath(Sha256Hex(program->Content("old x"))), xPatch);
    }

    // The unsigned document for the build, x.dll and y.dll with `zaplaty`.
    void ServeUnsigned(const std::string& zaplaty) const {
        server->PutFile(infoPath, WithElements(DocumentText({"5.3.13.0", "x.dll;y.dll"}),
                                               {{"zaplaty", zaplaty}}));
    }

    // Runs the update, expecting it to finish with every file as served.
    void RunToCompletion() {
        program->Make(folder);
        server->ClearRequests();
        log.lines.clear();
        view = TRecordingView();
        {
            const TScopedLogSink scoped(log);
            EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
        }
        EXPECT_EQ(view.Lines("Information:"), std::vector<std::string>{kDone});
        EXPECT_EQ(program->Files(folder), kComplete);
        // The new build it started has run (on Windows it runs for real) before the next one.
        EXPECT_TRUE(openers.TakeRecord());
        ASSERT_FALSE(view.progressPositions.empty());
        EXPECT_TRUE(std::is_sorted(view.progressPositions.begin(), view.progressPositions.end()));
        EXPECT_EQ(view.progressPositions.back(), 100);
    }

    bool Requested(const std::string& path) const {
        const std::vector<std::string> paths = server->RequestedPaths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }

    std::string folder;
    TUpdaterState state;
    TRecordingView view;
    TLog log;
    std::string buildPatch;
    std::string xPatch;
};

TEST_F(PatchedUpdateTest, BuildAndFileComeAsTheirPatchesAndArriveRight) {
    PublishGoodPatches();
    ServeUnsigned(PatchListText(GoodEntries()));
    RunToCompletion();
    const std::string oldExe = Sha256Hex(program->Content("old exe"));
    const std::vector<std::string> expected = {infoPath, BuildPatchPath(oldExe),
                                               XPatchPath(Sha256Hex(program->Content("old x"))),
                                               program->FilePath("y.dll")};
    std::vector<std::string> paths = server->RequestedPaths();
    std::sort(paths.begin() + 1, paths.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin() + 1, sorted.end());
    EXPECT_EQ(paths, sorted);
}

// Every way the patch route fails ends with the whole file, every check it has made, while the
// other file's good patch still serves it.
TEST_F(PatchedUpdateTest, AFailingPatchGivesWayToTheWholeFile) {
    const std::string oldExe = Sha256Hex(program->Content("old exe"));
    std::string flipped = program->Content("new build");
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    const std::string& newBuild = program->Content("new build");
    const std::string listed = std::to_string(newBuild.size());
    // A patch of a few KiB that names 16 MiB more than the build: it must not write them first.
    const std::string namesMore =
        PatchOf(program->Content("old exe"), newBuild + std::string(16 << 20, '\0'));
    const std::string namesLess =
        PatchOf(program->Content("old exe"), newBuild.substr(0, newBuild.size() - 4));
    const int window = PatchWindowLogFor(program->Content("old exe").size(), newBuild.size());
    // The good patch with its header changed, and the entry's size to match.
    const auto hostile = [&](const std::string& patch) {
        return [&, patch] { server->PutFile(BuildPatchPath(oldExe), patch); };
    };
    const auto sized = [](const std::string& patch) {
        return [size = patch.size()](TPatchEntry& e) { e.patchSize = size; };
    };
    const std::string noSize = Reframed(buildPatch, std::nullopt, window);
    const std::string wideWindow = Reframed(buildPatch, newBuild.size(), kPatchWindowLogMax);
    const std::string againstOther = PatchOf(std::string(4096, 'r') + program->Content("new build"),
                                             program->Content("new build"));
    struct TRow {
        const char* name;
        std::function<void()> publish;  // the build's patch and its entry's changes
        std::function<void(TPatchEntry&)> entry;
        std::string logged;  // a part of the log's line on the patch
        bool patchAsked = true;
    };
    const std::vector<TRow> rows = {
        {"the patch makes other bytes",
         [&] {
             server->PutFile(BuildPatchPath(oldExe), PatchOf(program->Content("old exe"), flipped));
         },
         [&](TPatchEntry& e) {
             e.patchSize = PatchOf(program->Content("old exe"), flipped).size();
         },
         "the patch did not make the listed dulmarona.exe"},
        {"the frame names more bytes than listed", hostile(namesMore), sized(namesMore),
         "the frame makes " + std::to_string(newBuild.size() + (16 << 20)) +
             " bytes, not the listed " + listed},
        {"the frame names fewer bytes than listed", hostile(namesLess), sized(namesLess),
         "the frame makes " + std::to_string(newBuild.size() - 4) + " bytes, not the listed " +
             listed},
        {"the frame names no size", hostile(noSize), sized(noSize),
         "the frame does not name its result's size"},
        {"the frame's window is far wider than its files", hostile(wideWindow), sized(wideWindow),
         "the frame asks for a window of 134217728 bytes"},
        {"a second frame after the patch", hostile(buildPatch + buildPatch),
         sized(buildPatch + buildPatch), "bytes after the end of the patch"},
        {"the patch is missing",
         [&] {
             TRoute missing;
             missing.status = 404;
             server->SetRoute(BuildPatchPath(oldExe), missing);
         },
         {},
         "HTTP status: 404"},
        {"the patch is no zstd frame",
         [&] { server->PutFile(BuildPatchPath(oldExe), std::string(buildPatch.size(), 'z')); },
         {},
         "not a zstd frame"},
        // Made against a source whose shared bytes lie elsewhere: its matches reach bytes the
        // installed build does not have there.
        {"the patch is against another source",
         [&] { server->PutFile(BuildPatchPath(oldExe), againstOther); },
         [&](TPatchEntry& e) { e.patchSize = againstOther.size(); }, "apply patch"},
        {"the patch is longer than listed",
         [&] { server->PutFile(BuildPatchPath(oldExe), buildPatch + "x"); },
         {},
         "the answer announces"},
        {"the installed build is not the patch's source",
         [&] { server->PutFile(BuildPatchPath(Sha256Hex("other")), buildPatch); },
         [](TPatchEntry& e) { e.fromHash = Sha256Hex("other"); },
         "no patch of dulmarona.exe from the installed " + oldExe, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        server->ClearRoutes();
        PublishGoodPatches();
        row.publish();
        std::vector<TPatchEntry> entries = GoodEntries();
        if (row.entry) {
            row.entry(entries[0]);
        }
        ServeUnsigned(PatchListText(entries));
        const std::optional<std::uint64_t> writtenBefore = ProcessIoCount("wchar:");
        RunToCompletion();
        // The update's files, copies and log take well under 1 MiB; a patch writing past its
        // result would take the 16 MiB its frame names.
        if (const std::optional<std::uint64_t> writtenAfter = ProcessIoCount("wchar:")) {
            EXPECT_LT(*writtenAfter - *writtenBefore, std::uint64_t{1} << 20);
        }
        EXPECT_TRUE(log.Has(row.logged)) << testing::PrintToString(log.lines);
        EXPECT_EQ(Requested(BuildPatchPath(entries[0].fromHash)), row.patchAsked);
        EXPECT_TRUE(Requested(program->BuildPath()));
        EXPECT_TRUE(Requested(XPatchPath(Sha256Hex(program->Content("old x")))));
        EXPECT_FALSE(Requested(program->FilePath("x.dll")));
    }
}

// A patch the network cuts goes on where it broke, through the applier that still holds its
// state, or starts again from its first byte when the server sends it whole again.
TEST_F(PatchedUpdateTest, ACutPatchGoesOnOrStartsAgain) {
    for (const bool ranged : {true, false}) {
        SCOPED_TRACE(ranged ? "the rest by its range" : "sent whole again");
        server->ClearRoutes();
        PublishGoodPatches();
        const std::string path = BuildPatchPath(Sha256Hex(program->Content("old exe")));
        TRoute whole;
        whole.body = buildPatch;
        whole.headers = {{"ETag", "\"v1\""}};
        whole.ranges = ranged;
        TRoute cut = whole;
        cut.dropAfterBytes = static_cast<std::int64_t>(buildPatch.size() / 2);
        TRoute sequence;
        sequence.sequence = {cut, whole};
        server->SetRoute(path, sequence);
        ServeUnsigned(PatchListText(GoodEntries()));
        RunToCompletion();
        int asked = 0;
        int askedForTheRest = 0;
        for (const TLoggedRequest& request : server->Requests()) {
            if (request.rawPath == path) {
                ++asked;
                askedForTheRest += request.Header("Range") ? 1 : 0;
            }
        }
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(askedForTheRest, 1);
        EXPECT_FALSE(Requested(program->BuildPath()));
    }
}

// Only the whole file's failure fails the update, with the message it has without patches.
TEST_F(PatchedUpdateTest, AWholeFileFailingAfterItsPatchFailsTheUpdate) {
    ServeUnsigned(PatchListText(GoodEntries()));
    TRoute missing;
    missing.status = 404;
    server->SetRoute(program->FilePath("x.dll"), missing);
    server->PutFile(BuildPatchPath(Sha256Hex(program->Content("old exe"))), buildPatch);
    EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Stopped);
    EXPECT_EQ(view.Lines("Error:"),
              std::vector<std::string>{"Error: Nepodařilo se stáhnout soubor: x.dll"});
    EXPECT_EQ(program->Files(folder), (TFolderFiles{{"dulmaron.exe", "old exe"},
                                                    {"dulmaron.exe.bak", "old exe"},
                                                    {"x.dll", "old x"}}));
}

#ifndef _WIN32
// The source is read only through the held folder, never through a link: an executable the user
// picked through one is updated from the whole build.
TEST_F(PatchedUpdateTest, AnExecutableThatIsALinkIsNoPatchSource) {
    PublishGoodPatches();
    ServeUnsigned(PatchListText(GoodEntries()));
    program->Make(folder);
    const std::string target = dir.File("elsewhere.exe");
    std::filesystem::rename(folder + "dulmaron.exe", target);
    std::filesystem::create_symlink(target, folder + "dulmaron.exe");
    server->ClearRequests();
    {
        const TScopedLogSink scoped(log);
        EXPECT_EQ(RunUpdate(TestLibrary(), view, state), TUpdateOutcome::Finished);
    }
    EXPECT_EQ(view.Lines("Information:"), std::vector<std::string>{kDone});
    EXPECT_TRUE(
        log.Has("patch of dulmarona.exe not used failed: patch source: dulmaron.exe is no "
                "regular file here"));
    EXPECT_TRUE(Requested(program->BuildPath()));
    EXPECT_FALSE(Requested(BuildPatchPath(Sha256Hex(program->Content("old exe")))));
    EXPECT_TRUE(Requested(XPatchPath(Sha256Hex(program->Content("old x")))));
    EXPECT_EQ(program->Files(folder).at("dulmarona.exe"), "new build");
}
#endif

// A list that cannot be read costs nothing but the whole files.
TEST_F(PatchedUpdateTest, AMalformedListIsIgnored) {
    PublishGoodPatches();
    ServeUnsigned(PatchListText(GoodEntries()) + ";x.dll=" + std::string(64, 'a'));
    RunToCompletion();
    EXPECT_TRUE(
        log.Has("patches ignored, whole files fetched: in \"zaplaty\", the entry of x.dll"));
    EXPECT_TRUE(Requested(program->BuildPath()));
    EXPECT_TRUE(Requested(program->FilePath("x.dll")));
    EXPECT_EQ(server->RequestedPaths().size(), 4u);
}

// Without keys too, a file `otisky` lists is known by its size and hash: a patch whose listed
// result is another file is not used, however well it would apply, and the whole file comes.
TEST_F(PatchedUpdateTest, WithoutKeysAPatchMustMakeTheListedFile) {
    PublishGoodPatches();
    const std::string yPatch = PatchOf(program->Content("old x"), program->Content("new y"));
    server->PutFile(XPatchPath(Sha256Hex(program->Content("old x"))), yPatch);
    const std::vector<TPatchEntry> entries = {
        GoodEntries()[0], Entry("x.dll", program->Content("old x"), yPatch, "new y")};
    server->PutFile(
        infoPath, WithElements(DocumentText({"5.3.13.0", "x.dll;y.dll"}),
                               {{"otisky", HashListFor(state.FProfil, program->Content("new build"),
                                                       {{"x.dll", program->Content("new x")},
                                                        {"y.dll", program->Content("new y")}})},
                                {"zaplaty", PatchListText(entries)}}));
    RunToCompletion();
    EXPECT_TRUE(log.Has("patch of x.dll from " + Sha256Hex(program->Content("old x")) +
                        " ignored: it does not make the listed file"))
        << testing::PrintToString(log.lines);
    EXPECT_FALSE(Requested(XPatchPath(Sha256Hex(program->Content("old x")))));
    EXPECT_TRUE(Requested(program->FilePath("x.dll")));
    EXPECT_TRUE(Requested(BuildPatchPath(Sha256Hex(program->Content("old exe")))));
}

class SignedPatchesTest : public PatchedUpdateTest {
  protected:
    void SetUp() override {
        PatchedUpdateTest::SetUp();
        publisher = MakeSigningKeyPair();
        foreign = MakeSigningKeyPair();
    }

    // The signed document with `zaplaty` and its `podpiszaplat` as `signature` gives it.
    void ServeSigned(const std::string& zaplaty,
                     const std::function<std::string(const std::string& otisky)>& signature) const {
        TDocumentFields fields;
        fields.verze = "5.3.13.0";
        fields.popis = "Oprava chyb";
        fields.soubory = "x.dll;y.dll";
        fields.dulezitost = "2";
        const std::string xml = SignedDocument(
            publisher.secretKey, state.FProfil, state.FMajorVerze, fields,
            program->Content("new build"),
            {{"x.dll", program->Content("new x")}, {"y.dll", program->Content("new y")}});
        const std::string otisky = HashListFor(
            state.FProfil, program->Content("new build"),
            {{"x.dll", program->Content("new x")}, {"y.dll", program->Content("new y")}});
        std::vector<std::pair<std::string, std::string>> elements = {{"zaplaty", zaplaty}};
        if (const std::string podpiszaplat = signature(otisky); !podpiszaplat.empty()) {
            elements.emplace_back("podpiszaplat", podpiszaplat);
        }
        server->PutFile(infoPath, WithElements(xml, elements));
    }

    std::string SignedBy(const TSecretKey& key, const std::string& otisky,
                         const std::string& zaplaty) const {
        return EncodeBase64(SignDetached(
            key, SignedPatchListText(SignedDocumentPath(state.FProfil, state.FMajorVerze, ""),
                                     otisky, zaplaty)));
    }

    TSigningKeyPair publisher;
    TSigningKeyPair foreign;
};

TEST_F(SignedPatchesTest, PatchesComeOnlyWhenTheirListIsSignedAndMakesTheSignedFiles) {
    TSigningKeys trusted;
    trusted.keys = {publisher.publicKey};
    const TLibraryWithKeys keys(trusted);
    PublishGoodPatches();
    const std::string zaplaty = PatchListText(GoodEntries());
    // x.dll's patch claims another result than the signed one; the build's stays good.
    std::vector<TPatchEntry> otherResult = GoodEntries();
    otherResult[1].result = {3, Sha256Hex("abc")};
    struct TRow {
        const char* name;
        std::string zaplaty;
        std::function<std::string(const std::string&)> signature;
        bool buildPatched;
        bool xPatched;
        std::string logged;
    };
    const std::vector<TRow> rows = {
        {"signed", zaplaty,
         [&](const std::string& o) { return SignedBy(publisher.secretKey, o, zaplaty); }, true,
         true, ""},
        {"no podpiszaplat", zaplaty, [](const std::string&) { return std::string(); }, false, false,
         "the document has no \"podpiszaplat\""},
        {"signed by a foreign key", zaplaty,
         [&](const std::string& o) { return SignedBy(foreign.secretKey, o, zaplaty); }, false,
         false, "no key of this build accepts the signature of \"zaplaty\""},
        {"not base64", zaplaty, [](const std::string&) { return std::string("!!"); }, false, false,
         "\"podpiszaplat\" is not base64 of 64 bytes"},
        {"signed for another otisky", zaplaty,
         [&](const std::string&) { return SignedBy(publisher.secretKey, "", zaplaty); }, false,
         false, "no key of this build accepts"},
        {"a result that is not the signed file", PatchListText(otherResult),
         [&](const std::string& o) {
             return SignedBy(publisher.secretKey, o, PatchListText(otherResult));
         },
         true, false, "patch of x.dll from"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        ServeSigned(row.zaplaty, row.signature);
        RunToCompletion();
        EXPECT_EQ(Requested(BuildPatchPath(Sha256Hex(program->Content("old exe")))),
                  row.buildPatched);
        EXPECT_EQ(Requested(program->BuildPath()), !row.buildPatched);
        EXPECT_EQ(Requested(XPatchPath(Sha256Hex(program->Content("old x")))), row.xPatched);
        EXPECT_EQ(Requested(program->FilePath("x.dll")), !row.xPatched);
        if (!row.logged.empty()) {
            EXPECT_TRUE(log.Has(row.logged));
        }
    }
}

}  // namespace
