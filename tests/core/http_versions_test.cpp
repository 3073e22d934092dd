// Both protocols against a real server: nginx from the system, one port offering HTTP/2 in
// the TLS handshake and one offering HTTP/1.1 only, with the test server's certificate and
// files, and behind /up/ the test server's own plain port, whose routes can cut an answer.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLibrary.h"
#include "TestServer.h"
#include "transfer/http_request.h"

#ifdef _WIN32
#define CloseSocketNow closesocket
#else
#include "ChildProcess.h"
#define CloseSocketNow ::close
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// nginx is this machine's program: Wine starts it as a plain child, with no handle to stop it
// by, so it is stopped as its own tool stops it.
class TNginxProcess {
  public:
    explicit TNginxProcess(std::vector<std::string> args) : args_(std::move(args)) { Run(args_); }
    ~TNginxProcess() {
        std::vector<std::string> stop = args_;
        stop.insert(stop.end(), {"-s", "stop"});
        Run(stop);
    }

  private:
    static void Run(const std::vector<std::string>& args) {
        std::string line;
        for (const std::string& arg : args) {
            line += (line.empty() ? "\"" : " \"") + arg + "\"";
        }
        std::wstring wide(line.begin(), line.end());
        const std::string program = std::string("Z:") + TEST_NGINX;
        const std::wstring wideProgram(program.begin(), program.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(wideProgram.c_str(), wide.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &started)) {
            throw std::runtime_error("nginx could not be started");
        }
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
    std::vector<std::string> args_;
};
#else
class TNginxProcess {
  public:
    explicit TNginxProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, TEST_NGINX, nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("nginx could not be started");
        }
        child_ = std::make_unique<TChild>(pid);
    }

  private:
    std::unique_ptr<TChild> child_;
};
#endif

