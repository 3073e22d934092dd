#include <curl/curl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "transfer/http_request.h"
#include "transfer/proxy_rules.h"

namespace {

using TReceiveCalls = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What one request left behind: the result, the body bytes in order of arrival, and the (length,
// count) pairs of the receive callback, where length is -1 when unknown and count is the running
// total.
struct TFetch {
    THttpResult result;
    std::string body;
    TReceiveCalls receiveCalls;
};

class HttpRequestTest : public testing::Test {
  protected:
    // The folder comes first because the server is built on its path, and TearDownTestSuite() goes
    // the other way round so that the folder outlives the server.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TTempDir>();
        server_ = std::make_unique<TTestServer>(dir_->Path());
    }
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }
    void SetUp() override {
        // Routes and log are shared state: a route left by another test could answer here, and old
        // entries would break the exact comparisons of requested paths.
        server_->ClearRoutes();
        server_->ClearRequests();
    }

    static TTestServer& Server() { return *server_; }

    // Trusts only the test server's CA file. Tests that need another trust or time-out change the
    // returned copy, so nothing carries over to the next request.
    static THttpRequest Request(const std::string& url) {
        THttpRequest request;
        request.url = url;
        request.caFile = server_->CaFile();
        request.timeouts = {5, 5};
        return request;
    }

    static TFetch Fetch(THttpRequest request) {
        TFetch fetch;
        request.onReceive = [&fetch](std::int64_t length, std::int64_t count) {
            fetch.receiveCalls.emplace_back(length, count);
        };
        fetch.result =
            HttpGet(TestLibrary(), request, [&fetch](const char* data, std::size_t size) {
                fetch.body.append(data, size);
                return true;
            });
        return fetch;
    }

    static TFetch FetchPath(const std::string& path) { return Fetch(Request(server_->Url(path))); }

    static void Redirect(const std::string& path, const std::string& target, int status = 302) {
        TRoute route;
        route.status = status;
        // The hop has a body of its own, so a client that handed it over along with the final one
        // would be caught by the body comparison.
        route.body = "redirect body";
        route.headers = {{"Location", target}};
        server_->SetRoute(path, route);
    }

    static void Answer(const std::string& path, const std::string& body) {
        TRoute route;
        route.body = body;
        server_->SetRoute(path, route);
    }

  private:
    static inline std::unique_ptr<TTempDir> dir_;
    static inline std::unique_ptr<TTestServer> server_;
};

using TCurlEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A write callback for plain libcurl. It must return the number of bytes it was given, as any
// other number makes libcurl end the transfer with a write error.
std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// --- Redirects -------------------------------------------------------------------------------

TEST_F(HttpRequestTest, FollowsEachRedirectStatusAndKeepsOnlyTheFinalBody) {
    for (int status : {300, 301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        Server().ClearRequests();
        Redirect("/hop", "/final", status);
        Answer("/final", "final body");

        const TFetch fetch = FetchPath("/hop");

        EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
        EXPECT_EQ(fetch.result.status, 200);
        EXPECT_EQ(fetch.result.statusText, "OK");
        EXPECT_EQ(fetch.body, "final body");
        EXPECT_EQ(Server().RequestedPaths(), (std::vector<std::string>{"/hop", "/final"}));
    }
}

TEST_F(HttpRequestTest, FollowsAnAbsoluteLocation) {
    Redirect("/hop", Server().Url("/final"));
    Answer("/final", "final body");

    const TFetch fetch = FetchPath("/hop");

    EXPECT_EQ(fetch.result.status, 200) << fetch.result.Failure();
    EXPECT_EQ(fetch.body, "final body");
}

TEST_F(HttpRequestTest, OtherThreeHundredsAreTheFinalAnswer) {
    for (int status : {304, 305, 306}) {
        SCOPED_TRACE(status);
        Server().ClearRequests();
        Redirect("/hop", "/final", status);
        Answer("/final", "final body");

        const TFetch fetch = FetchPath("/hop");

        EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
        EXPECT_EQ(fetch.result.status, status);
        // A 304 carries no body by definition; the others hand theirs over.
        EXPECT_EQ(fetch.body, status == 304 ? "" : "redirect body");
        EXPECT_TRUE(fetch.receiveCalls.empty());
        EXPECT_EQ(Server().RequestedPaths(), (std::vector<std::string>{"/hop"}));
    }
}

TEST_F(HttpRequestTest, RedirectWithoutLocationIsTheFinalAnswer) {
    TRoute route;
    route.status = 302;
    route.body = "no location";
    Server().SetRoute("/hop", route);

    const TFetch fetch = FetchPath("/hop");

    EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
    EXPECT_EQ(fetch.result.status, 302);
    EXPECT_EQ(fetch.body, "no location");
}

TEST_F(HttpRequestTest, FollowsFiveRedirectsInARowButNotSix) {
    for (int redirects : {5, 6}) {
        SCOPED_TRACE(redirects);
        Server().ClearRoutes();
        Server().ClearRequests();
        for (int hop = 0; hop < redirects; ++hop) {
            Redirect("/chain/" + std::to_string(hop), "/chain/" + std::to_string(hop + 1));
        }
        Answer("/chain/" + std::to_string(redirects), "end of chain");

        const TFetch fetch = FetchPath("/chain/0");

        if (redirects == 5) {
            EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
            EXPECT_EQ(fetch.result.status, 200);
            EXPECT_EQ(fetch.body, "end of chain");
            EXPECT_EQ(Server().RequestedPaths().size(), 6u);
        } else {
            EXPECT_TRUE(fetch.result.Failed());
            EXPECT_EQ(fetch.body, "");
            EXPECT_EQ(Server().RequestedPaths().size(), 6u)
                << "the sixth target must not be asked for";
        }
    }
}

TEST_F(HttpRequestTest, RedirectTargetKeepsItsQueryAsSentAndDropsItsFragment) {
    struct TCase {
        const char* location;
        const char* arrives;
    };
    const TCase cases[] = {
        {"/cdn/f.exe?sig=ab%2Fc%3D%3D&e=1&x=a+b#part", "/cdn/f.exe?sig=ab%2Fc%3D%3D&e=1&x=a+b"},
        {"/cdn/f.exe?a=?b/c:@!$'()*,;&next=%7e", "/cdn/f.exe?a=?b/c:@!$'()*,;&next=%7e"},
        {"/cdn/f%20g.exe?q=\"<>^`{|}&p=100%", "/cdn/f%20g.exe?q=%22%3C%3E%5E%60%7B%7C%7D&p=100%25"},
        {"/cdn/f.exe#a?b", "/cdn/f.exe"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.location);
        Server().ClearRequests();
        Redirect("/hop", row.location);
        Redirect("/absolute", Server().Url(row.location));
        Answer("/cdn/f.exe", "signed");
        Answer("/cdn/f g.exe", "signed");

        for (const char* start : {"/hop", "/absolute"}) {
            SCOPED_TRACE(start);
            Server().ClearRequests();
            const TFetch fetch = FetchPath(start);

            EXPECT_EQ(fetch.result.status, 200) << fetch.result.Failure();
            EXPECT_EQ(fetch.body, "signed");
            EXPECT_EQ(Server().RequestedPaths(), (std::vector<std::string>{start, row.arrives}));
        }
    }
}

// The plain listener answers like the main port, so only the rule itself stops the request
// there, whatever libcurl's own protocol options allow.
TEST_F(HttpRequestTest, RedirectThatLeavesHttpsFails) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(Server().PlainPort());
    Answer("/final", "final body");
    for (const std::string& target :
         {plain + "/final",
          "HTTP://127.0.0.1:" + std::to_string(Server().PlainPort()) + "/final"}) {
        SCOPED_TRACE(target);
        Server().ClearRequests();
        Redirect("/hop", target);

        const TFetch fetch = FetchPath("/hop");

        EXPECT_TRUE(fetch.result.Failed());
        EXPECT_EQ(fetch.body, "");
        // The hop alone in the log shows that the client stopped before connecting, not merely
        // that it threw the answer away.
        EXPECT_EQ(Server().RequestedPaths(), (std::vector<std::string>{"/hop"}))
            << "the plain listener was asked";
    }
    // The listener would have answered a client that went there.
    std::string body;
    TCurlEasy curl(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, (plain + "/final").c_str());
    // Keeps proxy variables in the environment from sending this request elsewhere.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendTo);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    EXPECT_EQ(body, "final body");
}

