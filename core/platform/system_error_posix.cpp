/*
 * Gives the C library's text for an errno value, passed in or current.
 */
#include <cerrno>
#include <cstring>

#include "step_result.h"

std::string SystemErrorText(int errorNumber) {
    return std::strerror(errorNumber);
}

std::string LastSystemErrorText() {
    return SystemErrorText(errno);
}
