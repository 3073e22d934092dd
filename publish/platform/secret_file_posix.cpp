/*
 * Creates a key file with owner-only access, and checks the access of an existing one. While
 * writing, `result` keeps the first failure: later steps are skipped or leave it alone, but the
 * descriptor is closed in either case.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

TStepResult WriteNewSecretFile(const std::string& path, const std::string& text) {
    // O_EXCL fails on a name that exists, a link included, and the mode holds from creation on,
    // before any text is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return FailedWithSystemError("create");
    }
    // The umask may only take bits away; the mode is set outright all the same.
    TStepResult result;
    if (::fchmod(fd, 0600) != 0) {
        result = FailedWithSystemError("chmod");
    }
    // A write may take fewer bytes than asked, so each round goes on from `written`; one
    // interrupted by a signal is repeated.
    for (std::size_t written = 0; result.Ok() && written < text.size();) {
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            result = FailedWithSystemError("write");
            break;
        }
        written += static_cast<std::size_t>(step);
    }
    if (result.Ok() && ::fsync(fd) != 0) {
        result = FailedWithSystemError("fsync");
    }
    if (::close(fd) != 0 && result.Ok()) {
        result = FailedWithSystemError("close");
    }
    // A name that already existed made open fail and returned above, so the file removed is the
    // one created here.
    if (result.Failed()) {
        ::unlink(path.c_str());
    }
    return result;
}

TStepResult CheckSecretFileKept(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};  // reading it has failed or will fail with the reason
    }
    const unsigned mode = status.st_mode & 07777;
    // 077 covers all group and other bits: 0600 and 0700 pass, 0640 is reported as readable and
    // 0620 as changeable.
    if ((mode & 077) == 0) {
        return {};
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    const std::string why = std::string("its group or other users may ") +
                            ((mode & 044) != 0 ? "read it" : "change it") + " (mode " + octal +
                            "); make it the owner's alone: chmod 600 " + path;
    return TStepResult::Failed("key file access", why);
}