TEST_F(HttpRequestTest, CookieOfARedirectReachesItsTargetOnly) {
    TRoute route;
    route.status = 302;
    route.headers = {{"Set-Cookie", "sezeni=abc123; Path=/"}, {"Location", "/final"}};
    Server().SetRoute("/login", route);
    Answer("/final", "final body");

    const TFetch first = FetchPath("/login");
    const TFetch second = FetchPath("/final");

    ASSERT_FALSE(first.result.Failed()) << first.result.Failure();
    ASSERT_FALSE(second.result.Failed()) << second.result.Failure();
    const std::vector<TLoggedRequest> requests = Server().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].Header("Cookie"));
    EXPECT_EQ(requests[1].Header("Cookie").value_or(""), "sezeni=abc123");
    EXPECT_FALSE(requests[2].Header("Cookie")) << "cookies live within one request only";
    EXPECT_EQ(requests[2].clientPort, requests[1].clientPort)
        << "the second request came on the connection that carried the cookie";
}

// --- Statuses and what is sent ---------------------------------------------------------------

TEST_F(HttpRequestTest, ErrorStatusesGiveCodeAndStatusText) {
    struct TCase {
        int status;
        std::string reason;
        std::string expectedText;
    };
    const TCase cases[] = {
        {500, "", "Internal Server Error"},
        {503, "Server je přetížen", "Server je přetížen"},
        {410, "Gone Fishing", "Gone Fishing"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.status);
        TRoute route;
        route.status = row.status;
        route.reason = row.reason;
        route.body = "error page";
        Server().SetRoute("/broken", route);

        const TFetch fetch = FetchPath("/broken");

        EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
        EXPECT_EQ(fetch.result.status, row.status);
        EXPECT_EQ(fetch.result.statusText, row.expectedText);
        EXPECT_EQ(fetch.body, "error page");
        EXPECT_TRUE(fetch.receiveCalls.empty());
    }
}

TEST_F(HttpRequestTest, MissingFileGives404AndItsPage) {
    const TFetch fetch = FetchPath("/data/missing.exe");

    EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
    EXPECT_EQ(fetch.result.status, 404);
    EXPECT_EQ(fetch.result.statusText, "Not Found");
    EXPECT_EQ(fetch.body, "Not Found");
    EXPECT_TRUE(fetch.receiveCalls.empty());
}

// Keeps the names in the order in which they arrived, so the comparisons below cover order as well
// as presence.
std::vector<std::string> HeaderNames(const TLoggedRequest& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
        names.push_back(header.first);
    }
    return names;
}

