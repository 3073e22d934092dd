#pragma once

// What a held folder, a folder lock and a side file own on POSIX systems.

#include <cstdint>

#include "platform/unique_fd_posix.h"

struct TNativeFolder {
    TUniqueFd fd;
};

struct TNativeLock {
    TUniqueFd fd;
};

struct TNativeFile {
    TUniqueFd fd;
    std::int64_t written = 0;
    std::int64_t writebackStart = 0;  // where the bytes not yet handed to the disk begin
};
