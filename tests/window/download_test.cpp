#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QTimer>

#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "UMain.h"
#include "files/file_ops.h"
#include "files/output_file.h"
#include "transfer/download.h"

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Two calls with
// the same size return equal bodies, and a shorter body is the beginning of a longer one.
std::string RandomBytes(std::size_t size) {
    std::mt19937 random(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Lists one folder without descending into others. A side file left behind by a download shows up
// as an extra name, which is how the tests notice it.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class DownloadTest : public testing::Test {
  protected:
    void SetUp() override {
        server = TTestServer::StartForBuild();
        form.show();
        bar = form.findChild<QProgressBar*>("pbProgress");
        ASSERT_NE(bar, nullptr);
        // Qt emits valueChanged only when the value differs from the one before, so the list holds
        // the bar's moves and not each progress report.
        QObject::connect(bar, &QProgressBar::valueChanged,
                         [this](int value) { positions.push_back(value); });
    }

    bool Download(const std::string& path, const std::string& dest) {
        return form.DownloadFile(server->Url(path), dest);
    }

    // Members are destroyed in reverse order, so the server outlives the form and the folder.
    std::unique_ptr<TTestServer> server;
    TTempDir dir;
    TFormMain form;
    QProgressBar* bar = nullptr;
    // The bar's positions in the order it took them. A test that sets the bar by hand clears the
    // list afterwards, or its own move would count as progress.
    std::vector<int> positions;
};

TEST_F(DownloadTest, WritesTheBodyByteForByteAndMovesTheBarTo100) {
    // 3145745 bytes: the odd 17 at the end keep the size from being a multiple of any usual
    // buffer, so a last, partly filled block must be written too.
    const std::string content = RandomBytes(3 * 1024 * 1024 + 17);
    server->PutFile("/data/ruv/ruva.exe", content);
    // The older file is much shorter than the new one and has to be replaced as a whole.
    WriteWholeFile(dir.File("ruva.exe"), "old build");

    ASSERT_TRUE(Download("/data/ruv/ruva.exe", dir.File("ruva.exe")));
    EXPECT_EQ(ReadWholeFile(dir.File("ruva.exe")), content);
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), 100);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_FALSE(bar->isVisible()) << "the bar is shown and hidden by the update, not here";
}

TEST_F(DownloadTest, FollowsRedirectsAndTheBarSeesOnlyTheFinalAnswer) {
    const std::string content = RandomBytes(200 * 1024);
    server->PutFile("/data/final.bin", content);
    TRoute first;
    first.status = 302;
    // The redirect has a body of its own. If its 5000 bytes counted as progress, the bar could
    // reach 100 early and fall back when the real file starts, and the order check below would
    // fail.
    first.body = std::string(5000, 'r');
    first.headers = {{"Location", server->Url("/data/second")}};
    server->SetRoute("/data/first", first);
    TRoute second = first;
    second.status = 307;
    // A target without scheme or host, to be resolved against the address that sent it, while the
    // first redirect names a full URL.
    second.headers = {{"Location", "/data/final.bin"}};
    server->SetRoute("/data/second", second);

    ASSERT_TRUE(Download("/data/first", dir.File("x.dll")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), content);
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), 100);
}

TEST_F(DownloadTest, FailingStatusRemovesTheErrorPageAndKeepsThePreviousFile) {
    WriteWholeFile(dir.File("x.dll"), "previous content");
    // A value no download has set, so that a reset to 0 would be seen as well as an advance.
    bar->setValue(37);
    positions.clear();
    TRoute missing;
    missing.status = 404;
    missing.body = std::string(4000, 'e');
    server->SetRoute("/data/x.dll", missing);

    EXPECT_FALSE(Download("/data/x.dll", dir.File("x.dll")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), "previous content");
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"x.dll"});
    EXPECT_TRUE(positions.empty()) << "no progress for a failing answer";
    EXPECT_EQ(bar->value(), 37);
}

