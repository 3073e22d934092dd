#pragma once

// What a held folder, a folder lock and a side file own on POSIX systems.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/unique_fd_posix.h"

struct TNativeFolder {
    TUniqueFd fd;
};

struct TNativeLock {
    TUniqueFd fd;
};

// Which file a name leads to: its device and inode.
struct TFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

struct TNativeFile {
    TUniqueFd fd;
    std::int64_t written = 0;
    std::int64_t writebackStart = 0;  // where the bytes not yet handed to the disk begin
    // The side file's identity once its descriptor is let go, so that its name can still be
    // checked before and after its rename.
    std::optional<TFileIdentity> identity;
};
