/*
 * Starts a program with its output sent to a file, waits for it to end and reads that file back as
 * text. Failing to start or to wait is a failed result, while a program that ran and ended badly
 * is a success whose status tells of it.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "input_file.h"

extern char** environ;

TResultOf<TToolRun> RunTool(const std::vector<std::string>& args, const std::string& outputFile) {
    // posix_spawnp takes pointers to non-const characters. They point into `copies`, which must
    // stay unchanged until the call.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in this order, so descriptor 1 is already the file when 2 becomes its
    // duplicate. Sharing one file offset, the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return TStepResult::Failed("start", args.front() + ": " + std::strerror(started));
    }
    int wait = 0;
    while (::waitpid(pid, &wait, 0) < 0) {
        // A signal handler can cut the wait short while the program still runs, so EINTR waits
        // again.
        if (errno != EINTR) {
            return TStepResult::Failed("wait", args.front() + ": " + std::strerror(errno));
        }
    }
    TToolRun run;
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    // posix_spawnp reports a program it cannot find as exit status 127 of the child.
    const TResultOf<std::string> output = ReadInputText(outputFile, 1 << 20);
    run.output = output.Ok() ? *output : "";
    return run;
}