TEST_F(DownloadTest, ImpossibleDestinationSendsNoRequest) {
    server->PutFile("/data/x.dll", "content");
    const std::string folder = dir.File("sub");
    std::filesystem::create_directory(folder);
    // One destination is an existing folder and the other lies in a folder that does not exist.
    // Both must be refused before the server is asked, as the empty request log shows.
    for (const std::string& dest : {folder, dir.File("missing/x.dll")}) {
        SCOPED_TRACE(dest);
        EXPECT_FALSE(Download("/data/x.dll", dest));
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(DownloadTest, WithoutAnnouncedLengthTheBarStays) {
    TRoute unannounced;
    unannounced.body = RandomBytes(300 * 1024);
    // A chunked answer carries no total, so there is nothing to compute a percentage from and the
    // bar has to keep its 37.
    unannounced.chunked = true;
    server->SetRoute("/data/x.dll", unannounced);
    bar->setValue(37);
    positions.clear();

    ASSERT_TRUE(Download("/data/x.dll", dir.File("x.dll")));
    EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), unannounced.body);
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(bar->value(), 37);
}

// The body fetched side by side into a side file of `dest`: whether it came whole.
TStepResult DownloadOneOfSeveral(const std::string& url, const std::string& dest,
                                 std::int64_t expectedLength = -1) {
    TOutputFile file;
    if (TStepResult created = file.Create(dest); created.Failed()) {
        return created;
    }
    std::vector<TFileDownload> downloads(1);
    downloads[0].url = url;
    downloads[0].file = &file;
    downloads[0].expectedLength = expectedLength;
    DownloadAll(TestLibrary(), downloads, 6, {}, TTransferRetries{{}});
    return downloads[0].result.Ok() ? file.Commit() : downloads[0].result;
}

// Only a body that arrived whole by the answer's own count is a whole file: chunked alone, or
// exactly as many bytes as a length read exactly. libcurl reads any other answer to the close,
// which a cut connection gives as cleanly as a whole body.
TEST_F(DownloadTest, OnlyABodyWholeByCountIsAWholeFile) {
    const std::string body = RandomBytes(300 * 1024);
    const std::string length = std::to_string(body.size());
    using THeaders = std::vector<std::pair<std::string, std::string>>;
    // `headers` are sent as written, while `sendLength` lets the server add its own correct
    // Content-Length. That way a row can announce a wrong or doubled length. A `dropAfter` of -1
    // means the connection is not cut.
    struct TRow {
        const char* name;
        THeaders headers;
        bool sendLength;
        bool chunked;
        std::string codings;
        std::int64_t dropAfter;
        bool whole;
    };
    // `length` is "307200", so the odd spellings become "307200, 1000", "+307200" and "30 7200".
    // The two huge numbers are 2^70 and 2^63. The second is just one more than std::int64_t can
    // hold, so neither can be read exactly as a signed 64-bit count.
    const TRow rows[] = {
        {"length announced", {}, true, false, "", -1, true},
        {"the same length twice", {{"Content-Length", length}}, true, false, "", -1, true},
        {"chunked", {}, false, true, "", -1, true},
        {"neither, ended by the server's close", {}, false, false, "", -1, false},
        {"neither, cut short", {}, false, false, "", 100 * 1024, false},
        {"a length past 2^64",
         {{"Content-Length", "1180591620717411303424"}},
         false,
         false,
         "",
         100 * 1024,
         false},
        {"a length of 2^63",
         {{"Content-Length", "9223372036854775808"}},
         false,
         false,
         "",
         -1,
         false},
        {"identity beside a length",
         {{"Transfer-Encoding", "identity"}, {"Content-Length", length}},
         false,
         false,
         "",
         -1,
         false},
        {"two different lengths",
         {{"Content-Length", length}, {"Content-Length", "1000"}},
         false,
         false,
         "",
         -1,
         false},
        {"two lengths in one field",
         {{"Content-Length", length + ", 1000"}},
         false,
         false,
         "",
         -1,
         false},
        {"a length with a sign", {{"Content-Length", "+" + length}}, false, false, "", -1, false},
        {"a length with a blank inside",
         {{"Content-Length", length.substr(0, 2) + " " + length.substr(2)}},
         false,
         false,
         "",
         -1,
         false},
        {"gzip, chunked", {}, false, true, "gzip, chunked", -1, false},
        {"chunked beside a length", {{"Content-Length", length}}, false, true, "", -1, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRoute route;
        route.body = body;
        route.headers = row.headers;
        route.sendContentLength = row.sendLength;
        route.chunked = row.chunked;
        route.transferEncoding = row.codings;
        route.dropAfterBytes = row.dropAfter;
        server->SetRoute("/data/x.dll", route);
        // Both ways of downloading must judge an answer alike, so each row runs through the two of
        // them.
        for (const bool sideBySide : {false, true}) {
            SCOPED_TRACE(sideBySide ? "side by side" : "DownloadFile");
            // Written anew for each pass, because a whole body from the pass before has replaced
            // it.
            WriteWholeFile(dir.File("x.dll"), "previous content");
            const bool done =
                sideBySide
                    ? DownloadOneOfSeveral(server->Url("/data/x.dll"), dir.File("x.dll")).Ok()
                    : Download("/data/x.dll", dir.File("x.dll"));
            EXPECT_EQ(done, row.whole);
            EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), row.whole ? body : "previous content");
            EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"x.dll"});
        }
    }
}