TEST_F(HttpRequestTest, InformationRequestSendsAcceptAndDownloadDoesNot) {
    Server().PutFile("/data/info.php", "<a/>");
    THttpRequest info = Request(Server().Url("/data/info.php"));
    info.sendAcceptHeader = true;
    ASSERT_EQ(Fetch(info).result.status, 200);
    ASSERT_EQ(FetchPath("/data/info.php").result.status, 200);

    const std::vector<TLoggedRequest> requests = Server().Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const TLoggedRequest& request : requests) {
        EXPECT_EQ(request.method, "GET");
        // rfind() with position 0 can match only at the start, which makes this a prefix test that
        // leaves the rest of the value open.
        EXPECT_EQ(request.Header("User-Agent").value_or("").rfind("Aktualizace/", 0), 0u);
    }
    EXPECT_EQ(requests[0].Header("Accept").value_or(""), "*/*");
    // The whole list is compared, so a header that a changed libcurl option adds to requests would
    // fail here.
    EXPECT_EQ(HeaderNames(requests[0]), (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
    EXPECT_EQ(HeaderNames(requests[1]), (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(HttpRequestTest, PathIsSentPercentEncoded) {
    Server().PutFile("/data/my file čA.dll", "content");

    const TFetch fetch = FetchPath("/data/my file č%41.dll");

    EXPECT_EQ(fetch.result.status, 200) << fetch.result.Failure();
    EXPECT_EQ(fetch.body, "content");
    EXPECT_EQ(Server().RequestedPaths(),
              (std::vector<std::string>{"/data/my%20file%20%C4%8D%41.dll"}));
}

// --- Certificates ----------------------------------------------------------------------------

TEST_F(HttpRequestTest, RefusedCertificatesFail) {
    struct TCase {
        const char* name;
        int port;
        bool trustTestCa;
    };
    const TCase cases[] = {
        {"unknown CA", Server().UnknownCaPort(), true},
        {"wrong host name", Server().WrongHostPort(), true},
#ifndef _WIN32
        // Wine's own check of a chain without a CA file accepts any certificate, so only a real
        // Windows could show this one.
        {"test CA not trusted by the system store", Server().Port(), false},
#endif
    };
    Server().PutFile("/data/a.txt", "secret");
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // The host name is the same in every row, so a refusal comes from the port's certificate
        // or from the trust given.
        THttpRequest request = Request("https://" + std::string(kTestServerHostName) + ":" +
                                       std::to_string(row.port) + "/data/a.txt");
        if (!row.trustTestCa) {
            // An empty CA file means the system's own store, which does not know the test CA.
            request.caFile.clear();
        }

        const TFetch fetch = Fetch(request);

        EXPECT_TRUE(fetch.result.Failed());
        // A status of 0 means that no HTTP answer was received at all.
        EXPECT_EQ(fetch.result.status, 0);
        EXPECT_EQ(fetch.body, "");
    }
    // Checked once for all rows: the certificate is refused during the handshake, before the
    // request with its path and headers is sent.
    EXPECT_TRUE(Server().Requests().empty());
}

// Where libcurl looks for CAs when told nothing, as this build of it names them: a folder and
// a bundle file, each empty when there is none.
struct TDefaultCaStore {
    std::string folder;
    std::string bundle;
};

TDefaultCaStore DefaultCaStore() {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    // Either text stays empty when libcurl has no such default or the query fails, so callers need
    // only test for emptiness.
    TDefaultCaStore store;
    char* value = nullptr;
    if (curl != nullptr && curl_easy_getinfo(curl.get(), CURLINFO_CAPATH, &value) == CURLE_OK &&
        value != nullptr) {
        // Copied at once, since the pointer belongs to the curl handle, which is released when
        // this function returns.
        store.folder = value;
    }
    // Reset so that a second query that sets nothing cannot pass the folder off as the bundle.
    value = nullptr;
    if (curl != nullptr && curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &value) == CURLE_OK &&
        value != nullptr) {
        store.bundle = value;
    }
    return store;
}

#ifdef _WIN32
// Schannel checks servers against the Windows certificate store only while libcurl names no
// CA file or folder of its own; a cross-build finds the build machine's and compiles it in.
TEST(WindowsTrust, LibcurlNamesNoCaFileOrFolderOfItsOwn) {
    const TDefaultCaStore store = DefaultCaStore();
    EXPECT_EQ(store.bundle, "");
    EXPECT_EQ(store.folder, "");
}
#else
// The stream buffers the text and hands it over on flush(), so an error from the kernel shows only
// there. That matters for the files under /proc, which take or refuse their content as it is
// written.
bool WriteSmallFile(const std::string& path, const std::string& content) {
    std::ofstream out(path);
    out << content;
    return static_cast<bool>(out.flush());
}

// Mounts made after this stay in this process: the machine's folders look the same to everyone
// else. Without the right to make one, a user namespace of the test's own grants it.
bool EnterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Both ids are read before the user namespace is entered, because inside it they have no
        // mapping yet and would read as the overflow id.
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        // The order counts: an unprivileged process may write gid_map only after setgroups is
        // denied. Each map line holds the inner id, the outer id and a count, so user 1000 writes
        // "0 1000 1" and becomes root inside the namespace, with the right to mount there.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !WriteSmallFile("/proc/self/setgroups", "deny") ||
            !WriteSmallFile("/proc/self/uid_map", "0 " + uid + " 1") ||
            !WriteSmallFile("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    // A new mount namespace starts as a copy whose mounts may still be shared with the original.
    // Making the whole tree private stops the later bind mount from spreading back to the machine.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// NoNamespace is kept apart from Failed so that a system that forbids namespaces leads to a
// skipped test instead of a wrong verdict about trust.
enum class TProbe { Passed, Failed, NoNamespace };

// Runs `probe` in a child process that sees `replacement` in place of `folder`.
TProbe RunWithFolderReplaced(const std::string& folder, const std::string& replacement,
                             const std::function<bool()>& probe) {
    // The exit code is all that comes back from the child. What the probe writes to memory, such
    // as a received body, stays in the child's copy, so the probe has to decide the outcome
    // itself.
    constexpr int kPassed = 0;
    constexpr int kFailed = 1;
    constexpr int kNoNamespace = 2;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves at once, running no destructor of the parent's objects.
        if (!EnterPrivateMountNamespace() ||
            mount(replacement.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(kNoNamespace);
        }
        // The probe runs only once the replacement is mounted, so it cannot see the real folder.
        _exit(probe() ? kPassed : kFailed);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated; the loop is skipped when
    // fork() failed.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A verdict needs a child that ended by itself with one of the two probe codes. A failed fork,
    // an end by a signal and the namespace code are all reported as NoNamespace.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace) {
        return TProbe::NoNamespace;
    }
    return WEXITSTATUS(status) == kPassed ? TProbe::Passed : TProbe::Failed;
}

// The system store is a CA folder that holds the server's unknown CA, in a mount namespace of
// the test's own; the machine's store is never touched.
TEST_F(HttpRequestTest, NamedCaFileIsTheOnlyTrust) {
    const TDefaultCaStore store = DefaultCaStore();
    if (store.folder.empty()) {
        GTEST_SKIP() << "this libcurl has no default CA folder that could widen the trust";
    }
    // The foreign store holds the unknown CA as a hashed folder and, when the default bundle
    // lies in the folder, under the bundle's name too.
    TTempDir foreignStore;
    std::filesystem::copy_file(Server().UnknownCaFile(), foreignStore.File("foreign.pem"));
    const std::string rehash =
        std::string(TEST_OPENSSL) + " rehash '" + foreignStore.Path() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(rehash.c_str()), 0) << rehash;
    const std::filesystem::path bundle = store.bundle;
    if (!store.bundle.empty() && bundle.parent_path() == std::filesystem::path(store.folder)) {
        std::filesystem::copy_file(Server().UnknownCaFile(),
                                   foreignStore.File(bundle.filename().string()));
    }
    Server().PutFile("/data/a.txt", "content");

    struct TCase {
        const char* name;
        int port;
        bool namesTheTestCa;
        TProbe expected;
    };
    const TCase cases[] = {
        {"named file: a CA only the system store holds is refused", Server().UnknownCaPort(), true,
         TProbe::Failed},
        {"named file: its own CA is trusted", Server().Port(), true, TProbe::Passed},
        {"no file: the system store's CA is trusted", Server().UnknownCaPort(), false,
         TProbe::Passed},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        THttpRequest request =
            Request("https://127.0.0.1:" + std::to_string(row.port) + "/data/a.txt");
        if (!row.namesTheTestCa) {
            request.caFile.clear();
        }

        const TProbe probe = RunWithFolderReplaced(store.folder, foreignStore.Path(), [&request] {
            std::string body;
            const THttpResult result =
                HttpGet(TestLibrary(), request, [&body](const char* data, std::size_t size) {
                    body.append(data, size);
                    return true;
                });
            return !result.Failed() && result.status == 200 && body == "content";
        });

        if (probe == TProbe::NoNamespace) {
            GTEST_SKIP() << "the system lets this test make no mount namespace";
        }
        EXPECT_EQ(probe, row.expected);
    }
}
#endif

// --- Broken transfers ------------------------------------------------------------------------

TEST_F(HttpRequestTest, StallLongerThanTheTimeoutFails) {
    // Two places to stall: before any header, when no answer has begun, and in the body, after
    // "012" has been sent. The time-out has to cover both.
    TRoute beforeHeaders;
    beforeHeaders.body = "late";
    beforeHeaders.stallBeforeHeadersSeconds = 10;
    Server().SetRoute("/stall/headers", beforeHeaders);
    TRoute midBody;
    midBody.body = "0123456789";
    midBody.stallAfterBytes = 3;
    midBody.stallSeconds = 10;
    Server().SetRoute("/stall/body", midBody);

    // curl averages the speed over a few seconds, so the stalls last well beyond the time-out.
    for (const char* path : {"/stall/headers", "/stall/body"}) {
        SCOPED_TRACE(path);
        THttpRequest request = Request(Server().Url(path));
        request.timeouts.stallSeconds = 1;

        const TFetch fetch = Fetch(request);

        EXPECT_TRUE(fetch.result.Failed());
        // The three bytes sent before the stall may have been handed over, so only the complete
        // body is ruled out.
        EXPECT_NE(fetch.body, midBody.body);
    }
}

TEST_F(HttpRequestTest, WholeRequestLimitSpansRedirectsAndIsOffByDefault) {
    // Each hop answers well within the limit; together they take longer.
    for (int hop = 0; hop < 3; ++hop) {
        TRoute route;
        route.status = 302;
        route.headers = {{"Location", "/slow/" + std::to_string(hop + 1)}};
        route.stallBeforeHeadersSeconds = 0.8;
        Server().SetRoute("/slow/" + std::to_string(hop), route);
    }
    TRoute trickled;
    trickled.body = "0123456789";
    trickled.trickleBytesPerSecond = 8;
    Server().SetRoute("/slow/3", trickled);

    struct TCase {
        const char* name;
        long totalSeconds;
        bool fails;
    };
    for (const TCase& row : {TCase{"limited", 2, true}, TCase{"no limit", 0, false}}) {
        SCOPED_TRACE(row.name);
        THttpRequest request = Request(Server().Url("/slow/0"));
        request.timeouts.totalSeconds = row.totalSeconds;

        const TFetch fetch = Fetch(request);

        if (row.fails) {
            EXPECT_EQ(fetch.result.Failure().Reason(),
                      "The server did not send its whole answer within 2 seconds");
        } else {
            EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
            EXPECT_EQ(fetch.body, "0123456789");
        }
    }
}

TEST_F(HttpRequestTest, ShortStallWithinTheTimeoutPasses) {
    TRoute route;
    route.body = "0123456789";
    route.stallAfterBytes = 3;
    route.stallSeconds = 1;
    Server().SetRoute("/pause", route);

    const TFetch fetch = FetchPath("/pause");

    EXPECT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
    EXPECT_EQ(fetch.body, "0123456789");
}

TEST_F(HttpRequestTest, BodyShorterThanAnnouncedFails) {
    // Two ways to fall short of 1000 bytes: the connection is dropped after 400 of them, or a body
    // of only 100 is sent under an announced length of 1000.
    TRoute dropped;
    dropped.body = std::string(1000, 'x');
    dropped.dropAfterBytes = 400;
    Server().SetRoute("/dropped", dropped);
    TRoute short_;
    short_.body = std::string(100, 'x');
    short_.announcedLength = 1000;
    Server().SetRoute("/short", short_);

    for (const char* path : {"/dropped", "/short"}) {
        SCOPED_TRACE(path);
        const TFetch fetch = FetchPath(path);

        EXPECT_TRUE(fetch.result.Failed());
        // The header arrived, so the status is 200 although the transfer failed. Callers must ask
        // Failed() before they trust a 200.
        EXPECT_EQ(fetch.result.status, 200);
        EXPECT_LT(fetch.body.size(), 1000u);
    }
}

// Whole means as many bytes as announced arrived, whatever libcurl makes of the answer: it reads
// no body after a 204 or 304 and reads to the close past a length it cannot read, and a close
// ends either as cleanly as a whole body.
TEST_F(HttpRequestTest, ABodyIsWholeOnlyWhenItsCountIsTheAnnouncedOne) {
    struct TRow {
        const char* name;
        TRoute route;
        const char* whyNotWhole;  // empty: whole
    };
    const auto route = [](int status, std::string body) {
        TRoute answer;
        answer.status = status;
        answer.body = std::move(body);
        return answer;
    };
    // 2^64 + 102400 announced, the connection closed after 102400: read into 64 bits, a
    // 20-digit length wraps to what arrived.
    TRoute wrapped = route(200, std::string(102400, 'w'));
    wrapped.headers = {{"Content-Length", "18446744073709654016"}};
    wrapped.sendContentLength = false;
    const TRow rows[] = {
        {"200 with its length", route(200, "12345"), ""},
        {"304 announcing 5 bytes", route(304, "12345"), "after 0 of 5 announced bytes"},
        {"204 announcing 5 bytes", route(204, "12345"), "after 0 of 5 announced bytes"},
        {"2^64 + 102400 announced, cut after 102400", wrapped,
         "Content-Length cannot be read exactly"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        Server().SetRoute("/counted", row.route);

        const TFetch fetch = FetchPath("/counted");

#ifdef _WIN32
        // Schannel under Wine breaks off at the close after a length it cannot read: a failed
        // transfer, not a whole body either.
        if (fetch.result.Failed() && !row.route.sendContentLength) {
            EXPECT_FALSE(fetch.result.Whole());
            continue;
        }
#endif
        ASSERT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
        EXPECT_EQ(fetch.result.Whole(), *row.whyNotWhole == '\0') << fetch.result.WhyNotWhole();
        EXPECT_NE(fetch.result.WhyNotWhole().Reason().find(row.whyNotWhole), std::string::npos)
            << fetch.result.WhyNotWhole();
    }
}

TEST_F(HttpRequestTest, WriterRefusalAbortsTheTransfer) {
    Server().PutFile("/data/big.bin", std::string(1 << 20, 'b'));
    std::size_t pieces = 0;

    const THttpResult result = HttpGet(TestLibrary(), Request(Server().Url("/data/big.bin")),
                                       [&pieces](const char*, std::size_t) {
                                           ++pieces;
                                           return false;
                                       });

    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(pieces, 1u);
}

// --- The receive callback --------------------------------------------------------------------

TEST_F(HttpRequestTest, ReceiveCallbackReportsAnnouncedLengthAndRunningTotal) {
    const std::string body(100000, 'd');
    struct TCase {
        const char* name;
        bool sendLength;
        std::int64_t expectedLength;
    };
    for (const TCase& row : {TCase{"with length", true, 100000}, TCase{"without", false, -1}}) {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        // Wine's Schannel does not report the server's close_notify, so a body that ends with
        // the connection always fails there ("Failure when receiving data from the peer").
        if (!row.sendLength) {
            continue;
        }
#endif
        TRoute route;
        route.body = body;
        route.sendContentLength = row.sendLength;
        Server().SetRoute("/body", route);

        const TFetch fetch = FetchPath("/body");

        ASSERT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
        EXPECT_EQ(fetch.body, body);
        const TReceiveCalls& calls = fetch.receiveCalls;
        ASSERT_GE(calls.size(), 3u) << "the body comes in several pieces";
        EXPECT_EQ(calls.front(), std::make_pair(row.expectedLength, std::int64_t{0}));
        EXPECT_EQ(calls.back(), std::make_pair(row.expectedLength, std::int64_t{100000}));
        for (std::size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].first, row.expectedLength);
            EXPECT_GT(calls[i].second, calls[i - 1].second);
        }
    }
}

TEST_F(HttpRequestTest, ReceiveCallbackForAnEmptyBodyAnnouncesNoLength) {
    Answer("/empty", "");

    const TFetch fetch = FetchPath("/empty");

    ASSERT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
    EXPECT_EQ(fetch.receiveCalls, (TReceiveCalls{{-1, 0}}));
}

TEST_F(HttpRequestTest, ReceiveCallbackSkipsTheRedirectHop) {
    Redirect("/hop", "/final");
    Answer("/final", "12345");

    const TFetch fetch = FetchPath("/hop");

    ASSERT_FALSE(fetch.result.Failed()) << fetch.result.Failure();
    EXPECT_EQ(fetch.receiveCalls, (TReceiveCalls{{5, 0}, {5, 5}}));
}

// --- Connections -----------------------------------------------------------------------------

TEST_F(HttpRequestTest, LaterRequestsReuseTheConnection) {
    Server().PutFile("/data/a.txt", "A");
    Server().PutFile("/data/b.txt", "B");

    const TFetch first = FetchPath("/data/a.txt");
    const TFetch second = FetchPath("/data/b.txt");
    const TFetch third = FetchPath("/data/a.txt");

    ASSERT_FALSE(first.result.Failed()) << first.result.Failure();
    ASSERT_FALSE(second.result.Failed()) << second.result.Failure();
    ASSERT_FALSE(third.result.Failed()) << third.result.Failure();
    EXPECT_EQ(second.body, "B");
    const std::vector<TLoggedRequest> requests = Server().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].clientPort, 0);
    EXPECT_EQ(requests[1].clientPort, requests[0].clientPort);
    EXPECT_EQ(requests[2].clientPort, requests[0].clientPort);
}

