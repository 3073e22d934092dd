#include "publish.h"

#include <algorithm>

#include "build_settings.h"
#include "check.h"
#include "keys.h"
#include "options.h"
#include "release.h"
#include "transfer/http_request.h"
#include "upload.h"

namespace {

constexpr const char* kHelp =
    R"(Usage:
  aktualizace-publish keygen SECRET_FILE
  aktualizace-publish release --program NAME [--major N] --build EXE [--file NAME=PATH]...
                              (--popis TEXT | --popis-file FILE)
                              [--popis-en TEXT | --popis-en-file FILE] --dulezitost N
                              [--key SECRET_FILE | --key -] [--platnost DAYS]
                              [--previous PATH]... [--dry-run] --out TREE
  aktualizace-publish check --server HOST[:PORT] [--ca FILE] [--keys KEYS | --keys none]
                            [--program NAME [--major N] [--previous PATH]...] [--tree TREE]
  aktualizace-publish upload --tree TREE --to DESTINATION [--tool rclone | --tool rsync]
                             [--server HOST[:PORT] [--ca FILE] [--keys KEYS | --keys none]]
                             [--dry-run]
  aktualizace-publish --help | --version

keygen   writes a new Ed25519 secret key to SECRET_FILE (owner-only, never over an existing
         file) and prints its public key, as UPDATE_SIGNING_KEYS takes it.
release  lays out the update of one program under TREE/data/<folder>/: the update document
         (one per language where the address carries the language), the new build under its
         download name and every --file under its listed NAME. The version comes from the
         build's version resource, and its major must be --major. With --key (or the
         file AKTUALIZACE_PUBLISH_KEY_FILE names; "-" reads the key from standard input)
         the document is signed, and with --platnost keyed builds refuse it DAYS days after
         the release. Each --previous (an earlier build, NAME=PATH for an earlier version of
         a listed file, or a folder holding an earlier release tree or installed program)
         gets a patch to the new version beside the file, listed in the document.
         --dry-run shows what would be written and writes nothing.
check    asks the server what the updater asks, for every program and major version (or the
         one named): the document, its signature (against this build's keys, or --keys;
         --keys none for a keyless tree) and how long it holds, the new build and every
         listed file and every listed patch; with --tree every served byte is compared with
         that tree, with --previous each patch is applied to the earlier file. Exit status
         0 only when nothing fails (a warning, such as a document that expires within 14
         days, does not fail).
upload   sends TREE to DESTINATION (an rclone remote or folder, or rsync's HOST:PATH) with
         rclone (the default) or rsync, in the one safe order: every file and patch first,
         then, once all of them are there, the update documents, each written under a side
         name and renamed over the old one, so that no user is offered a file that is not on
         the server or reads half a document. Side files a stopped release left are not sent.
         With --server it then checks the server as check --tree TREE does. --dry-run shows
         the commands and runs none.

--help after a command shows this text too.

A program is named by its program name or its executable's name (with or without .exe):
)";

}  // namespace

// The program names are added at run time, so the constant text has to end with the line that
// introduces them.
std::string PublishHelpText() {
    return std::string(kHelp) + "  " + ProfileNames() + "\nSee aktualizace-publish(1).\n";
}

int RunPublish(THttpLibrary& http, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
    TPublishIo io{out, err};
    return RunPublish(http, args, io);
}

int RunPublish(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io) {
    const std::string command = args.empty() ? "" : args.front();
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "--help" || command == "-h" || command == "help" ||
        ((command == "keygen" || command == "release" || command == "check" ||
          command == "upload") &&
         AsksForHelp(rest))) {
        io.out << PublishHelpText();
        return 0;
    }
    if (command == "--version" || std::find(rest.begin(), rest.end(), "--version") != rest.end()) {
        io.out << "aktualizace-publish " << AKTUALIZACE_VERSION << "\n";
        return 0;
    }
    if (command == "keygen") {
        if (rest.size() != 1 || rest.front().rfind("--", 0) == 0) {
            io.err << "aktualizace-publish keygen: give the secret key file: keygen SECRET_FILE\n";
            return 2;
        }
        return KeyGen(rest.front(), io.out, io.err);
    }
    if (command == "release") {
        return Release(http.Settings(), rest, io);
    }
    if (command == "check") {
        return Check(http, rest, io);
    }
    if (command == "upload") {
        return Upload(http, rest, io);
    }
    io.err << (command.empty() ? "aktualizace-publish: no command given\n"
                               : "aktualizace-publish: unknown command \"" + command + "\"\n")
           << PublishHelpText();
    return 2;
}
