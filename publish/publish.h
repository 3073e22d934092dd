#pragma once

// aktualizace-publish: the maker's side of the updater. `keygen` makes a signing key, `release`
// lays out one program's update on a server tree, `check` asks a live server what the updater
// would ask. Every rule it applies is the core's own. No Qt here.

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class THttpLibrary;

// What the tool reads and writes besides its arguments.
struct TPublishIo {
    std::ostream& out;  // the report
    std::ostream& err;  // refusals, faults and notes
    // `err` itself when it is a terminal: moving progress lines go there. Null otherwise.
    std::ostream* progress = nullptr;
    // Standard input, for `--key -`; null when there is none to read.
    std::istream* in = nullptr;
    // AKTUALIZACE_PUBLISH_KEY_FILE: the secret key file when `release` has no --key.
    std::optional<std::string> keyFileSetting{};
};

// Runs the tool with `args` (the command line after the program name). The exit status: 0 when
// all went right, 1 when the command refused its input or found faults, 2 for a command line
// it cannot read, 128 + the signal when a release was stopped. `check` asks through `http` and
// takes the keys and CA file of its settings as this build's; `release` warns of a key they
// do not hold.
int RunPublish(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io);
// The same with no progress, no standard input and no key setting.
int RunPublish(THttpLibrary& http, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// The help text, as --help prints it.
std::string PublishHelpText();