// A file whose length is known beforehand: a server cannot write more, nor less, into it.
TEST_F(DownloadTest, AKnownLengthEndsTheTransferAsSoonAsTheAnswerDiffers) {
    struct TRow {
        const char* name;
        TRoute route;
        const char* reasonPart;  // empty: the file arrives
    };
    TRoute exact;
    exact.body = "eleven byte";
    TRoute huge;
    huge.generatedLength = std::int64_t{1} << 30;
    TRoute endlessChunked;
    endlessChunked.endless = true;
    endlessChunked.chunked = true;
    TRoute shortChunked;
    shortChunked.body = "ten bytes.";
    shortChunked.chunked = true;
    TRoute longer;
    longer.body = "twelve bytes";
    const TRow rows[] = {
        {"the announced length", exact, ""},
        {"1 GiB announced", huge, "announces 1073741824 bytes where 11 are expected"},
        {"a chunked body without end", endlessChunked, "passes the expected 11 bytes"},
        {"a chunked body one byte short", shortChunked, "ended after 10 of the expected 11"},
        {"one byte more announced", longer, "announces 12 bytes where 11"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        server->SetRoute("/data/x.dll", row.route);
        const TStepResult result =
            DownloadOneOfSeveral(server->Url("/data/x.dll"), dir.File("x.dll"), 11);
        if (*row.reasonPart == '\0') {
            EXPECT_TRUE(result.Ok()) << result;
            EXPECT_EQ(ReadWholeFile(dir.File("x.dll")), exact.body);
        } else {
            EXPECT_EQ(result.Step(), "answer") << result;
            EXPECT_NE(result.Reason().find(row.reasonPart), std::string::npos) << result;
        }
    }
}

// One file fetched through DownloadAll, with what its observer saw of the body.
struct TWatchedDownload {
    TWatchedDownload(const std::string& url, bool verifiedByHash) {
        downloads[0].url = url;
        downloads[0].file = &file;
        downloads[0].verifiedByHash = verifiedByHash;
        downloads[0].observeWritten = [this](std::vector<char>& block) {
            observed.append(block.data(), block.size());
        };
        downloads[0].restartBody = [this] { observed.clear(); };
    }
    TWatchedDownload(const TWatchedDownload&) = delete;
    TWatchedDownload& operator=(const TWatchedDownload&) = delete;

    TOutputFile file;  // created by the test
    std::vector<TFileDownload> downloads = std::vector<TFileDownload>(1);
    std::string observed;
};

// Three pauses allow three more tries after the first. They are short so that the tests need not
// sit through the production ones.
const TTransferRetries kSoon{
    {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)}};

// A body that stops after 64 KiB for longer than any test waits.
TRoute StalledRoute() {
    TRoute stalled;
    stalled.body = RandomBytes(256 * 1024);
    stalled.stallAfterBytes = 64 * 1024;
    stalled.stallSeconds = 15;
    return stalled;
}