// Gathers the client ports of accepted connections and passes over other events. As a set it can
// be compared directly with an earlier one to see whether any connection was added.
std::set<int> AcceptedPorts(const TTestServer& server) {
    std::set<int> ports;
    for (const TConnectionEvent& event : server.Connections()) {
        if (event.accepted) {
            ports.insert(event.clientPort);
        }
    }
    return ports;
}

std::set<int> OpenedPorts(const TTestServer& server) {
    std::set<int> ports;
    for (const TConnectionEvent& event : server.Connections()) {
        if (event.opened) {
            ports.insert(event.clientPort);
        }
    }
    return ports;
}

bool Discard(const char*, std::size_t) {
    return true;
}

// Three requests side by side after the document, each on its own path.
std::vector<THttpResult> ThreeSideBySide(const std::function<THttpRequest(int)>& request) {
    std::vector<THttpJob> jobs;
    for (int index = 0; index < 3; ++index) {
        jobs.push_back({request(index), Discard});
    }
    THttpRunOptions options;
    options.maxParallel = 3;
    return HttpGetAll(TestLibrary(), jobs, options);
}

// What the window's timer does while the question is open: the connections being made ready
// moved on every 5 ms, for `howLong` or until `until` holds.
void KeepQuestionOpen(std::chrono::milliseconds howLong,
                      const std::function<bool()>& until = nullptr) {
    const auto end = std::chrono::steady_clock::now() + howLong;
    while (std::chrono::steady_clock::now() < end && !(until && until())) {
        DrivePreparedConnections(TestLibrary());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The connections asked for are libcurl's own, handshaken by small requests beside the
// document's. The document's run ends as soon as it has come, not once they are ready (their
// answers are held here): they are made ready while the question is open, or by the run that
// follows, which waits for them, and the requests side by side take them and open no other.
// A redirect of such a request is not followed.
TEST_F(HttpRequestTest, PreparedConnectionsCarryTheRequestsAfterTheDocument) {
    struct TRow {
        const char* name;
        bool headsHeld;  // until the document's run has ended
        std::chrono::milliseconds questionOpen;
    };
    const TRow rows[] = {
        {"answered at once", false, std::chrono::milliseconds(0)},
        {"heads held, answered at once", true, std::chrono::milliseconds(0)},
        {"heads held, made ready during the question", true, std::chrono::milliseconds(5000)},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A request of the row before that was still being made ready when its library went
        // may reach the log late: every connection of that row is closed, and so logged, first.
        if (&row != rows) {
            ASSERT_TRUE(Server().WaitUntilClosedSinceClear()) << "the row before left a connection";
        }
        Server().ClearRoutes();
        Answer("/doc", "document");
        Answer("/a", "a body");
        // Where the server sends them on (a folder named without its final slash, say), they
        // stay: the connection is ready.
        TRoute moved;
        moved.status = 301;
        moved.headers = {{"Location", Server().Url("/moved/")}};
        moved.holdBeforeHead = row.headsHeld;
        const std::string holdName = "heads" + std::to_string(&row - rows);
        moved.holdName = holdName;
        Server().SetRoute("/data/", moved);
        // A library of its own has no connection an earlier test left open.
        const TLibraryWithKeys fresh{TSigningKeys{}};
        Server().ClearRequests();
        PrepareConnections(TestLibrary(), Server().Url("/data/"), 3);
        const THttpResult document = HttpGet(TestLibrary(), Request(Server().Url("/doc")), Discard);
        ASSERT_EQ(document.status, 200) << document.Failure();
        if (row.questionOpen.count() > 0) {
            KeepQuestionOpen(row.questionOpen, [&] { return Server().WaitUntilHeld(holdName, 0); });
            EXPECT_TRUE(Server().WaitUntilHeld(holdName, 0)) << "not moved on during the question";
        }
        Server().Release(holdName);

        for (const THttpResult& result :
             ThreeSideBySide([](int) { return Request(Server().Url("/a")); })) {
            EXPECT_EQ(result.status, 200) << result.Failure();
        }
        std::multiset<std::string> asked;
        for (const TLoggedRequest& request : Server().Requests()) {
            asked.insert(request.method + " " + request.rawPath);
        }
        // Where the requests are over first (a loaded machine), a connection still being made
        // ready is not waited for and may not have asked yet; a question open long enough
        // sees both ask.
        const std::size_t heads = asked.erase("HEAD /data/");
        EXPECT_EQ(asked, (std::multiset<std::string>{"GET /doc", "GET /a", "GET /a", "GET /a"}))
            << "a request besides, or a redirect followed";
        const std::size_t accepted = AcceptedPorts(Server()).size();
        if (row.questionOpen.count() > 0) {
            EXPECT_EQ(heads, 2u);
            EXPECT_EQ(accepted, 3u) << "a connection was opened besides";
        } else {
            EXPECT_LE(heads, 2u);
            EXPECT_LE(accepted, 3u) << "a connection was opened besides";
        }
    }
}

// Each library keeps its own pool and what was asked of it, so two may live side by side: the
// connections one was asked to make ready are made by its next run alone, and a run of the
// other neither makes them nor takes them.
TEST_F(HttpRequestTest, LibrariesSideBySideKeepTheirOwnConnections) {
    Answer("/doc", "document");
    Answer("/a", "a body");
    THttpLibrary preparing(TestSettings());
    THttpLibrary other(TestSettings());
    Server().ClearRequests();
    PrepareConnections(preparing, Server().Url("/data/"), 3);
    ASSERT_EQ(HttpGet(other, Request(Server().Url("/doc")), Discard).status, 200);
    EXPECT_EQ(OpenedPorts(Server()).size(), 1u) << "the other library made the connections";

    Server().ClearRequests();
    ASSERT_EQ(HttpGet(preparing, Request(Server().Url("/doc")), Discard).status, 200);
    // Made ready after the document's run, as while a question is open.
    while (DrivePreparedConnections(preparing)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::set<int> ready = OpenedPorts(Server());
    EXPECT_EQ(ready.size(), 3u);

    Server().ClearRequests();
    std::vector<THttpJob> jobs;
    for (int index = 0; index < 3; ++index) {
        jobs.push_back({Request(Server().Url("/a")), Discard});
    }
    THttpRunOptions options;
    options.maxParallel = 3;
    for (const THttpResult& result : HttpGetAll(other, jobs, options)) {
        EXPECT_EQ(result.status, 200) << result.Failure();
    }
    // Its own one connection and at most two new ones (one whose request is done may carry the
    // next): none of those the first library holds.
    EXPECT_LE(OpenedPorts(Server()).size(), 2u);
    for (const TLoggedRequest& request : Server().Requests()) {
        EXPECT_EQ(ready.count(request.clientPort), 0u)
            << "a connection of the other library was taken";
    }
}

// Connections that idled (through the user's question, say) and were then forgotten by the
// server or the network: a reset meets the next request, or silence. Each request is asked
// again at once on a fresh connection; none waits for a time-out.
TEST_F(HttpRequestTest, RequestsOnForgottenIdleConnectionsGoOnFreshOnes) {
    using TForgetting = TTestServer::TForgetting;
    for (const TForgetting how : {TForgetting::Reset, TForgetting::Silence}) {
        SCOPED_TRACE(how == TForgetting::Reset ? "reset" : "silence");
        for (const char* path : {"/doc", "/b0", "/b1", "/b2"}) {
            Answer(path, std::string("body of ") + path);
        }
        const TLibraryWithKeys fresh{TSigningKeys{}};
        Server().ClearRequests();
        // The update's own limits: a time-out would be plain to see.
        const auto slowToGiveUp = [](const std::string& path) {
            THttpRequest request = Request(Server().Url(path));
            request.timeouts = THttpTimeouts{};
            return request;
        };
        PrepareConnections(TestLibrary(), Server().Url("/data/"), 3);
        ASSERT_EQ(HttpGet(TestLibrary(), slowToGiveUp("/doc"), Discard).status, 200);
        // The question is open a while; meanwhile the connections are forgotten.
        KeepQuestionOpen(std::chrono::milliseconds(1200));
        ASSERT_EQ(OpenedPorts(Server()).size(), 3u);
        Server().ForgetIdleConnections(how);
        Server().ClearRequests();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> bodies(3);
        std::vector<THttpJob> jobs;
        for (int index = 0; index < 3; ++index) {
            jobs.push_back({slowToGiveUp("/b" + std::to_string(index)),
                            [&bodies, index](const char* data, std::size_t size) {
                                bodies[index].append(data, size);
                                return true;
                            }});
        }
        THttpRunOptions options;
        options.maxParallel = 3;
        for (const THttpResult& result : HttpGetAll(TestLibrary(), jobs, options)) {
            EXPECT_EQ(result.status, 200) << result.Failure();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(bodies, (std::vector<std::string>{"body of /b0", "body of /b1", "body of /b2"}));
        EXPECT_LT(took, std::chrono::seconds(THttpTimeouts{}.connectSeconds / 2))
            << "a request waited for a time-out";
        // Each on a connection opened after the forgetting; how many depends on how the tries
        // overlap, as one whose request is done may carry the next.
        const std::set<int> freshPorts = OpenedPorts(Server());
        for (const TLoggedRequest& request : Server().Requests()) {
            EXPECT_EQ(freshPorts.count(request.clientPort), 1u) << "a file came on a forgotten one";
        }
    }
}

#ifndef _WIN32
// Environment variables changed for one test, given back as they were.
struct TScopedEnvironment {
    std::map<std::string, std::optional<std::string>> saved;
    void Set(const std::string& name, const char* value) {
        const char* before = std::getenv(name.c_str());
        saved.emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
        value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }
    ~TScopedEnvironment() {
        for (const auto& [name, value] : saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
};

// With a proxy in the environment, which libcurl reads itself, the connections made ready go
// to the proxy as every request does: nothing reaches the server past it.
TEST_F(HttpRequestTest, PreparedConnectionsGoThroughTheEnvironmentProxy) {
    const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(proxy, 8), 0);
    ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The stand-in proxy reads what each connection asks and refuses it.
    std::vector<std::string> asked;
    std::thread answering([&] {
        pollfd waiting{proxy, POLLIN, 0};
        while (::poll(&waiting, 1, 3000) == 1) {
            const int client = ::accept(proxy, nullptr, nullptr);
            char bytes[512];
            const ssize_t got = client >= 0 ? ::recv(client, bytes, sizeof bytes, 0) : -1;
            asked.emplace_back(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
            const char refusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            (void)::send(client, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    });
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TScopedEnvironment environment;
    environment.Set("https_proxy", proxyUrl.c_str());
    for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        environment.Set(name, nullptr);
    }
    Answer("/a", "a body");
    const TLibraryWithKeys fresh{TSigningKeys{}};
    Server().ClearRequests();
    PrepareConnections(TestLibrary(), Server().Url("/data/"), 3);
    const THttpResult result = HttpGet(TestLibrary(), Request(Server().Url("/a")), nullptr);
    KeepQuestionOpen(std::chrono::seconds(5),
                     [] { return !DrivePreparedConnections(TestLibrary()); });
    answering.join();
    ::close(proxy);
    EXPECT_TRUE(result.Failed()) << "the stand-in proxy refuses every request";
    ASSERT_EQ(asked.size(), 3u);
    for (const std::string& request : asked) {
        EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:", 0), 0u) << request;
    }
    // Only new connections count: an earlier test's may still be logged as it closes.
    for (const TConnectionEvent& event : Server().Connections()) {
        EXPECT_FALSE(event.accepted || event.opened) << "a connection went past the proxy";
    }
}
#endif

#ifndef _WIN32
// A proxy that refuses the tunnel, or that cannot be reached, is named as the cause: it is not
// the update server's fault, and asking again would not help.
TEST_F(HttpRequestTest, AProxysRefusalOrAbsenceNamesTheProxy) {
    struct TRow {
        const char* name;
        const char* answer;  // to the CONNECT; null: nothing listens at the proxy's port
        const char* userInfo;
        std::string userText;  // with PROXY for the proxy's address as the user reads it
    };
    const TRow rows[] = {
        {"407",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "", "Proxy server PROXY vyžaduje přihlášení (HTTP 407)"},
        {"403 to a proxy with a password", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "user:secret@", "Proxy server PROXY odmítl spojení s aktualizačním serverem (HTTP 403)"},
        {"down", nullptr, "",
         "Proxy server PROXY je nedostupný (spojení s ním se nepodařilo navázat)"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::listen(proxy, 4), 0);
        ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &size), 0);
        std::thread answering;
        if (row.answer != nullptr) {
            answering = std::thread([&] {
                pollfd waiting{proxy, POLLIN, 0};
                const int client =
                    ::poll(&waiting, 1, 10000) == 1 ? ::accept(proxy, nullptr, nullptr) : -1;
                char bytes[512];
                (void)::recv(client, bytes, sizeof bytes, 0);
                (void)::send(client, row.answer, std::strlen(row.answer), MSG_NOSIGNAL);
                ::close(client);
            });
        } else {
            ::close(proxy);
        }
        const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        TScopedEnvironment environment;
        environment.Set("https_proxy", ("http://" + std::string(row.userInfo) + hostPort).c_str());
        for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.Set(name, nullptr);
        }
        const THttpResult result = HttpGet(TestLibrary(), Request(Server().Url("/a")), nullptr);
        if (answering.joinable()) {
            answering.join();
            ::close(proxy);
        }
        std::string expected = row.userText;
        expected.replace(expected.find("PROXY"), 5, "http://" + hostPort);
        EXPECT_EQ(result.Failure().Step(), "proxy") << result.Failure();
        EXPECT_EQ(result.Failure().UserText(), expected);
        EXPECT_FALSE(result.CutByNetwork());
        EXPECT_EQ(result.Failure().Reason().find("secret"), std::string::npos) << result.Failure();
    }
}
#endif

// The proxy environment variables as libcurl reads them, by the rows of what a user may set.
TEST(ProxyFromEnvironment, ChoosesAsLibcurlDoes) {
    struct TRow {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* url;
        const char* proxy;
    };
    const TRow rows[] = {
        {"none", {}, "https://a.example/x", ""},
        {"https_proxy", {{"https_proxy", "http://p:1"}}, "https://a.example/x", "http://p:1"},
        {"lower case first",
         {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
         "https://a.example/",
         "http://low:1"},
        {"upper case", {{"HTTPS_PROXY", "http://up:1"}}, "https://a.example/", "http://up:1"},
        {"all_proxy after them",
         {{"all_proxy", "socks5h://s:1"}, {"ALL_PROXY", "http://u:1"}},
         "https://a.example/",
         "socks5h://s:1"},
        {"an empty https_proxy means none",
         {{"https_proxy", ""}, {"all_proxy", "http://p:1"}},
         "https://a.example/",
         ""},
        {"http_proxy is not for https", {{"http_proxy", "http://p:1"}}, "https://a.example/", ""},
        {"no_proxy *",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}},
         "https://a.example/",
         ""},
        {"no_proxy the host",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "b.example, A.EXAMPLE"}},
         "https://a.example:8443/x",
         ""},
        {"no_proxy a domain above",
         {{"https_proxy", "http://p:1"}, {"no_proxy", ".example"}},
         "https://a.example/",
         ""},
        {"no_proxy not a mere suffix",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "ample"}},
         "https://a.example/",
         "http://p:1"},
        {"NO_PROXY when no_proxy is unset",
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", "a.example"}},
         "https://a.example/",
         ""},
        {"no_proxy wins over NO_PROXY",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "b.example"}, {"NO_PROXY", "a.example"}},
         "https://a.example/",
         "http://p:1"},
        {"no_proxy an address range",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8 127.0.0.1"}},
         "https://10.20.30.40/",
         ""},
        {"no_proxy another range",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/16"}},
         "https://10.20.30.40/",
         "http://p:1"},
        {"no_proxy an IPv6 address",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "::1"}},
         "https://[::1]:8443/",
         ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto lookup = [&row](const char* name) -> const char* {
            const auto found = row.variables.find(name);
            return found == row.variables.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(ProxyFromEnvironment(row.url, lookup), row.proxy);
    }
}

