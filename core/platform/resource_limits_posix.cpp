#include <sys/resource.h>

#include "files/resource_limits.h"

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Only a wider margin: with the limit as it was, a small update still works.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
