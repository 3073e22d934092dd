#include "upload.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "UProfiles.h"
#include "check.h"
#include "files/folder.h"
#include "files/paths.h"
#include "options.h"
#include "platform/run_tool.h"
#include "publish.h"

namespace fs = std::filesystem;

namespace {

// The tree's files in the two groups the order needs, as paths relative to the tree with "/".
struct TUploadPlan {
    std::string tree;
    std::string destination;
    std::string tool;                        // "rclone" or "rsync"
    std::vector<std::string> files;          // everything but the documents
    std::vector<std::string> documents;      // the update documents, sent last
    std::vector<std::string> leftovers;      // side files a stopped or killed release left
    std::set<std::pair<int, int>> programs;  // of the documents
    bool dryRun = false;
};

// A program at one major version (0 for one without): what a document in the tree is of.
using TProgramMajor = std::pair<int, int>;

// Every update document's path in a tree ("data/dulmaron5/dmr5acs.php" and the like) and its
// program.
std::map<std::string, TProgramMajor> DocumentPaths() {
    std::map<std::string, TProgramMajor> paths;
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        for (const int major : AllowedMajors(profile)) {
            for (const std::string& code : LanguageCodesOf(profile)) {
                paths.emplace("data/" + InfoUrlAt("", profile, major, code),
                              TProgramMajor{index, major});
            }
        }
    }
    return paths;
}

TStepResult SortTree(TUploadPlan& plan) {
    const std::map<std::string, TProgramMajor> documents = DocumentPaths();
    const fs::path root = PathFromUtf8(plan.tree);
    std::error_code error;
    for (fs::recursive_directory_iterator at(root, error), end; !error && at != end;
         at.increment(error)) {
        std::string path = Utf8FromPath(at->path().lexically_relative(root));
        std::replace(path.begin(), path.end(), '\\', '/');
        if (at->is_directory(error)) {
            continue;
        }
        if (!at->is_regular_file(error)) {
            return Refused(Utf8FromPath(at->path()) + " is neither a file nor a folder");
        }
        if (IsSideFileNameInAnyCase(NameOfPath(path))) {
            plan.leftovers.push_back(path);
        } else if (const auto document = documents.find(path); document != documents.end()) {
            plan.documents.push_back(path);
            plan.programs.insert(document->second);
        } else {
            plan.files.push_back(path);
        }
    }
    if (error) {
        return Refused(plan.tree + ": " + error.message());
    }
    if (plan.documents.empty()) {
        return Refused(plan.tree + " holds no update document: nothing to publish");
    }
    std::sort(plan.files.begin(), plan.files.end());
    std::sort(plan.documents.begin(), plan.documents.end());
    std::sort(plan.leftovers.begin(), plan.leftovers.end());
    return {};
}

// `path` (relative, with "/") at the destination: "remote:" joins without a separator.
std::string AtDestination(const std::string& destination, const std::string& path) {
    if (destination.empty() || destination.back() == '/' || destination.back() == ':') {
        return destination + path;
    }
    return destination + "/" + path;
}

// The folder of a relative path with its separator, "" at the top.
std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// One argument as a POSIX shell reads it back, for the lines shown to the maker.
std::string ShellQuoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t'\"\\$`;&|<>*?()[]{}~#!") == std::string::npos) {
        return arg;
    }
    std::string quoted = "'";
    for (const char c : arg) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string CommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        // Appended piece by piece: GCC 12 sees a false overlap in " " + a temporary (-Wrestrict).
        if (!line.empty()) {
            line += ' ';
        }
        line += ShellQuoted(arg);
    }
    return line;
}