// A slot that comes free goes to the next request while the others still run: with one answer
// held, the rest pass one after another through the second slot.
TEST_F(HttpRequestTest, AFreeSlotTakesTheNextRequestWhileAnotherIsHeld) {
    TRoute held;
    held.body = "held body";
    held.holdAfterBytes = 0;
    held.holdName = "slot";
    Server().SetRoute("/held", held);
    const std::vector<std::string> quick{"/q1", "/q2", "/q3", "/q4"};
    for (const std::string& path : quick) {
        Answer(path, "quick " + path);
    }
    Server().ClearRequests();
    std::vector<std::string> bodies(1 + quick.size());
    std::vector<THttpJob> jobs;
    std::vector<std::string> paths{"/held"};
    paths.insert(paths.end(), quick.begin(), quick.end());
    for (std::size_t index = 0; index < paths.size(); ++index) {
        jobs.push_back({Request(Server().Url(paths[index])),
                        [&bodies, index](const char* data, std::size_t size) {
                            bodies[index].append(data, size);
                            return true;
                        }});
    }
    // Released once every quick one has been answered, or after a while when they never are.
    bool allWhileHeld = false;
    std::thread releaser([&] {
        if (Server().WaitUntilHeld("slot")) {
            for (int wait = 0; wait < 1000 && !allWhileHeld; ++wait) {
                std::vector<std::string> asked = Server().RequestedPaths();
                std::sort(asked.begin(), asked.end());
                allWhileHeld =
                    asked.size() == paths.size() &&
                    std::includes(asked.begin(), asked.end(), quick.begin(), quick.end());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        Server().Release("slot");
    });
    THttpRunOptions options;
    options.maxParallel = 2;
    const std::vector<THttpResult> results = HttpGetAll(TestLibrary(), jobs, options);
    releaser.join();
    EXPECT_TRUE(allWhileHeld) << "the quick requests waited for the held one";
    for (std::size_t index = 0; index < paths.size(); ++index) {
        EXPECT_EQ(results[index].status, 200) << paths[index] << ": " << results[index].Failure();
    }
    EXPECT_EQ(bodies.front(), "held body");
    EXPECT_EQ(bodies.back(), "quick /q4");
}

TEST_F(HttpRequestTest, RequestAfterTheServerClosedTheConnectionSucceeds) {
    struct TCase {
        const char* name;
        bool closeAfter;
        bool dropNextRequest;
    };
    const TCase cases[] = {
        {"closed once idle", true, false},
        {"closed when the next request arrives", false, true},
    };
    Answer("/next", "next body");
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        Server().ClearRequests();
        TRoute route;
        route.body = "first body";
        route.closeAfter = row.closeAfter;
        route.dropNextRequest = row.dropNextRequest;
        Server().SetRoute("/first", route);

        const TFetch first = FetchPath("/first");
        const TFetch next = FetchPath("/next");

        ASSERT_FALSE(first.result.Failed()) << first.result.Failure();
        ASSERT_FALSE(next.result.Failed()) << next.result.Failure();
        EXPECT_EQ(next.result.status, 200);
        EXPECT_EQ(next.body, "next body");
        const std::vector<TLoggedRequest> requests = Server().Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests.back().rawPath, "/next");
        EXPECT_NE(requests.back().clientPort, requests.front().clientPort);
        if (row.dropNextRequest) {
            // The request went out on the open connection first and was sent again on a new one.
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[1].rawPath, "/next");
            EXPECT_EQ(requests[1].clientPort, requests[0].clientPort);
        }
    }
}

