#include "previous.h"

#include <filesystem>
#include <system_error>

#include "files/file_ops.h"
#include "files/folder.h"
#include "files/paths.h"
#include "input_file.h"
#include "listed_names.h"
#include "options.h"
#include "pe/pe_image.h"
#include "trust/signed_update.h"

namespace fs = std::filesystem;

namespace {

bool IsFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(PathFromUtf8(path), error);
}

bool Exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(PathFromUtf8(path), error));
}

// A folder's earlier files: the program's folder of a release tree (the folder itself or
// data/<folder> below it) holds the build under its download name, an installed program's
// folder under the program's own; the listed files are under their names in either.
TStepResult FilesOfFolder(const std::string& given, const TProgramProfile& profile, int major,
                          const std::vector<std::string>& listed,
                          std::vector<TEarlierFile>& found) {
    std::string folder = given;
    if (const std::string tree =
            Utf8FromPath(PathFromUtf8(given) / "data" / PathFromUtf8(ServerFolder(profile, major)));
        IsFolder(tree)) {
        folder = tree;
    }
    const std::size_t before = found.size();
    for (const std::string& build : {profile.tmpExe, profile.exe}) {
        const std::string path = PathIn(folder, build);
        if (CheckInputFile(path).Ok()) {
            found.push_back({profile.tmpExe, path});
        }
    }
    for (const std::string& name : listed) {
        const std::string path = PathIn(folder, name);
        if (CheckInputFile(path).Ok()) {
            found.push_back({name, path});
        }
    }
    if (found.size() == before) {
        return Refused("--previous " + given + ": the folder holds neither " + profile.tmpExe +
                       " nor " + profile.exe + " nor any listed file");
    }
    return {};
}

TStepResult FileOfName(const std::string& given, const std::vector<std::string>& listed,
                       std::vector<TEarlierFile>& found) {
    const std::size_t equals = given.find('=');
    if (equals == std::string::npos) {
        return Refused("--previous " + given + ": no such file or folder");
    }
    const std::string name = given.substr(0, equals);
    const std::string path = given.substr(equals + 1);
    for (const std::string& file : listed) {
        if (LocalNameKey(file) == LocalNameKey(name)) {
            if (TStepResult checked = CheckInputFile(path); checked.Failed()) {
                return Refused("--previous " + given + ": " + checked.Reason());
            }
            found.push_back({file, path});
            return {};
        }
    }
    return Refused("--previous " + given + ": " + name +
                   " is no listed file (an earlier build is given by its path alone)");
}

}  // namespace

TResultOf<std::vector<TEarlierFile>> FindEarlierFiles(const std::vector<std::string>& given,
                                                      const TProgramProfile& profile, int major,
                                                      const std::vector<std::string>& listed) {
    std::vector<TEarlierFile> found;
    for (const std::string& value : given) {
        TStepResult fault;
        if (value.empty()) {
            fault = Refused("--previous needs a file or folder");
        } else if (IsFolder(value)) {
            fault = FilesOfFolder(value, profile, major, listed, found);
        } else if (Exists(value)) {
            if (TStepResult checked = CheckInputFile(value); checked.Failed()) {
                fault = Refused("--previous " + value + ": " + checked.Reason());
            } else if (!IsWindowsExecutable(value)) {
                fault = Refused("--previous " + value +
                                ": not a Windows executable, so no earlier build; give an earlier "
                                "version of a listed file as NAME=PATH");
            } else {
                found.push_back({profile.tmpExe, value});
            }
        } else {
            fault = FileOfName(value, listed, found);
        }
        if (fault.Failed()) {
            return fault;
        }
    }
    return found;
}