// A list of relative paths for the tools, each ended by `end`: rclone's raw list takes lines,
// rsync's takes NULs (its lines starting with '#' or ';' would be comments).
bool WriteList(const std::string& path, const std::vector<std::string>& names, char end) {
    std::ofstream list(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    for (const std::string& name : names) {
        list << name << end;
    }
    list.close();
    return static_cast<bool>(list);
}

// The commands of the upload, in their order. The documents go each under a side-file name
// first and are then renamed over the old one, so a user never reads half a document; rsync
// does that for every file of its own accord.
std::vector<std::vector<std::string>> Commands(const TUploadPlan& plan, const std::string& fileList,
                                               const std::string& documentList) {
    std::vector<std::vector<std::string>> commands;
    const std::string source = Utf8FromPath(PathFromUtf8(plan.tree));
    if (plan.tool == "rsync") {
        const std::string from = source.back() == '/' ? source : source + "/";
        const std::string to = plan.destination.back() == '/' || plan.destination.back() == ':'
                                   ? plan.destination
                                   : plan.destination + "/";
        if (!plan.files.empty()) {
            commands.push_back({"rsync", "--recursive", "--times", "--from0",
                                "--files-from=" + fileList, from, to});
        }
        commands.push_back({"rsync", "--recursive", "--times", "--from0",
                            "--files-from=" + documentList, from, to});
        return commands;
    }
    if (!plan.files.empty()) {
        commands.push_back({"rclone", "copy", "--files-from-raw", fileList, "--no-traverse", source,
                            plan.destination});
    }
    for (const std::string& document : plan.documents) {
        const std::string side =
            AtDestination(plan.destination, FolderPart(document) + NewSideFileName());
        commands.push_back({"rclone", "copyto",
                            Utf8FromPath(PathFromUtf8(source) / PathFromUtf8(document)), side});
        commands.push_back({"rclone", "moveto", side, AtDestination(plan.destination, document)});
    }
    return commands;
}

TStepResult ReadPlan(const TOptions& options, TUploadPlan& plan) {
    const std::optional<std::string> tree = options.Value("tree");
    std::error_code error;
    if (!tree || !fs::is_directory(PathFromUtf8(*tree) / "data", error)) {
        return Refused(
            "--tree TREE is missing or no tree as release writes it (no folder data in it)");
    }
    plan.tree = *tree;
    const std::optional<std::string> to = options.Value("to");
    if (!to || to->empty()) {
        return Refused(
            "--to DESTINATION is missing (an rclone remote such as site:/var/www, a local "
            "folder, or for rsync host:/var/www)");
    }
    plan.destination = *to;
    // The tools would take either for one of their options.
    for (const auto& [option, value] : {std::pair{"--tree", plan.tree}, std::pair{"--to", *to}}) {
        if (value.front() == '-') {
            return Refused(std::string(option) + " " + value +
                           ": starts with -, which the tool would take for an option (write ./" +
                           value + " for a folder of that name)");
        }
    }
    plan.tool = options.Value("tool").value_or("rclone");
    if (plan.tool != "rclone" && plan.tool != "rsync") {
        return Refused("--tool is rclone or rsync, not \"" + plan.tool + "\"");
    }
    if (!options.Has("server") && (options.Has("ca") || options.Has("keys"))) {
        return Refused("--ca and --keys are for the check after the upload: give --server too");
    }
    // Read as check reads it, before anything is sent rather than after.
    if (const std::optional<std::string> server = options.Value("server");
        server && (server->empty() || server->find_first_of("/\\?# ") != std::string::npos)) {
        return Refused("--server HOST[:PORT] holds more than a host and port");
    }
    plan.dryRun = options.Has("dry-run");
    return SortTree(plan);
}

}  // namespace

