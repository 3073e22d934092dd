#pragma once

// aktualizace-publish: the maker's side of the updater. `keygen` makes a signing key, `release`
// lays out one program's update on a server tree, `check` asks a live server what the updater
// would ask. Every rule it applies is the core's own. No Qt here.

#include <ostream>
#include <string>
#include <vector>

// Runs the tool with `args` (the command line after the program name); its report goes to
// `out`, refusals and faults to `err`. The exit status: 0 when all went right, 1 when the
// command refused its input or found faults, 2 for a command line it cannot read. The caller
// holds a THttpLibrary.
int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