int FreePort() {
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    CloseSocketNow(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    CloseSocketNow(fd);
    return connected;
}

// One line of nginx's log: the protocol, the connection's serial number, the status, the
// target.
struct TNginxLine {
    std::string protocol;
    std::string connection;
    int status = 0;
    std::string target;
};

class TNginx {
  public:
    TNginx(const std::string& dir, const TTestServer& server)
        : dir_(dir), http2Port_(FreePort()), http1Port_(FreePort()) {
        fs::create_directories(dir_ + "/tmp");
        // nginx reads the paths as this machine's (under Wine, not the Windows ones).
        const std::string certificates =
            ServerSidePath(fs::path(server.CaFile()).parent_path().string());
        const std::string own = ServerSidePath(dir_);
        std::ostringstream site;
        site << "    root " << ServerSidePath(server.RootDir()) << ";\n"
             << "    location /up/ { proxy_pass http://127.0.0.1:" << server.PlainPort()
             << "/; proxy_buffering off; }\n";
        std::ofstream(dir_ + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << own
            << "/nginx.pid;\nerror_log " << own << "/error.log;\n"
            << "events { worker_connections 64; }\nhttp {\n"
            << "  log_format lines '$server_protocol $connection $status $request_uri';\n"
            << "  access_log " << own << "/access.log lines;\n"
            << "  client_body_temp_path " << own << "/tmp;\n  proxy_temp_path " << own
            << "/tmp;\n  fastcgi_temp_path " << own << "/tmp;\n  uwsgi_temp_path " << own
            << "/tmp;\n  scgi_temp_path " << own << "/tmp;\n"
            << "  ssl_certificate " << certificates << "/server.pem;\n"
            << "  ssl_certificate_key " << certificates << "/server.key;\n"
            << "  server {\n    listen 127.0.0.1:" << http2Port_ << " ssl http2;\n"
            << site.str() << "  }\n"
            << "  server {\n    listen 127.0.0.1:" << http1Port_ << " ssl;\n"
            << site.str() << "  }\n}\n";
        const std::string errors = own + "/error.log";
        process_ = std::make_unique<TNginxProcess>(
            std::vector<std::string>{"nginx", "-p", own, "-c", own + "/nginx.conf", "-e", errors});
        for (int wait = 0; wait < 500 && !(Accepts(http2Port_) && Accepts(http1Port_)); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!Accepts(http2Port_) || !Accepts(http1Port_)) {
            throw std::runtime_error("nginx does not listen; see " + errors);
        }
    }

    std::string Url(bool http2, const std::string& path) const {
        return "https://" + std::string(kTestServerHostName) + ":" +
               std::to_string(http2 ? http2Port_ : http1Port_) + path;
    }

    // nginx writes a line once its answer is sent.
    std::vector<TNginxLine> Log() const {
        std::ifstream log(dir_ + "/access.log");
        std::vector<TNginxLine> lines;
        TNginxLine line;
        while (log >> line.protocol >> line.connection >> line.status >> line.target) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    std::string dir_;
    int http2Port_;
    int http1Port_;
    std::unique_ptr<TNginxProcess> process_;
};

class HttpVersionsTest : public testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TTempDir>();
        fs::create_directories(dir_->Path() + "/server");
        fs::create_directories(dir_->Path() + "/nginx");
        server_ = std::make_unique<TTestServer>(dir_->Path() + "/server");
        nginx_ = std::make_unique<TNginx>(dir_->Path() + "/nginx", *server_);
    }
    static void TearDownTestSuite() {
        nginx_.reset();
        server_.reset();
        dir_.reset();
    }
    void SetUp() override { server_->ClearRoutes(); }

    // The HTTP/2 port's answers come over HTTP/2 where the client offers it too. libcurl 7.88
    // leaves ALPN off under Wine (its Schannel check), so there the same port shows that a
    // server offering HTTP/2 serves a client without it over HTTP/1.1.
#ifdef _WIN32
    static constexpr bool kClientOffersHttp2 = false;
#else
    static constexpr bool kClientOffersHttp2 = true;
#endif
    bool Http2() const {
        return GetParam() && kClientOffersHttp2;
    }
    const char* Protocol() const {
        return Http2() ? "HTTP/2.0" : "HTTP/1.1";
    }

    THttpRequest Request(const std::string& path) const {
        THttpRequest request;
        request.url = nginx_->Url(GetParam(), path);
        request.caFile = server_->CaFile();
        request.timeouts = {5, 5};
        return request;
    }

    // The log lines of `path`'s requests.
    static std::vector<TNginxLine> LinesOf(const std::string& path) {
        std::vector<TNginxLine> lines;
        for (int wait = 0; wait < 100 && lines.empty(); ++wait) {
            for (const TNginxLine& line : nginx_->Log()) {
                if (line.target == path) {
                    lines.push_back(line);
                }
            }
            if (lines.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return lines;
    }

    static std::unique_ptr<TTempDir> dir_;
    static std::unique_ptr<TTestServer> server_;
    static std::unique_ptr<TNginx> nginx_;
};

std::unique_ptr<TTempDir> HttpVersionsTest::dir_;
std::unique_ptr<TTestServer> HttpVersionsTest::server_;
std::unique_ptr<TNginx> HttpVersionsTest::nginx_;

struct TFetched {
    THttpResult result;
    std::string body;
};

// The document, then files side by side after the connections were made ready: on HTTP/2
// all of them come over the document's one connection, on HTTP/1.1 over the connections made
// ready beside it. Each body is whole and its answer reads as the server meant it.
TEST_P(HttpVersionsTest, FilesComeWholeOverTheConnectionsOfTheProtocolOffered) {
    const std::string tag = GetParam() ? "h2" : "h1";
    server_->PutFile("/" + tag + "/doc.xml", "document");
    std::vector<std::string> paths;
    for (int index = 0; index < 4; ++index) {
        paths.push_back("/" + tag + "/f" + std::to_string(index));
        server_->PutFile(paths.back(), std::string(200000 + index, static_cast<char>('a' + index)));
    }
    const TLibraryWithKeys fresh{TSigningKeys{}};
    // The program's first look at the server, then the update's own fetch of the document.
    const auto discard = [](const char*, std::size_t) { return true; };
    ASSERT_EQ(HttpGet(TestLibrary(), Request("/" + tag + "/doc.xml"), discard).status, 200);
    PrepareConnections(TestLibrary(), nginx_->Url(GetParam(), "/" + tag + "/"), 4);
    const THttpResult document = HttpGet(TestLibrary(), Request("/" + tag + "/doc.xml"), discard);
    ASSERT_EQ(document.status, 200) << document.Failure();

    std::vector<std::string> bodies(paths.size());
    std::vector<THttpJob> jobs;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        jobs.push_back(
            {Request(paths[index]), [&bodies, index](const char* data, std::size_t size) {
                 bodies[index].append(data, size);
                 return true;
             }});
    }
    THttpRunOptions options;
    options.maxParallel = 4;
    const std::vector<THttpResult> results = HttpGetAll(TestLibrary(), jobs, options);
    std::set<std::string> connections;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        SCOPED_TRACE(paths[index]);
        EXPECT_EQ(results[index].status, 200) << results[index].Failure();
        EXPECT_EQ(results[index].statusText, "OK");
        EXPECT_TRUE(results[index].Whole()) << results[index].WhyNotWhole();
        EXPECT_EQ(bodies[index], std::string(200000 + index, static_cast<char>('a' + index)));
        for (const TNginxLine& line : LinesOf(paths[index])) {
            EXPECT_EQ(line.protocol, Protocol());
            connections.insert(line.connection);
        }
    }
    const std::vector<TNginxLine> documents = LinesOf("/" + tag + "/doc.xml");
    ASSERT_EQ(documents.size(), 2u);
    std::set<std::string> ready{documents.back().connection};
    for (const TNginxLine& line : LinesOf("/" + tag + "/")) {
        ready.insert(line.connection);
    }
    if (Http2()) {
        EXPECT_EQ(connections, std::set<std::string>{documents.back().connection});
    } else {
        // A file may also follow another on its connection, but none needs one of its own.
        EXPECT_EQ(ready.size(), 4u) << "three connections made ready beside the document's";
        EXPECT_TRUE(
            std::includes(ready.begin(), ready.end(), connections.begin(), connections.end()))
            << "a file came on a connection opened after the document";
    }
}

// An answer without a reason phrase (HTTP/2 has none) reads with the standard phrase of its
// code.
TEST_P(HttpVersionsTest, AStatusReadsWithItsStandardPhrase) {
    std::string body;
    const THttpResult result = HttpGet(TestLibrary(), Request("/missing/file.exe"),
                                       [&body](const char* data, std::size_t size) {
                                           body.append(data, size);
                                           return true;
                                       });
    EXPECT_FALSE(result.Failed()) << result.Failure();
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.statusText, "Not Found");
}

