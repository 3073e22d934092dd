// Starts the new build through Wine when its folder lies in a Wine prefix, otherwise through
// the desktop's default opener. The opener is the updater's grandchild in a session of its own:
// the child between them waits up to 2 s for it to end and reports how it ended (or that it
// still runs) on a pipe, then exits, so the opener outlives the updater and is never a zombie.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/file_ops.h"
#include "platform/unique_fd_posix.h"
#include "system/launcher.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What the grandchild needs, prepared before forking: after fork only async-signal-safe calls.
struct TLaunch {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string workDir;
    int descriptorLimit = 1024;  // where closing ends when close_range is missing
};

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// An empty PATH entry would mean the current folder; that is never searched.
std::optional<std::string> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && IsExecutableFile(folder + "/" + name)) {
            return folder + "/" + name;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> environment;
    const std::string prefix = name + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(prefix + value);
    return environment;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > 65536) {
        return 65536;
    }
    return static_cast<int>(limit.rlim_cur);
}

std::optional<TLaunch> PrepareLaunch(const std::string& path, const std::string& workDir,
                                     TStepResult& failure) {
    std::error_code error;
    const fs::path program = fs::absolute(PathFromUtf8(path), error);
    if (error || !fs::is_directory(PathFromUtf8(workDir), error)) {
        failure = TStepResult::Failed("prepare start", "no working folder " + workDir);
        return std::nullopt;
    }
    const std::optional<std::string> winePrefix =
        FindWinePrefix(Utf8FromPath(program.parent_path()));
    const char* openerName = winePrefix ? "wine" : "xdg-open";
    const std::optional<std::string> opener = FindOnPath(openerName);
    if (!opener) {
        failure = TStepResult::Failed("prepare start", std::string(openerName) + " not found");
        return std::nullopt;
    }
    TLaunch launch;
    launch.descriptorLimit = DescriptorLimit();
    launch.program = *opener;
    launch.arguments = {winePrefix ? "wine" : "xdg-open", Utf8FromPath(program)};
    launch.environment =
        winePrefix ? EnvironmentWith("WINEPREFIX", *winePrefix) : CurrentEnvironment();
    launch.workDir = workDir;
    return launch;
}

// The opener gets this long to fail; one still running by then counts as started, as wine
// runs until the program it started ends.
constexpr long kOpenerGraceMs = 2000;

// What the watching child learned of the opener by the deadline.
enum class TOpenerOutcome : int { Failed = 1, Succeeded = 2, StillRunning = 3 };

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec AfterMilliseconds(const timespec& from, long milliseconds) {
    timespec later = from;
    later.tv_sec += milliseconds / 1000;
    later.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (later.tv_nsec >= 1000000000L) {
        later.tv_sec += 1;
        later.tv_nsec -= 1000000000L;
    }
    return later;
}

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int MillisecondsUntil(const timespec& deadline) {
    const timespec now = Now();
    const long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL +
                           (deadline.tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    return left > 0 ? static_cast<int>(left) : 0;
}

[[noreturn]] void ReportAndExit(int reportFd, TOpenerOutcome outcome) {
    // A pipe takes four bytes at once; should even that fail, the updater sees no report.
    const int code = static_cast<int>(outcome);
    const ssize_t written = write(reportFd, &code, sizeof code);
    _exit(written == sizeof code ? 0 : 1);
}

// dup2 onto itself would keep close-on-exec, and the program would start without stdin.
bool RedirectStdin(int nullFd) {
    if (nullFd == STDIN_FILENO) {
        return fcntl(nullFd, F_SETFD, 0) == 0;
    }
    return dup2(nullFd, STDIN_FILENO) >= 0;
}

// Nothing but stdin, stdout and stderr reaches the opener and the program it starts: no
// connection to the server, no lock, no side file. Sockets that libcurl opened carry no
// close-on-exec, so closing them here is the only sure way.
void CloseInheritedDescriptors(int descriptorLimit) {
    if (close_range(3, ~0U, 0) == 0) {
        return;
    }
    for (int fd = 3; fd < descriptorLimit; ++fd) {
        close(fd);
    }
}

[[noreturn]] void RunOpener(const TLaunch& launch, char* const* argv, char* const* envp,
                            int nullFd) {
    if (chdir(launch.workDir.c_str()) == 0 && RedirectStdin(nullFd)) {
        CloseInheritedDescriptors(launch.descriptorLimit);
        execve(launch.program.c_str(), argv, envp);
    }
    _exit(127);
}

// Only async-signal-safe calls: the updater may have had other threads when it forked.
TOpenerOutcome WatchUntil(pid_t opener, const timespec& deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(opener, &status, WNOHANG);
        if (ended == opener) {
            const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return success ? TOpenerOutcome::Succeeded : TOpenerOutcome::Failed;
        }
        if (ended < 0 && errno != EINTR) {
            return TOpenerOutcome::Failed;
        }
        const int left = MillisecondsUntil(deadline);
        if (left == 0) {
            return TOpenerOutcome::StillRunning;
        }
        poll(nullptr, 0, left < 10 ? left : 10);
    }
}

