#include "publish.h"

#include "check.h"
#include "keys.h"
#include "options.h"
#include "release.h"

namespace {

constexpr const char* kHelp =
    R"(Usage:
  aktualizace-publish keygen SECRET_FILE
  aktualizace-publish release --program NAME [--major N] --build EXE [--file NAME=PATH]...
                              --popis TEXT [--popis-en TEXT] --dulezitost N
                              [--key SECRET_FILE [--platnost DAYS]] --out TREE
  aktualizace-publish check --server HOST[:PORT] [--ca FILE] [--keys KEYS]
                            [--program NAME [--major N]]
  aktualizace-publish --help

keygen   writes a new Ed25519 secret key to SECRET_FILE (owner-only, never over an existing
         file) and prints its public key, as UPDATE_SIGNING_KEYS takes it.
release  lays out the update of one program under TREE/data/<folder>/: the update document
         (one per language where the address carries the language), the new build under its
         download name and every --file under its listed NAME. The version comes from the
         build's version resource; with --key the document is signed, and with --platnost
         keyed builds refuse it DAYS days after the release.
check    asks the server what the updater asks, for every program and major version (or the
         one named): the document, its signature (with --keys) and how long it holds, the new
         build and every listed file. Exit status 0 only when everything is right (a
         warning, such as a document that expires within 14 days, is right).

A program is named by its program name or its executable's name (with or without .exe):
)";

std::string HelpText() {
    return std::string(kHelp) + "  " + ProfileNames() + "\nSee aktualizace-publish(1).\n";
}

}  // namespace

int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string command = args.empty() ? "" : args.front();
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        out << HelpText();
        return 0;
    }
    if (command == "keygen") {
        if (rest.size() != 1 || rest.front().rfind("--", 0) == 0) {
            err << "aktualizace-publish keygen: give the secret key file: keygen SECRET_FILE\n";
            return 2;
        }
        return KeyGen(rest.front(), out, err);
    }
    if (command == "release") {
        return Release(rest, out, err);
    }
    if (command == "check") {
        return Check(rest, out, err);
    }
    err << (command.empty() ? "aktualizace-publish: no command given\n"
                            : "aktualizace-publish: unknown command \"" + command + "\"\n")
        << HelpText();
    return 2;
}
