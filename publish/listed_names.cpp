/*
 * Holds a listed name against the names an update uses itself in the program folder, and joins
 * listed names onto a folder path. Both sides of each comparison go through LocalNameKey, so two
 * spellings with one key count as the same file. The first clash ends the check and supplies the
 * reason.
 */
#include "listed_names.h"

#include <filesystem>

#include "files/folder.h"
#include "files/paths.h"

TStepResult CheckNameSparesFolder(const TProgramProfile& profile, const std::string& name,
                                  const std::vector<std::string>& listed) {
    const auto breaks = [](std::string why) {
        return TStepResult::Failed("listed name", std::move(why));
    };
    const std::string key = LocalNameKey(name);
    if (key == LocalNameKey(profile.exe)) {
        return breaks("it is the installed program itself (" + profile.exe +
                      "): the update would overwrite it with this file");
    }
    if (key == LocalNameKey(profile.bak)) {
        return breaks("it is the updater's backup of the program (" + profile.bak +
                      "): the update would overwrite the only way back");
    }
    if (key == LocalNameKey(profile.tmpExe)) {
        return breaks("it is the new build's own name (" + profile.tmpExe + ")");
    }
    // With a.dll and a.dll.old both listed, a.dll.old is the one refused: the update's kept copy
    // of a.dll takes that name.
    for (const std::string& other : listed) {
        if (key == LocalNameKey(other + ".old")) {
            return breaks("it is the copy the update keeps of the listed " + other + " (" + other +
                          ".old)");
        }
    }
    return {};
}

std::string PathIn(const std::string& folder, const std::string& listedName) {
    std::filesystem::path path = PathFromUtf8(folder);
    const TRelativeName split = SplitRelativeName(listedName);
    for (const std::string& component : split.folders) {
        path /= PathFromUtf8(component);
    }
    return Utf8FromPath(path / PathFromUtf8(split.file));
}
