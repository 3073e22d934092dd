#pragma once

// The test server's child process, one implementation per platform.

#include <memory>
#include <stdexcept>
#include <string>

std::runtime_error TestServerFailure(const std::string& what);

// The path of a file as the server sees it (under Wine: this machine's path of a Windows one).
std::string ServerSidePath(const std::string& path);

class TServerProcess {
  public:
    // Starts tests/server/test_server.py with its state in `stateDir` and waits for its ready
    // line. Throws std::runtime_error on failure.
    TServerProcess(const std::string& stateDir, int port);
    // Stops the server and waits until it has ended.
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    const std::string& ReadyLine() const { return readyLine_; }

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string readyLine_;
};
