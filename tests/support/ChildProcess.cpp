/*
 * Puts copies of the sleep program in place, forks and execs them, and kills and reaps them.
 */
#include "ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

void TChild::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Waiting removes the zombie, and -1 makes a second Stop(), such as the destructor's, do
        // nothing.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void CopySleepTo(const std::string& path) {
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
}

pid_t StartSleeper(const std::string& program, const std::string& argv0) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), argv0.c_str(), "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