// The child between the updater and the opener: it gives the opener a session of its own,
// watches it until the deadline and ends, so a longer-running opener passes to init.
[[noreturn]] void RunWatcher(const TLaunch& launch, char* const* argv, char* const* envp,
                             int nullFd, int reportFd, const timespec& deadline) {
    if (setsid() < 0) {
        ReportAndExit(reportFd, TOpenerOutcome::Failed);
    }
    const pid_t opener = fork();
    if (opener < 0) {
        ReportAndExit(reportFd, TOpenerOutcome::Failed);
    }
    if (opener == 0) {
        RunOpener(launch, argv, envp, nullFd);
    }
    ReportAndExit(reportFd, WatchUntil(opener, deadline));
}

void Reap(pid_t child) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The watcher reports by the deadline; should it not (stopped, say), the updater stops it
// rather than wait on, and counts the opener as started since it had not failed by then.
TOpenerOutcome AwaitReport(int reportFd, pid_t watcher, const timespec& deadline) {
    constexpr long kReportMarginMs = 200;
    const timespec giveUp = AfterMilliseconds(deadline, kReportMarginMs);
    for (;;) {
        pollfd report{reportFd, POLLIN, 0};
        const int ready = poll(&report, 1, MillisecondsUntil(giveUp));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            kill(watcher, SIGKILL);
            return ready == 0 ? TOpenerOutcome::StillRunning : TOpenerOutcome::Failed;
        }
        int code = 0;
        const ssize_t count = read(reportFd, &code, sizeof code);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        const bool started =
            count == sizeof code && (code == static_cast<int>(TOpenerOutcome::Succeeded) ||
                                     code == static_cast<int>(TOpenerOutcome::StillRunning));
        return started ? static_cast<TOpenerOutcome>(code) : TOpenerOutcome::Failed;
    }
}

}  // namespace

TStepResult StartProgram(const std::string& path, const std::string& workDir) {
    TStepResult failure;
    std::optional<TLaunch> launch = PrepareLaunch(path, workDir, failure);
    if (!launch) {
        return failure;
    }
    std::vector<char*> argv = PointersTo(launch->arguments);
    std::vector<char*> envp = PointersTo(launch->environment);

    const TUniqueFd nullInput(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeFds[2];
    if (nullInput.Get() < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        return FailedWithSystemError("prepare start");
    }
    const TUniqueFd reportRead(pipeFds[0]);
    TUniqueFd reportWrite(pipeFds[1]);

    const timespec deadline = AfterMilliseconds(Now(), kOpenerGraceMs);
    const pid_t watcher = fork();
    if (watcher < 0) {
        return FailedWithSystemError("fork");
    }
    if (watcher == 0) {
        RunWatcher(*launch, argv.data(), envp.data(), nullInput.Get(), reportWrite.Get(), deadline);
    }
    reportWrite.Reset();
    const TOpenerOutcome outcome = AwaitReport(reportRead.Get(), watcher, deadline);
    Reap(watcher);
    if (outcome == TOpenerOutcome::Failed) {
        return TStepResult::Failed("start",
                                   launch->arguments.front() + " failed or could not be run");
    }
    return {};
}
