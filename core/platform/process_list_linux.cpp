// Running processes from /proc: the file name of argv[0], of the executable link and the
// process name are each compared, since under Wine only argv[0] names the Windows program.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/unique_fd_posix.h"
#include "system/process_list.h"

namespace {

struct TDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

bool IsProcessId(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// Up to `limit` bytes of a /proc file; empty when the process is gone or the file unreadable.
std::string ReadProcFile(const std::string& path, std::size_t limit) {
    const TUniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return "";
    }
    std::string content;
    char buffer[4096];
    while (content.size() < limit) {
        const ssize_t count = read(file.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content.substr(0, limit);
}

// Windows paths appear in argv[0] under Wine, so both separators end a folder.
std::string FileNameOfAnyPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string FileNameOfUnixPath(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Argv0FileName(const std::string& processDir) {
    const std::string cmdline = ReadProcFile(processDir + "/cmdline", 64 * 1024);
    return FileNameOfAnyPath(cmdline.substr(0, cmdline.find('\0')));
}

std::string ExeLinkFileName(const std::string& processDir) {
    const std::string link = processDir + "/exe";
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return "";
    }
    std::string path(target, static_cast<std::size_t>(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return FileNameOfUnixPath(path);
}

// The kernel cuts the name at 15 characters; only an exact match counts, never a prefix.
std::string ProcessName(const std::string& processDir) {
    std::string comm = ReadProcFile(processDir + "/comm", 64);
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// A process that has ended keeps its name until its parent reaps it (state Z), but it no longer
// runs. The state follows the name in parentheses, which may itself hold ")" and blanks.
bool HasEnded(const std::string& processDir) {
    const std::string stat = ReadProcFile(processDir + "/stat", 4096);
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

bool IsMatchingProcess(const std::string& processDir, const TProgramProfile& profile) {
    if (HasEnded(processDir)) {
        return false;
    }
    return IsProgramFileName(Argv0FileName(processDir), profile) ||
           IsProgramFileName(ExeLinkFileName(processDir), profile) ||
           IsProgramFileName(ProcessName(processDir), profile);
}

}  // namespace

bool IsProgramRunning(const TProgramProfile& profile) {
    const TDirHandle proc(opendir("/proc"));
    if (!proc) {
        return false;
    }
    // Processes that end or cannot be read while we walk give empty names and are passed over.
    while (const dirent* entry = readdir(proc.get())) {
        if (IsProcessId(entry->d_name) &&
            IsMatchingProcess(std::string("/proc/") + entry->d_name, profile)) {
            return true;
        }
    }
    return false;
}
