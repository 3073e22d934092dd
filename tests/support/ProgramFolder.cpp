/*
 * Builds a program's folder on disk and the matching update on the test server from one table of
 * labelled contents. The constructor fills three maps: label to bytes, installed name to label,
 * and server path to label. Install, Serve and SetContent change those maps, and the last two also
 * put files on the server at once. Make writes the installed map to disk, and Files and LabelOf
 * turn bytes found later back into labels. The fixture at the end starts the server first and then
 * sets up a program folder on it.
 */
#include "ProgramFolder.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "UProfiles.h"
#include "files/paths.h"
#include "system/process_list.h"

namespace {

TProgramProfile Profile(int index) {
    TProgramProfile profile;
    GetProfile(index, profile);
    return profile;
}

// The path of an address on the build's server.
std::string ServerPath(const std::string& url) {
    return url.substr(url.find('/', url.find("://") + 3));
}

}  // namespace

std::string InfoPath(int profile, int major) {
    return ServerPath(InfoUrl(Profile(profile), major));
}

std::string BuildPath(int profile, int major) {
    return ServerPath(ExeUrl(Profile(profile), major));
}

std::string FilePath(int profile, int major, const std::string& name) {
    return ServerPath(FileUrl(Profile(profile), major, name));
}

std::string DocumentText(const TUpdateDocument& fields) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aktualizace><verze>" +
                       fields.verze + "</verze><popis>" + fields.popis + "</popis>";
    // An empty value still writes an empty element; only std::nullopt leaves the element out.
    if (fields.soubory) {
        text += "<soubory>" + *fields.soubory + "</soubory>";
    }
    if (fields.dulezitost) {
        text += "<dulezitost>" + std::to_string(*fields.dulezitost) + "</dulezitost>";
    }
    return text + "</aktualizace>\n";
}

// Works on its own copy, so the caller's map stays as it was: {a: 1, b: 2} with {b: "", c: 3}
// gives {a: 1, c: 3}. Taking out a name that is not there does nothing.
TFolderFiles With(TFolderFiles files, const TFolderFiles& changes) {
    for (const auto& [name, content] : changes) {
        if (content.empty()) {
            files.erase(name);
        } else {
            files[name] = content;
        }
    }
    return files;
}

TProgramFolder::TProgramFolder(TTestServer& server, TPeVersion installed,
                               [[maybe_unused]] TPeVersion latest, int profile)
    : server_(server), profile_(profile) {
    const TProgramProfile chosen = Profile(profile);
    major_ = chosen.majorMode ? installed[0] : 0;
    exe_ = chosen.exe;
    contents_ = {{"old exe", MakePe(TPeFormat::Pe32Plus, installed)},
#ifdef _WIN32
                 {"new build", RecordingProgram()},
#else
                 {"new build", MakePe(TPeFormat::Pe32Plus, latest)},
#endif
                 {"old x", "old x"},
                 {"new x", "new x"},
                 {"new y", "new y"}};
    installed_ = {{exe_, "old exe"}, {"x.dll", "old x"}};
    // Entered by hand, since Serve would file it under FilePath rather than BuildPath.
    served_[BuildPath()] = "new build";
    Serve("x.dll", "new x");
    Serve("y.dll", "new y");
    server_.PutFile(BuildPath(), Content("new build"));
}

void TProgramFolder::SetContent(const std::string& label, const std::string& bytes) {
    contents_[label] = bytes;
    // One label can stand behind several server paths, and each of them gets the new bytes.
    // Folders already made keep the old ones.
    for (const auto& [path, served] : served_) {
        if (served == label) {
            server_.PutFile(path, bytes);
        }
    }
}

// The label is looked up only in Make, so its content may be set after this call, but must exist
// by then.
void TProgramFolder::Install(const std::string& name, const std::string& label) {
    installed_[name] = label;
}

void TProgramFolder::Serve(const std::string& name, const std::string& label) {
    served_[FilePath(name)] = label;
    // Content throws std::out_of_range for a label that has no content yet, so SetContent comes
    // first for a new one.
    server_.PutFile(FilePath(name), Content(label));
}

void TProgramFolder::ServeDocument(const TUpdateDocument& fields) const {
    server_.PutFile(InfoPath(), DocumentText(fields));
}

std::string TProgramFolder::Make(const std::string& folder) const {
    const TProgramProfile profile = Profile(profile_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // When the time runs out the folder is made all the same.
    while (IsProgramRunning(profile) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An extended path takes only "\\" as its separator.
    const std::string path =
        folder.ends_with('/') || folder.ends_with('\\') ? folder : folder + "/";
    RemoveTree(path);
    std::filesystem::create_directories(PathFromUtf8(path));
    for (const auto& [name, label] : installed_) {
        WriteWholeFile(path + name, Content(label));
    }
    return path;
}

TFolderFiles TProgramFolder::Files(const std::string& folder) const {
    std::map<std::string, std::string> labels;
    for (const auto& [label, content] : contents_) {
        // Where two labels share the same bytes, the last in label order wins here, while LabelOf
        // gives the first.
        labels[content] = label;
    }
    return FilesIn(folder, labels);
}

std::optional<std::string> TProgramFolder::LabelOf(const std::string& content) const {
    for (const auto& [label, labelled] : contents_) {
        if (labelled == content) {
            return label;
        }
    }
    return std::nullopt;
}

TProgramFolderTest::TProgramFolderTest()
    : openers(dir.File("bin"), dir.File("record.txt")),
      path("PATH", openers.PathWithStandIns()),
      noPrefix("WINEPREFIX", std::nullopt) {}

void TProgramFolderTest::SetUp() {
    server = TTestServer::StartForBuild();
    // The program folder keeps a reference to the server, so the server has to exist first.
    program.emplace(*server);
    infoPath = program->InfoPath();
    buildPath = program->BuildPath();
}