// A transfer the network cut asks again: for the rest where the server's validator (or the
// caller's hash) vouches for the bytes held, else for the whole file, which then starts again
// in the side file and in whatever watches the body.
TEST_F(DownloadTest, ACutTransferGoesOnWhereItBrokeOrStartsAgain) {
    const std::string first = RandomBytes(300 * 1024);
    const std::string changed = "changed " + first.substr(8);
    const std::int64_t cutAt = 100 * 1024;
    using THeaders = std::vector<std::pair<std::string, std::string>>;
    const auto answer = [&](const std::string& body, THeaders headers, bool ranges) {
        TRoute route;
        route.body = body;
        route.headers = std::move(headers);
        route.ranges = ranges;
        return route;
    };
    const THeaders v1{{"ETag", "\"v1\""}};
    const THeaders dated{{"Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT"}};
    struct TRow {
        const char* name;
        std::vector<TRoute> after;  // the answers after the cut one
        THeaders firstHeaders;
        bool verifiedByHash;
        std::string arrives;
        // The Range and If-Range of each later request ("" where none was sent).
        std::vector<std::pair<std::string, std::string>> asked;
    };
    const std::string rest = "bytes=" + std::to_string(cutAt) + "-";
    const TRow rows[] = {
        {"the rest, by its ETag", {answer(first, v1, true)}, v1, false, first, {{rest, "\"v1\""}}},
        {"the rest, by its date",
         {answer(first, dated, true)},
         dated,
         false,
         first,
         {{rest, dated[0].second}}},
        {"the whole file anew once its ETag changed",
         {answer(changed, {{"ETag", "\"v2\""}}, true)},
         v1,
         false,
         changed,
         {{rest, "\"v1\""}}},
        {"the whole file from a server without ranges",
         {answer(first, v1, false)},
         v1,
         false,
         first,
         {{rest, "\"v1\""}}},
        // A server or cache that ignores If-Range after the file was replaced: its part is of the
        // new file, so the side file starts again rather than mixing the two.
        {"a part of another ETag: the whole file anew",
         {[&] {
              TRoute replaced = answer(changed, {{"ETag", "\"v2\""}}, true);
              replaced.ignoreIfRange = true;
              return replaced;
          }(),
          answer(changed, {{"ETag", "\"v2\""}}, true)},
         v1,
         false,
         changed,
         {{rest, "\"v1\""}, {"", ""}}},
        {"a part of another date: the whole file anew",
         {[&] {
              TRoute replaced =
                  answer(changed, {{"Last-Modified", "Tue, 22 Dec 2026 10:00:00 GMT"}}, true);
              replaced.ignoreIfRange = true;
              return replaced;
          }(),
          answer(changed, {{"Last-Modified", "Tue, 22 Dec 2026 10:00:00 GMT"}}, true)},
         dated,
         false,
         changed,
         {{rest, dated[0].second}, {"", ""}}},
        {"a part without the ETag asked for: the whole file anew",
         {[&] {
              TRoute replaced = answer(changed, {}, true);
              replaced.ignoreIfRange = true;
              return replaced;
          }(),
          answer(first, v1, true)},
         v1,
         false,
         first,
         {{rest, "\"v1\""}, {"", ""}}},
        {"no validator: the whole file", {answer(first, {}, true)}, {}, false, first, {{"", ""}}},
        {"no validator but a hash: the rest",
         {answer(first, {}, true)},
         {},
         true,
         first,
         {{rest, ""}}},
        {"a part that does not continue the file: the whole file",
         {[&] {
              TRoute shifted = answer(first, v1, true);
              shifted.rangeShift = 5;
              return shifted;
          }(),
          answer(first, v1, true)},
         v1,
         false,
         first,
         {{rest, "\"v1\""}, {"", ""}}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRoute cut = answer(first, row.firstHeaders, true);
        cut.dropAfterBytes = cutAt;
        TRoute sequence;
        sequence.sequence = {cut};
        sequence.sequence.insert(sequence.sequence.end(), row.after.begin(), row.after.end());
        server->SetRoute("/data/x.dll", sequence);
        server->ClearRequests();

        TWatchedDownload watched(server->Url("/data/x.dll"), row.verifiedByHash);
        ASSERT_TRUE(watched.file.Create(dir.File("x.dll")).Ok());
        std::vector<TFileDownload>& downloads = watched.downloads;
        const std::string& observed = watched.observed;
        std::vector<std::int64_t> received;
        TDownloadObserver observer;
        observer.onProgress = [&received](std::int64_t, std::int64_t count) {
            received.push_back(count);
        };

        ASSERT_TRUE(DownloadAll(TestLibrary(), downloads, 6, observer, kSoon).Ok())
            << downloads[0].result;
        ASSERT_TRUE(watched.file.Commit().Ok());
        EXPECT_TRUE(ReadWholeFile(dir.File("x.dll")) == row.arrives);
        EXPECT_TRUE(observed == row.arrives) << "the observer saw " << observed.size() << " bytes";
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << "the bar went back";
        const std::vector<TLoggedRequest> requests = server->Requests();
        ASSERT_EQ(requests.size(), row.asked.size() + 1);
        EXPECT_FALSE(requests[0].Header("Range"));
        for (std::size_t index = 0; index < row.asked.size(); ++index) {
            SCOPED_TRACE(index + 1);
            EXPECT_EQ(requests[index + 1].Header("Range").value_or(""), row.asked[index].first);
            EXPECT_EQ(requests[index + 1].Header("If-Range").value_or(""), row.asked[index].second);
        }
    }
}

// A body vouched for by the caller's hash alone, resumed with a part that does not match: the
// check fails, and the file is fetched once more from its first byte before the download fails.
TEST_F(DownloadTest, AResumedBodyThatFailsItsCheckIsFetchedWholeOnce) {
    const std::string right = RandomBytes(300 * 1024);
    std::string wrong = right;
    wrong[200 * 1024] = static_cast<char>(~wrong[200 * 1024]);
    const auto answer = [](const std::string& body) {
        TRoute route;
        route.body = body;
        route.ranges = true;
        return route;
    };
    struct TRow {
        const char* name;
        std::string thirdBody;
        bool arrives;
    };
    const TRow rows[] = {{"the whole file is right", right, true},
                         {"the whole file is wrong too", wrong, false}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRoute cut = answer(right);
        cut.dropAfterBytes = 100 * 1024;
        TRoute sequence;
        sequence.sequence = {cut, answer(wrong), answer(row.thirdBody), answer(right)};
        server->SetRoute("/data/x.dll", sequence);
        server->ClearRequests();

        TWatchedDownload watched(server->Url("/data/x.dll"), true);
        ASSERT_TRUE(watched.file.Create(dir.File("x.dll")).Ok());
        std::vector<TFileDownload>& downloads = watched.downloads;
        const std::string& observed = watched.observed;
        downloads[0].check = [&observed, &right]() -> TStepResult {
            return observed == right ? TStepResult()
                                     : TStepResult::Failed("hash", "not the file expected");
        };

        EXPECT_EQ(DownloadAll(TestLibrary(), downloads, 6, {}, kSoon).Ok(), row.arrives)
            << downloads[0].result;
        const std::vector<TLoggedRequest> requests = server->Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_FALSE(requests[0].Header("Range"));
        EXPECT_EQ(requests[1].Header("Range").value_or(""), "bytes=102400-");
        EXPECT_FALSE(requests[2].Header("Range")) << "fetched once more from the first byte";
        if (row.arrives) {
            ASSERT_TRUE(watched.file.Commit().Ok());
            EXPECT_TRUE(ReadWholeFile(dir.File("x.dll")) == right);
        } else {
            EXPECT_EQ(downloads[0].result.Step(), "hash");
        }
    }
}

// Side by side, the first download that fails on its own is the failure of them all; the one
// it stops is marked as stopped, not as failed itself, so no one blames its file.
TEST_F(DownloadTest, TheFirstOwnFailureIsTheFailureOfAllAndStopsTheRest) {
    server->SetRoute("/data/stalled.dll", StalledRoute());
    TRoute missing;
    missing.status = 404;
    server->SetRoute("/data/missing.dll", missing);

    std::vector<TOutputFile> files(2);
    std::vector<TFileDownload> downloads(2);
    const char* const names[] = {"stalled.dll", "missing.dll"};
    for (std::size_t at = 0; at < downloads.size(); ++at) {
        ASSERT_TRUE(files[at].Create(dir.File(names[at])).Ok());
        downloads[at].url = server->Url(std::string("/data/") + names[at]);
        downloads[at].file = &files[at];
    }

    const TStepResult all = DownloadAll(TestLibrary(), downloads, 6, {}, kSoon);
    EXPECT_EQ(all.Step(), "HTTP status") << all;
    EXPECT_EQ(all.Text(), downloads[1].result.Text());
    EXPECT_FALSE(IsCancelledDownload(downloads[1].result));
    EXPECT_TRUE(IsCancelledDownload(downloads[0].result)) << downloads[0].result;
}

// The window's single download resumes as well, with the pauses of the production build.
TEST_F(DownloadTest, DownloadFileGoesOnAfterACut) {
    const std::string body = RandomBytes(300 * 1024);
    TRoute whole;
    whole.body = body;
    whole.headers = {{"ETag", "\"v1\""}};
    whole.ranges = true;
    TRoute cut = whole;
    // The cut after 204800 of 307200 bytes is what the second request's "bytes=204800-" continues.
    // The ETag is the same in both answers, so the bytes already held remain usable.
    cut.dropAfterBytes = 200 * 1024;
    TRoute sequence;
    sequence.sequence = {cut, whole};
    server->SetRoute("/data/x.dll", sequence);

    ASSERT_TRUE(Download("/data/x.dll", dir.File("x.dll")));
    EXPECT_TRUE(ReadWholeFile(dir.File("x.dll")) == body);
    const std::vector<TLoggedRequest> requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range").value_or(""), "bytes=204800-");
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), 100);
}

