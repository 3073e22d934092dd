// The server as a child with pipes: it ends when its standard input closes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "ServerProcess.h"

// POSIX leaves it to the program to declare this; it is passed to posix_spawn so the server
// inherits the test's environment.
extern char** environ;

namespace {

// A limit for the whole ready line, not for each poll.
constexpr int kReadyTimeoutMs = 20000;

struct TPipe {
    int read = -1;
    int write = -1;
};

TPipe MakePipe() {
    int fds[2];
    // Close-on-exec keeps our ends out of every other child, so the server sees its stdin end
    // when this fixture closes it.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw TestServerFailure(std::string("pipe: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

// Resetting the descriptor to -1 makes a second call do nothing, where closing the old number
// again could hit a file opened since.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

class TSpawnActions {
  public:
    TSpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    TSpawnActions(const TSpawnActions&) = delete;
    TSpawnActions& operator=(const TSpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::runtime_error TestServerFailure(const std::string& what) {
    return std::runtime_error("test server: " + what);
}

// The child shares this process's file system, so paths need no translation.
std::string ServerSidePath(const std::string& path) {
    return path;
}

struct TServerProcess::TImpl {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;

    ~TImpl() {
        CloseFd(stdinFd);
        CloseFd(stdoutFd);
        // The test matters: kill with pid -1 would signal every process this user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Waits until the server is gone, so no zombie is left and its ports are free for the
            // next test; a signal that interrupts the wait just repeats it.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    std::string ReadReadyLine() const {
        std::string line;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
        while (line.find('\n') == std::string::npos) {
            // Recomputed on each pass, so a line that arrives in pieces cannot stretch the limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw TestServerFailure("no ready line in time");
            }
            pollfd ready{stdoutFd, POLLIN, 0};
            const int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                throw TestServerFailure("no ready line in time");
            }
            char buffer[512];
            const ssize_t got = read(stdoutFd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means end of file: the server closed its output, usually by exiting.
            if (got <= 0) {
                throw TestServerFailure(
                    "the server ended before it was ready (see its error output)");
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        line.resize(line.find('\n'));
        return line;
    }
};

TServerProcess::TServerProcess(const std::string& stateDir, int port)
    : impl_(std::make_unique<TImpl>()) {
    TPipe input = MakePipe();
    TPipe output = MakePipe();
    TSpawnActions actions;
    // dup2 clears close-on-exec on the copy, so these two ends survive into the server while the
    // pipe's own descriptors close there.
    posix_spawn_file_actions_adddup2(actions.Get(), input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.Get(), output.write, STDOUT_FILENO);

    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {TEST_PYTHON, TEST_SERVER_SCRIPT, "--state",
                                     stateDir,    "--port",           portText};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers lead into args, which must not change until the spawn is done.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const int spawned =
        posix_spawn(&impl_->pid, TEST_PYTHON, actions.Get(), nullptr, argv.data(), environ);
    // The server's ends are closed here; a write end kept open would hide the end of file when the
    // server dies.
    close(input.read);
    close(output.write);
    // Stored before the error check, so the destructor of impl_ closes them when this constructor
    // throws.
    impl_->stdinFd = input.write;
    impl_->stdoutFd = output.read;
    if (spawned != 0) {
        // After a failed spawn the pid is unspecified, and the destructor must not signal it.
        impl_->pid = -1;
        // posix_spawn returns its error code instead of setting errno.
        throw TestServerFailure(std::string("cannot start ") + TEST_PYTHON + ": " +
                                std::strerror(spawned));
    }
    readyLine_ = impl_->ReadReadyLine();
}

TServerProcess::~TServerProcess() = default;
