#pragma once

// What a held folder, a folder lock and a side file own on Windows. The handles stay opaque
// here, so no header of the core pulls in windows.h.

#include <memory>
#include <string>

struct TNativeFolder {
    struct THandles;
    // The folder's path as Windows spells it, ending in a backslash.
    std::wstring widePath;
    // Every folder on the way below the base, held open so none can be renamed or replaced.
    std::unique_ptr<THandles> handles;
};

struct TNativeLock {
    void* mutex = nullptr;
};

struct TNativeFile {
    void* handle = nullptr;
};