TEST_F(HttpRequestTest, OpenConnectionDoesNotPassAnotherTrust) {
    Server().PutFile("/data/a.txt", "secret");
    const std::string unknownCa =
        Server().CaFile().substr(0, Server().CaFile().rfind('/')) + "/unknown-ca.pem";
    struct TCase {
        const char* name;
        std::string caFile;
    };
    const TCase cases[] = {
        {"a CA that did not sign the server", unknownCa},
#ifndef _WIN32
        // Without a CA file Wine accepts any certificate (a real Windows would not).
        {"the system store", ""},
#endif
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(FetchPath("/data/a.txt").result.Failed());
        THttpRequest request = Request(Server().Url("/data/a.txt"));
        request.caFile = row.caFile;

        const TFetch refused = Fetch(request);
        const TFetch trusted = FetchPath("/data/a.txt");

        EXPECT_TRUE(refused.result.Failed());
        EXPECT_EQ(refused.body, "");
        EXPECT_FALSE(trusted.result.Failed()) << trusted.result.Failure();
        EXPECT_EQ(trusted.body, "secret");
    }
}

TEST_F(HttpRequestTest, CachedSessionDoesNotPassAForeignServerOnTheSameAddress) {
    const TTempDir firstDir;
    const TTempDir caDir;
    auto first = std::make_unique<TTestServer>(firstDir.Path());
    first->PutFile("/data/a.txt", "first");
    const int port = first->Port();
    const std::string url = first->Url("/data/a.txt");
    // The first server's CA stays trusted after that server is gone.
    const std::string caFile = caDir.File("ca.pem");
    WriteWholeFile(caFile, ReadWholeFile(first->CaFile()));
    THttpRequest request = Request(url);
    request.caFile = caFile;
    const TFetch before = Fetch(request);
    ASSERT_FALSE(before.result.Failed()) << before.result.Failure();
    ASSERT_EQ(before.body, "first");
    first.reset();

    const TTempDir foreignDir;
    TTestServer foreign(foreignDir.Path(), port);
    foreign.PutFile("/data/a.txt", "foreign");
    const TFetch after = Fetch(request);
    THttpRequest ownCa = request;
    ownCa.caFile = foreign.CaFile();
    const TFetch withItsOwnCa = Fetch(ownCa);

    EXPECT_TRUE(after.result.Failed());
    EXPECT_EQ(after.body, "");
    ASSERT_FALSE(withItsOwnCa.result.Failed()) << withItsOwnCa.result.Failure();
    EXPECT_EQ(withItsOwnCa.body, "foreign");
    ASSERT_EQ(foreign.Requests().size(), 1u) << "only the request that trusted it got through";
}

