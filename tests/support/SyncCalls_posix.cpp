/*
 * Passes fsync, fdatasync and renameat on to the real functions and notes the calls that succeeded
 * while a TScopedSyncCalls lives. The wrappers build a TSyncCall and hand it to Record, which
 * keeps it only during a recording. The state is global because the wrapped functions have no
 * object to carry it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "SyncCalls.h"

namespace {

// Guards both the flag and the list, as wrapped calls may come from any thread.
std::mutex gMutex;
bool gRecording = false;
std::vector<TSyncCall> gCalls;

TFileIdentity IdentityOfDescriptor(int fd) {
    struct stat info {};
    // A descriptor that cannot be queried gives a default identity.
    return ::fstat(fd, &info) == 0 ? TFileIdentity{info.st_dev, info.st_ino} : TFileIdentity{};
}

void Record(TSyncCall call) {
    const std::lock_guard<std::mutex> lock(gMutex);
    if (gRecording) {
        gCalls.push_back(std::move(call));
    }
}

void RecordFlush(int fd) {
    TSyncCall call;
    call.file = IdentityOfDescriptor(fd);
    Record(std::move(call));
}

}  // namespace

// The linker sends the code's calls here (--wrap) and the real ones to __real_*.
extern "C" {
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_renameat(int fromFolder, const char* from, int toFolder, const char* to);

int __wrap_fsync(int fd) {
    const int result = __real_fsync(fd);
    if (result == 0) {
        RecordFlush(fd);
    }
    return result;
}

int __wrap_fdatasync(int fd) {
    const int result = __real_fdatasync(fd);
    if (result == 0) {
        RecordFlush(fd);
    }
    return result;
}

int __wrap_renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    struct stat renamed {};
    // Read before the rename, since afterwards `from` no longer names the file. A link is not
    // followed, because renaming moves the link itself.
    const bool known = ::fstatat(fromFolder, from, &renamed, AT_SYMLINK_NOFOLLOW) == 0;
    const int result = __real_renameat(fromFolder, from, toFolder, to);
    if (result == 0) {
        TSyncCall call;
        call.kind = TSyncCall::TKind::Renamed;
        call.file = known ? TFileIdentity{renamed.st_dev, renamed.st_ino} : TFileIdentity{};
        // AT_FDCWD is a marker for the current folder and no open descriptor, so fstat cannot be
        // used on it.
        call.folder = toFolder == AT_FDCWD ? IdentityOf(".") : IdentityOfDescriptor(toFolder);
        call.from = from;
        call.to = to;
        Record(std::move(call));
    }
    return result;
}
}

TScopedSyncCalls::TScopedSyncCalls() {
    const std::lock_guard<std::mutex> lock(gMutex);
    if (gRecording) {
        // A second recorder would clear the first one's calls. As its constructor throws, its
        // destructor does not run and the first goes on recording.
        throw std::logic_error("the system calls are recorded already");
    }
    gRecording = true;
    gCalls.clear();
}

TScopedSyncCalls::~TScopedSyncCalls() {
    const std::lock_guard<std::mutex> lock(gMutex);
    gRecording = false;
}

std::vector<TSyncCall> TScopedSyncCalls::Calls() const {
    const std::lock_guard<std::mutex> lock(gMutex);
    // Returns a copy made under the lock, so the caller can walk through it while other threads
    // still record.
    return gCalls;
}

TFileIdentity IdentityOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? TFileIdentity{info.st_dev, info.st_ino}
                                             : TFileIdentity{};
}
