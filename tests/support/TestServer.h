#pragma once

// The local HTTPS server (tests/server/test_server.py) run as a child process for one test.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A scripted answer for one path; the server sends it instead of any file there.
struct TRoute {
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::string body;
    std::string bodyFile;  // when set, the body is this file's content
    std::vector<std::pair<std::string, std::string>> headers;
    bool sendContentLength = true;      // false: no length, the body ends when the server closes
    std::int64_t announcedLength = -1;  // a Content-Length other than the body's own
    double stallBeforeHeadersSeconds = 0;
    std::int64_t stallAfterBytes = -1;  // send this many body bytes, then wait stallSeconds
    double stallSeconds = 0;
    std::int64_t dropAfterBytes = -1;  // send this many body bytes, then close the connection
    // A body made as it is sent: this many bytes repeating `body` ("x" when empty), or without
    // end. The stall and drop marks do not apply to it, nor to a chunked or trickled body.
    std::int64_t generatedLength = -1;
    bool endless = false;
    bool chunked = false;              // Transfer-Encoding: chunked
    double trickleBytesPerSecond = 0;  // one byte at a time, this many a second
    // Send this many body bytes (0: the headers only), then wait until the test calls
    // Release(holdName); WaitUntilHeld(holdName) tells when the answer got there.
    std::int64_t holdAfterBytes = -1;
    std::string holdName;
    // Hold under holdName before the answer's head is sent.
    bool holdBeforeHead = false;
    bool closeAfter = false;       // close the connection after the answer, unannounced
    bool dropNextRequest = false;  // close the connection at its next request, unanswered
    // Answer "Range: bytes=N-" with 206 and the body from N (+ rangeShift), unless an If-Range
    // differs from the route's own ETag or Last-Modified header.
    bool ranges = false;
    std::int64_t rangeShift = 0;
    // Answer a range whatever If-Range says, as a server or cache that ignores it does.
    bool ignoreIfRange = false;
    std::string transferEncoding;  // of a chunked body, when not "chunked" alone
    // When not empty, the n-th request of the path gets the n-th of these (the last one once
    // they are used up) and the fields above are not used.
    std::vector<TRoute> sequence;
};

struct TLoggedRequest {
    std::string method;
    std::string rawPath;  // the request target as sent, query included
    int clientPort = 0;   // the client's end of the connection it came on
    double seconds = 0;   // when it came, on the server's monotonic clock
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> Header(const std::string& name) const;
};

struct TConnectionEvent {
    bool accepted = false;  // the TCP connection came, before its TLS handshake
    bool opened = false;    // its TLS handshake is done; neither: it closed
    int clientPort = 0;
    int openAfter = 0;    // connections open once this happened
    bool broken = false;  // closed by the client in the middle of an answer
};

class TServerProcess;

// The name the tests connect to. Schannel matches a certificate's DNS names only, so under Wine
// it is "localhost" (the certificate names both); the server listens on 127.0.0.1.
#ifdef _WIN32
inline constexpr const char* kTestServerHostName = "localhost";
#else
inline constexpr const char* kTestServerHostName = "127.0.0.1";
#endif

class TTestServer {
  public:
    // Starts the server with its state (certificates, routes, request log, served root) in
    // `stateDir`; port 0 picks a free port. Throws std::runtime_error on failure.
    explicit TTestServer(const std::string& stateDir, int port = 0);
    // The server at the address the build was configured with, trusted through the CA file
    // the build names (the server makes it in that file's folder).
    static std::unique_ptr<TTestServer> StartForBuild();
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    int Port() const { return port_; }
    int WrongHostPort() const { return wrongHostPort_; }
    int UnknownCaPort() const { return unknownCaPort_; }
    // Plain HTTP, answering as the main port does: what a request must never reach.
    int PlainPort() const { return plainPort_; }

    std::string CaFile() const;
    // The CA of the unknown-CA port's certificate, trusted by nothing unless a test says so.
    std::string UnknownCaFile() const;
    // "https://" + kTestServerHostName + ":PORT" + path.
    std::string Url(const std::string& path) const;
    // Files under it are served at the same path.
    std::string RootDir() const;
    // Writes a file served at `urlPath` (decoded, e.g. "/data/a b.exe"), creating folders.
    void PutFile(const std::string& urlPath, const std::string& content) const;

    // `path` is the decoded path without query.
    void SetRoute(const std::string& path, const TRoute& route);
    void ClearRoutes();

    // Waits until an answer held under `name` has got to its hold; false after `seconds`.
    bool WaitUntilHeld(const std::string& name, double seconds = 30) const;
    // Lets the answers held under `name` go on.
    void Release(const std::string& name) const;

    // How a server or the network forgets a connection it held idle.
    enum class TForgetting { Reset, Silence };
    // Every connection idle from now (between requests, or before its TLS handshake) is
    // forgotten: what the client sends on it next meets a reset, or no answer ever.
    void ForgetIdleConnections(TForgetting how) const;

    // Every TLS connection opened or closed since the start or the last ClearRequests.
    std::vector<TConnectionEvent> Connections() const;
    // The most connections that were open at one time, from those events.
    int MostConnectionsAtOnce() const;
    // Waits until every connection opened since the last ClearRequests has closed, so that
    // whatever was asked on them is logged; false if one is still open after `seconds`.
    bool WaitUntilClosedSinceClear(double seconds = 30) const;

    // Every request the server has received since the start or the last ClearRequests.
    std::vector<TLoggedRequest> Requests() const;
    // The targets of those that ask for a body, as sent: HEAD requests that only make
    // connections ready are left out.
    std::vector<std::string> RequestedPaths() const;
    void ClearRequests();

  private:
    void WriteRoutes() const;
    void ReadReadyLine(const std::string& line);

    std::string stateDir_;
    std::unique_ptr<TServerProcess> process_;
    int port_ = 0;
    int wrongHostPort_ = 0;
    int unknownCaPort_ = 0;
    int plainPort_ = 0;
    std::map<std::string, TRoute> routes_;
};