// Only a success (2xx) carries the file, and only as the resource's own bytes: a 304, a
// redirect without a usable target, an error page or a compressed body never becomes the file.
TEST_F(DownloadTest, OnlyASuccessOfTheBytesThemselvesIsTheFile) {
    using THeaders = std::vector<std::pair<std::string, std::string>>;
    struct TRow {
        const char* name;
        int status;
        THeaders headers;
        std::int64_t announcedLength;
        bool isTheFile;
    };
    const TRow rows[] = {
        {"200", 200, {}, -1, true},
        {"299", 299, {}, -1, true},
        {"200 as identity", 200, {{"Content-Encoding", "identity"}}, -1, true},
        {"304 announcing a body it never sends", 304, {}, 5, false},
        {"304 announcing none", 304, {}, 0, false},
        {"302 with an empty Location", 302, {{"Location", ""}}, -1, false},
        {"305, never followed", 305, {{"Location", "/data/y.dll"}}, -1, false},
        {"399", 399, {}, -1, false},
        {"400", 400, {}, -1, false},
        {"200 in gzip", 200, {{"Content-Encoding", "gzip"}}, -1, false},
        {"200 in identity and gzip", 200, {{"Content-Encoding", "identity, GZIP"}}, -1, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TRoute route;
        route.status = row.status;
        route.body = std::string("<html>body of ") + row.name + "</html>";
        route.headers = row.headers;
        route.announcedLength = row.announcedLength;
        server->SetRoute("/data/x.dll", route);
        for (const bool sideBySide : {false, true}) {
            SCOPED_TRACE(sideBySide ? "side by side" : "DownloadFile");
            WriteWholeFile(dir.File("x.dll"), "previous content");
            const bool done =
                sideBySide
                    ? DownloadOneOfSeveral(server->Url("/data/x.dll"), dir.File("x.dll")).Ok()
                    : Download("/data/x.dll", dir.File("x.dll"));
            EXPECT_EQ(done, row.isTheFile);
            EXPECT_EQ(ReadWholeFile(dir.File("x.dll")),
                      row.isTheFile ? route.body : "previous content");
        }
    }
}

TEST_F(DownloadTest, AFailureSaysWhichStepFailedAndWhy) {
    TRoute missing;
    missing.status = 404;
    missing.reason = "Not Here";
    missing.body = "gone";
    server->SetRoute("/data/missing.dll", missing);
    TRoute unframed;
    unframed.body = "body";
    unframed.sendContentLength = false;
    server->SetRoute("/data/unframed.dll", unframed);
    struct TRow {
        const char* path;
        std::string dest;
        const char* step;
        const char* reasonPart;
    };
    const TRow rows[] = {
        {"/data/missing.dll", dir.File("x.dll"), "HTTP status", "404 Not Here"},
        {"/data/unframed.dll", dir.File("x.dll"), "answer", "framing"},
        {"/data/missing.dll", dir.File("gone/x.dll"), "open folder", "No such file"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.path);
        const TStepResult result =
            DownloadToFile(TestLibrary(), server->Url(row.path), row.dest, nullptr);
        EXPECT_EQ(result.Step(), row.step) << result;
        EXPECT_NE(result.Reason().find(row.reasonPart), std::string::npos) << result;
    }
}

// Each try of a transfer the network keeps cutting ends the same way; after the last one the
// download fails and leaves nothing of its own. A fifth request is refused, which ends a loop
// that would ask without end.
TEST_F(DownloadTest, BrokenTransfersLeaveNoFileAndKeepThePreviousOne) {
    TRoute dropped;
    dropped.body = RandomBytes(256 * 1024);
    dropped.dropAfterBytes = 100 * 1024;
    TRoute refused;
    refused.status = 404;
    TRoute droppedFourTimes;
    droppedFourTimes.sequence = {dropped, dropped, dropped, dropped, refused};
    server->SetRoute("/data/stalled.dll", StalledRoute());

    THttpTimeouts quick;
    quick.stallSeconds = 2;
    const TTransferRetries soon{{std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(10)}};
    WriteWholeFile(dir.File("previous.dll"), "previous content");
    for (const std::string& dest : {dir.File("dropped.dll"), dir.File("previous.dll")}) {
        server->SetRoute("/data/dropped.dll", droppedFourTimes);
        server->ClearRequests();
        EXPECT_TRUE(DownloadToFile(TestLibrary(), server->Url("/data/dropped.dll"), dest, nullptr,
                                   quick, soon)
                        .Failed());
        EXPECT_EQ(server->Requests().size(), 4u) << "the first try and three more";
    }
    EXPECT_EQ(ReadWholeFile(dir.File("previous.dll")), "previous content");

    // The window's downloads use the production time-outs; the layer takes a shorter one here.
    EXPECT_TRUE(DownloadToFile(TestLibrary(), server->Url("/data/stalled.dll"),
                               dir.File("stalled.dll"), nullptr, quick, TTransferRetries{{}})
                    .Failed());
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"previous.dll"});
}