// --- Encoding --------------------------------------------------------------------------------

// --- Proxy settings ------------------------------------------------------------------------

TEST(ProxyFromWinHttpLists, ChoosesTheHttpsProxyUnlessTheHostIsBypassed) {
    struct TCase {
        const char* name;
        const char* proxies;
        const char* bypass;
        std::string url;
        const char* proxy;
    };
    const TCase cases[] = {
        {"no proxy", "", "", "https://a.example/x", ""},
        {"one for all", "proxy:8080", "", "https://a.example/x", "http://proxy:8080"},
        {"one with its scheme", "http://proxy:8080", "", "https://a.example", "http://proxy:8080"},
        {"per scheme", "http=h:80;https=s:443;ftp=f:21", "", "https://a.example/", "http://s:443"},
        {"per scheme, blanks between", " http=h:80   https=s:443 ", "", "https://a.example/",
         "http://s:443"},
        {"scheme names in any case", "HTTPS=s:443", "", "https://a.example/", "http://s:443"},
        {"only for http", "http=h:80", "", "https://a.example/", ""},
        {"socks when nothing else", "http=h:80;socks=k:1080", "", "https://a.example/",
         "socks4://k:1080"},
        {"bypassed host", "p:1", "a.example", "https://A.Example:8443/x", ""},
        {"bypassed host and port", "p:1", "a.example:8443", "https://a.example:8443/x", ""},
        {"other port not bypassed", "p:1", "a.example:9000", "https://a.example:8443/x",
         "http://p:1"},
        {"wildcard domain", "p:1", "*.example;other", "https://updates.example/x", ""},
        {"wildcard address", "p:1", "10.*", "https://10.1.2.3/x", ""},
        {"wildcard needs its dot", "p:1", "*.example", "https://example/x", "http://p:1"},
        {"bypass entry with scheme", "p:1", "https://a.example", "https://a.example/", ""},
        {"local name", "p:1", "<local>", "https://localhost:4443/x", ""},
        {"local does not cover dotted names", "p:1", "<local>", "https://a.example/x",
         "http://p:1"},
        {"bypass list of others", "p:1", "b.example;c.example", "https://a.example/", "http://p:1"},
        {"star alone", "p:1", "*", "https://a.example/", ""},
        {"star for nothing", "p:1", "a.*example", "https://a.example/", ""},
        {"star at the end", "p:1", "updates.*", "https://updates.example/", ""},
        {"star in any case of letters", "p:1", "*.EXAMPLE", "https://Updates.Example/", ""},
        {"stars inside", "p:1", "a*b*c.example", "https://axxbyyc.example/", ""},
        {"star then a letter that comes again", "p:1", "*ab.example", "https://aaab.example/", ""},
        {"the end must match after the star", "p:1", "*.example", "https://a.examples/",
         "http://p:1"},
        {"star over the port", "p:1", "a.example:*", "https://a.example/", ""},
        {"star over host and port", "p:1", "*:8443", "https://b.example:8443/", ""},
        {"two stars and too few letters", "p:1", "*x*x*", "https://a.example/", "http://p:1"},
        {"a letter after the last star missing", "p:1", "a*b", "https://ab.example/", "http://p:1"},
        // Each star could take any share of the host: tried one way after another, this pattern
        // would take many minutes.
        {"many stars over a long host", "p:1", "*a*a*a*a*a*a*ab",
         "https://" + std::string(250, 'a') + "/", "http://p:1"},
        {"many stars over a long host that matches", "p:1", "*a*a*a*a*a*a*ab",
         "https://" + std::string(250, 'a') + "b/", ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // The arguments are plain text, so the rules are checked on every system and without
        // touching real settings.
        EXPECT_EQ(ProxyFromWinHttpLists(row.proxies, row.bypass, row.url), row.proxy);
    }
}

#ifdef _WIN32
// The user's proxy settings as Internet Options stores them, for one test; the earlier value
// comes back afterwards.
class TUserProxySetting {
  public:
    TUserProxySetting(const std::string& proxy, const std::string& bypass) {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &key_, nullptr);
        DWORD size = 0;
        // The first query passes no buffer and only asks for the size; the second fills a buffer
        // of that size. The old value must be read before the write below replaces it.
        if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            old_.resize(size);
            RegQueryValueExW(key_, kValue, nullptr, nullptr, old_.data(), &size);
            hadOld_ = true;
        }
        std::vector<BYTE> blob;
        Append(blob, 0x46);  // the layout's version
        Append(blob, 1);     // a change counter
        Append(blob, 2);     // "use a proxy server", nothing automatic
        AppendText(blob, proxy);
        AppendText(blob, bypass);
        AppendText(blob, "");  // no configuration script
        blob.resize(blob.size() + 32);
        if (RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(),
                           static_cast<DWORD>(blob.size())) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot write the proxy settings");
        }
    }
    // Puts the old bytes back, or deletes the value if there was none, so that later tests see the
    // settings as they were before this object.
    ~TUserProxySetting() {
        if (hadOld_) {
            RegSetValueExW(key_, kValue, 0, REG_BINARY, old_.data(),
                           static_cast<DWORD>(old_.size()));
        } else {
            RegDeleteValueW(key_, kValue);
        }
        RegCloseKey(key_);
    }
    // A copy would restore the value and close the key a second time.
    TUserProxySetting(const TUserProxySetting&) = delete;
    TUserProxySetting& operator=(const TUserProxySetting&) = delete;

  private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

    // Adds the four bytes of the number as they lie in memory, which on Windows means lowest byte
    // first.
    static void Append(std::vector<BYTE>& blob, DWORD value) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&value);
        blob.insert(blob.end(), bytes, bytes + sizeof value);
    }
    // Texts are stored as a length and then the bytes, with no terminator: "p:1" becomes 3, 0, 0,
    // 0 and its three characters, and an empty text is just a length of 0.
    static void AppendText(std::vector<BYTE>& blob, const std::string& text) {
        Append(blob, static_cast<DWORD>(text.size()));
        blob.insert(blob.end(), text.begin(), text.end());
    }

    HKEY key_ = nullptr;
    std::vector<BYTE> old_;
    // Kept apart from old_ because an existing but empty value has to be restored, not deleted.
    bool hadOld_ = false;
};