namespace {

// The tool's commands in their order, each run only once the one before it succeeded.
bool SendInOrder(const TUploadPlan& plan, const std::string& fileList,
                 const std::string& documentList, const std::string& output, TPublishIo& io) {
    bool filesSent = plan.files.empty();
    for (const std::vector<std::string>& command : Commands(plan, fileList, documentList)) {
        io.out << "  " << CommandLine(command) << "\n" << std::flush;
        if (plan.dryRun) {
            continue;
        }
        const TResultOf<TToolRun> run = RunTool(command, output);
        if (run.Failed() || run->status != 0) {
            io.err << "aktualizace-publish upload: "
                   << (run.Ok()
                           ? command.front() + " ended with exit status " +
                                 std::to_string(run->status)
                           : run.Failure().Reason() + " (is " + command.front() + " installed?)")
                   << "\n"
                   << (run.Ok() ? run->output : "")
                   << (filesSent ? "Some documents may be in place already; each one that is "
                                   "is whole, and its files are on the server. Run the upload "
                                   "again.\n"
                                 : "No document was sent: users are still offered the release "
                                   "the server had. Run the upload again.\n");
            return false;
        }
        // The first command sends every file; the documents come only after it succeeded.
        filesSent = true;
    }
    return true;
}

void AnnounceUpload(const TUploadPlan& plan, std::ostream& out) {
    for (const std::string& leftover : plan.leftovers) {
        out << "note: not sent: " << leftover
            << " (a side file a stopped or killed release left; the next release removes it)\n";
    }
    out << (plan.dryRun ? "Dry run: nothing is sent. " : "") << "Sending " << plan.tree << " to "
        << plan.destination << " with " << plan.tool << ": " << plan.files.size()
        << (plan.files.size() == 1 ? " file" : " files")
        << " (builds, listed files, patches) first, then " << plan.documents.size()
        << (plan.documents.size() == 1 ? " document" : " documents") << ", each replaced whole:\n";
}

// Each program sent is checked as `check` does, and only those: the server may hold others
// that this tree does not.
int CheckWhatWasSent(THttpLibrary& http, const TUploadPlan& plan, const TOptions& options,
                     const std::string& server, TPublishIo& io) {
    int status = 0;
    for (const auto& [index, major] : plan.programs) {
        TProgramProfile profile;
        GetProfile(index, profile);
        std::vector<std::string> check = {"--server", server,      "--tree",
                                          plan.tree,  "--program", profile.nazev};
        if (profile.majorMode) {
            check.insert(check.end(), {"--major", std::to_string(major)});
        }
        for (const char* name : {"ca", "keys"}) {
            if (const std::optional<std::string> value = options.Value(name)) {
                check.insert(check.end(), {std::string("--") + name, *value});
            }
        }
        status = std::max(status, Check(http, check, io));
    }
    return status;
}

}  // namespace

int Upload(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io) {
    const TOptions options(args, {{"tree", "to", "tool", "server", "ca", "keys"}, {}, {"dry-run"}});
    TUploadPlan plan;
    TStepResult problem = options.Result();
    if (problem.Ok()) {
        problem = ReadPlan(options, plan);
    }
    if (problem.Failed()) {
        io.err << "aktualizace-publish upload: " << problem.Reason()
               << " (see aktualizace-publish --help)\n"
               << "Nothing was sent.\n";
        return 2;
    }
    const fs::path scratch =
        fs::temp_directory_path() / ("aktualizace-publish-" + NewSideFileName());
    std::error_code error;
    if (!plan.dryRun && (!fs::create_directory(scratch, error) || error)) {
        io.err << "aktualizace-publish upload: no temporary folder for the lists of files\n";
        return 1;
    }
    struct TRemoveScratch {
        fs::path path;
        ~TRemoveScratch() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeScratch{plan.dryRun ? fs::path() : scratch};
    const std::string fileList = Utf8FromPath(scratch / "files.txt");
    const std::string documentList = Utf8FromPath(scratch / "documents.txt");
    const char end = plan.tool == "rsync" ? '\0' : '\n';
    if (!plan.dryRun &&
        (!WriteList(fileList, plan.files, end) || !WriteList(documentList, plan.documents, end))) {
        io.err << "aktualizace-publish upload: the lists of files cannot be written in "
               << Utf8FromPath(scratch) << "\n";
        return 1;
    }
    AnnounceUpload(plan, io.out);
    if (!SendInOrder(plan, fileList, documentList, Utf8FromPath(scratch / "output.txt"), io)) {
        return 1;
    }
    if (plan.dryRun) {
        return 0;
    }
    io.out << "Sent.\n";
    const std::optional<std::string> server = options.Value("server");
    return server ? CheckWhatWasSent(http, plan, options, *server, io) : 0;
}
