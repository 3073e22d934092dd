#pragma once

// What the process may hold at once. An update holds a descriptor for each file it stages, so
// a large one needs more than the usual soft limit of open files. No Qt here.

// Raises the soft limit of open files to the hard one where the system has such limits; where
// it cannot, the limit stays as it was.
void RaiseOpenFileLimit();
