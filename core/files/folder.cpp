#include "files/folder.h"

#include <random>

#include "ascii.h"
#include "files/paths.h"

namespace {

constexpr std::string_view kSidePrefix = "~akt";
constexpr std::string_view kSideSuffix = ".tmp";
constexpr std::size_t kSideRandomLength = 8;
constexpr std::string_view kSideAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

namespace {

bool MatchesSideFilePattern(std::string_view name, bool ignoreCase) {
    const auto same = [ignoreCase](std::string_view a, std::string_view b) {
        return ignoreCase ? EqualsIgnoringAsciiCase(a, b) : a == b;
    };
    if (name.size() != kSidePrefix.size() + kSideRandomLength + kSideSuffix.size() ||
        !same(name.substr(0, kSidePrefix.size()), kSidePrefix) ||
        !same(name.substr(name.size() - kSideSuffix.size()), kSideSuffix)) {
        return false;
    }
    for (char c : name.substr(kSidePrefix.size(), kSideRandomLength)) {
        if (ignoreCase) {
            c = AsciiLower(c);
        }
        if (kSideAlphabet.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsSideFileName(std::string_view name) {
    // Where names keep their case only the exact form this program makes is ours; Windows
    // compares names without regard to case, so there an upper-case leftover counts too.
    return MatchesSideFilePattern(name, FileNamesIgnoreCase());
}

bool IsSideFileNameInAnyCase(std::string_view name) {
    return MatchesSideFilePattern(name, true);
}

std::string NewSideFileName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kSideAlphabet.size() - 1);
    std::string name(kSidePrefix);
    for (std::size_t i = 0; i < kSideRandomLength; ++i) {
        name += kSideAlphabet[pick(random)];
    }
    name += kSideSuffix;
    return name;
}

TRelativeName SplitRelativeName(const std::string& name) {
    TRelativeName split;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsListedNameSeparator(name[i])) {
            std::string component = name.substr(start, i - start);
            if (i == name.size()) {
                split.file = std::move(component);
            } else if (component != "." && !component.empty()) {
                split.folders.push_back(std::move(component));
            }
            start = i + 1;
        }
    }
    return split;
}

TStepResult TFolder::Remove(const std::string& name) const {
    const TEntryKind kind = KindOf(name);
    if (kind == TEntryKind::Missing) {
        return {};
    }
    if (kind == TEntryKind::Folder) {
        return TStepResult::Failed("remove", name + " is a folder");
    }
    const TStepResult removed = RemoveEntry(name);
    if (KindOf(name) == TEntryKind::Missing) {
        return {};
    }
    return removed.Failed() ? removed : TStepResult::Failed("remove", name + " is still there");
}

std::string LocalNameKey(const std::string& name) {
    const TRelativeName split = SplitRelativeName(name);
    std::string key;
    for (const std::string& folder : split.folders) {
        key += folder + '/';
    }
    key += split.file;
    for (char& c : key) {
        c = AsciiLower(c);
    }
    return key;
}
