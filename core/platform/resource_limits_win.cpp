#include "files/resource_limits.h"

// Handles have no per-process limit worth raising here; the C runtime's descriptors are not
// used for the update's files.
void RaiseOpenFileLimit() {}
