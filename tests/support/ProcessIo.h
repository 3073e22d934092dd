#pragma once

// The kernel's counts of what this process has read and written so far.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

// A field of /proc/self/io ("rchar:" for what read(2) and pread(2) gave, files and pipes
// alike; "wchar:" for what was handed to the system to write); nothing where the system does
// not count them.
inline std::optional<std::uint64_t> ProcessIoCount(const std::string& field) {
#ifdef __linux__
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == field) {
            return value;
        }
    }
#else
    (void)field;
#endif
    return std::nullopt;
}