// A body is whole by its count, or on HTTP/2 by a stream the server ended itself; one the
// server cut (its upstream gone in the middle) never is, and reads as cut by the network.
TEST_P(HttpVersionsTest, ABodyIsWholeByCountOrACleanEndNeverWhenCut) {
    TRoute cut;
    cut.body = std::string(300000, 'c');
    cut.dropAfterBytes = 100000;
    server_->SetRoute("/cut", cut);
    TRoute unannounced;
    unannounced.body = std::string(300000, 'u');
    unannounced.sendContentLength = false;
    unannounced.closeAfter = true;
    server_->SetRoute("/unannounced", unannounced);
    struct TCase {
        std::string path;
        bool whole;
    };
    for (const TCase& row : {TCase{"/up/cut", false}, TCase{"/up/unannounced", true}}) {
        SCOPED_TRACE(row.path);
        std::string body;
        const THttpResult result =
            HttpGet(TestLibrary(), Request(row.path), [&body](const char* data, std::size_t size) {
                body.append(data, size);
                return true;
            });
        if (row.whole) {
            EXPECT_FALSE(result.Failed()) << result.Failure();
            EXPECT_TRUE(result.Whole()) << result.WhyNotWhole();
            EXPECT_EQ(body.size(), 300000u);
        } else {
            EXPECT_FALSE(result.Whole() && !result.Failed()) << "a cut body passed as whole";
            EXPECT_TRUE(result.CutByNetwork()) << result.Failure();
            EXPECT_LT(body.size(), 300000u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpVersionsTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Http2" : "Http1";
                         });

}  // namespace