// A proxy that answers no CONNECT (a TLS port of the test server) shows whether a request went
// through it.
TEST_F(HttpRequestTest, RequestsUseTheUsersProxySettings) {
    Server().PutFile("/data/a.txt", "content");
    const std::string proxy = "127.0.0.1:" + std::to_string(Server().UnknownCaPort());
    struct TCase {
        const char* name;
        std::string proxies;
        std::string bypass;
        bool throughProxy;
    };
    const TCase cases[] = {
        {"proxy for every address", proxy, "", true},
        {"proxy for https", "http=127.0.0.1:9;https=" + proxy, "", true},
        {"server bypassed by name", proxy, "localhost", false},
        {"server bypassed as a local name", proxy, "<local>", false},
        {"proxy only for http", "http=" + proxy, "", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        Server().ClearRequests();
        const TUserProxySetting setting(row.proxies, row.bypass);

        const TFetch fetch = FetchPath("/data/a.txt");

        if (row.throughProxy) {
            EXPECT_TRUE(fetch.result.Failed());
            EXPECT_TRUE(Server().Requests().empty());
        } else {
            EXPECT_EQ(fetch.result.status, 200) << fetch.result.Failure();
            EXPECT_EQ(fetch.body, "content");
        }
    }
}
#endif

TEST(EncodeUrlPathTest, EncodesThePathAndLeavesTheRestAlone) {
    struct TCase {
        const char* url;
        const char* expected;
    };
    // An escape is kept only when two hex digits follow the %: "%41" stays, while "%4", "%zz" and
    // a % at the end become "%254", "%25zz" and "%25". Everything after the host counts as path
    // here, so "#" and "?" are encoded as parts of a file name. A URL without a path is returned
    // as it is.
    const TCase cases[] = {
        {"https://h:8443/data/my file č.dll", "https://h:8443/data/my%20file%20%C4%8D.dll"},
        {"https://h/a%41b", "https://h/a%41b"},
        {"https://h/a%4", "https://h/a%254"},
        {"https://h/100%", "https://h/100%25"},
        {"https://h/%zz", "https://h/%25zz"},
        {"https://h/a#b?c\"<>\\^`{|}", "https://h/a%23b%3Fc%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"https://h/-._~!$&'()*+,;=:@/Az09", "https://h/-._~!$&'()*+,;=:@/Az09"},
        {"https://h", "https://h"},
        {"https://h/", "https://h/"},
    };
    for (const TCase& row : cases) {
        EXPECT_EQ(EncodeUrlPath(row.url), row.expected) << row.url;
    }
}

TEST(EncodeRedirectTargetTest, KeepsTheQueryAndDropsTheFragment) {
    struct TCase {
        const char* url;
        const char* expected;
    };
    const TCase cases[] = {
        {"https://cdn.example/f.exe?sig=ab%2Fc&e=1", "https://cdn.example/f.exe?sig=ab%2Fc&e=1"},
        {"https://h/a b.exe?x=1 2&y=\xC4\x8D#frag", "https://h/a%20b.exe?x=1%202&y=%C4%8D"},
        {"https://h/a?b?c#d#e", "https://h/a?b?c"},
        {"https://h/a?%zz&%4", "https://h/a?%25zz&%254"},
        {"https://h?q=/x", "https://h?q=/x"},
        {"https://h#f", "https://h"},
        {"https://h/%41?%41", "https://h/%41?%41"},
    };
    for (const TCase& row : cases) {
        EXPECT_EQ(EncodeRedirectTarget(row.url), row.expected) << row.url;
    }
}

}  // namespace