TEST_F(DownloadTest, WindowEventsAreProcessedWhileTheBodyArrives) {
    TRoute slow;
    slow.body = RandomBytes(128 * 1024);
    slow.stallAfterBytes = 32 * 1024;
    slow.stallSeconds = 1;
    server->SetRoute("/data/slow.dll", slow);
    bool downloading = false;
    bool firedDuringDownload = false;
    // Due after 200 ms, while the server rests for a second in the middle of the body. It can see
    // `downloading` as true only if DownloadFile runs the event loop while it waits.
    QTimer::singleShot(200, [&] { firedDuringDownload = downloading; });

    downloading = true;
    ASSERT_TRUE(Download("/data/slow.dll", dir.File("slow.dll")));
    downloading = false;
    EXPECT_TRUE(firedDuringDownload);
}

TEST(ProgressPosition, RoundsToNearestWithHalvesToEven) {
    struct TCase {
        std::int64_t length;
        std::int64_t count;
        int position;
    };
    // Halves go to the even neighbour: 505 of 1000 is 50.5 and gives 50, while 515 is 51.5 and
    // gives 52. In the same way 5 gives 0, 15 and 25 both give 2, and 995 gives 100. The 2^40 row
    // needs 64-bit arithmetic.
    const TCase cases[] = {
        {1000, 0, 0},    {1000, 333, 33},   {1000, 505, 50},
        {1000, 515, 52}, {1000, 1000, 100}, {1000, 5, 0},
        {1000, 15, 2},   {1000, 25, 2},     {1000, 995, 100},
        {3, 1, 33},      {3, 2, 67},        {std::int64_t{1} << 40, std::int64_t{1} << 39, 50},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::to_string(row.count) + " of " + std::to_string(row.length));
        EXPECT_EQ(ProgressPosition(row.length, row.count), row.position);
    }
}

TEST(ReceiveHandler, MovesTheBarOnlyWithAnAnnouncedLength) {
    TFormMain form;
    auto* bar = form.findChild<QProgressBar*>("pbProgress");
    form.HandleReceiveData(1000, 0);
    EXPECT_EQ(bar->value(), 0);
    form.HandleReceiveData(1000, 333);
    EXPECT_EQ(bar->value(), 33);
    // A length of -1 stands for an answer without an announced one. The count of 900 must then
    // leave the bar at 33, where 333 of 1000 had put it.
    form.HandleReceiveData(-1, 900);
    EXPECT_EQ(bar->value(), 33);
    form.HandleReceiveData(1000, 1000);
    EXPECT_EQ(bar->value(), 100);
}

}  // namespace
