// Starts the new build through Wine when its folder lies in a Wine prefix, otherwise through
// the desktop's default opener. Double fork and setsid: the program outlives the updater and
// leaves no zombie behind; a close-on-exec pipe tells whether exec itself succeeded.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "file_ops.h"
#include "launcher.h"
#include "platform/unique_fd_posix.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What the grandchild needs, prepared before forking: after fork only async-signal-safe calls.
struct TLaunch {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string workDir;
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

std::optional<TLaunch> PrepareLaunch(const std::string& path, const std::string& workDir) {
    std::error_code error;
    const fs::path program = fs::absolute(PathFromUtf8(path), error);
    if (error || !fs::is_directory(PathFromUtf8(workDir), error)) {
        return std::nullopt;
    }
    const std::optional<std::string> winePrefix =
        FindWinePrefix(Utf8FromPath(program.parent_path()));
    const std::optional<std::string> opener = FindOnPath(winePrefix ? "wine" : "xdg-open");
    if (!opener) {
        return std::nullopt;
    }
    TLaunch launch;
    launch.program = *opener;
    launch.arguments = {winePrefix ? "wine" : "xdg-open", Utf8FromPath(program)};
    launch.environment =
        winePrefix ? EnvironmentWith("WINEPREFIX", *winePrefix) : CurrentEnvironment();
    launch.workDir = workDir;
    return launch;
}

[[noreturn]] void ReportAndExit(int reportFd, int code) {
    // A pipe takes four bytes at once; should even that fail, there is no one else to tell.
    const ssize_t written = write(reportFd, &code, sizeof code);
    _exit(written < 0 ? 126 : 127);
}

// dup2 onto itself would keep close-on-exec, and the program would start without stdin.
bool RedirectStdin(int nullFd) {
    if (nullFd == STDIN_FILENO) {
        return fcntl(nullFd, F_SETFD, 0) == 0;
    }
    return dup2(nullFd, STDIN_FILENO) >= 0;
}

[[noreturn]] void RunGrandchild(const TLaunch& launch, char* const* argv, char* const* envp,
                                int nullFd, int reportFd) {
    if (chdir(launch.workDir.c_str()) != 0 || !RedirectStdin(nullFd)) {
        ReportAndExit(reportFd, errno);
    }
    execve(launch.program.c_str(), argv, envp);
    ReportAndExit(reportFd, errno);
}

[[noreturn]] void RunIntermediateChild(const TLaunch& launch, char* const* argv, char* const* envp,
                                       int nullFd, int reportFd) {
    if (setsid() < 0) {
        ReportAndExit(reportFd, errno);
    }
    const pid_t grandchild = fork();
    if (grandchild < 0) {
        ReportAndExit(reportFd, errno);
    }
    if (grandchild == 0) {
        RunGrandchild(launch, argv, envp, nullFd, reportFd);
    }
    _exit(0);
}

bool WaitForExit(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Nothing arrives on the pipe when exec succeeded: its write end closes with the exec.
bool ExecSucceeded(int reportFd) {
    int code = 0;
    for (;;) {
        const ssize_t count = read(reportFd, &code, sizeof code);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count == 0;
    }
}

}  // namespace

bool StartProgram(const std::string& path, const std::string& workDir) {
    std::optional<TLaunch> launch = PrepareLaunch(path, workDir);
    if (!launch) {
        return false;
    }
    std::vector<char*> argv = PointersTo(launch->arguments);
    std::vector<char*> envp = PointersTo(launch->environment);

    const TUniqueFd nullInput(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeFds[2];
    if (nullInput.Get() < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    const TUniqueFd reportRead(pipeFds[0]);
    TUniqueFd reportWrite(pipeFds[1]);

    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        RunIntermediateChild(*launch, argv.data(), envp.data(), nullInput.Get(), reportWrite.Get());
    }
    reportWrite.Reset();
    const bool childExited = WaitForExit(child);
    return ExecSucceeded(reportRead.Get()) && childExited;
}
