/*
 * Turns an argument list into a map from option name to values, and gives commands small readers
 * for profile names and numbers. The constructor makes one pass and stops at the first refusal, so
 * after a failed Result() the lookups know only the options read before it. Flags and valued
 * options share the one map, which is why Has() answers for both.
 */
#include "options.h"

#include <algorithm>

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

TStepResult Refused(std::string why) {
    return TStepResult::Failed("refused", std::move(why));
}

TOptions::TOptions(const std::vector<std::string>& args, const TOptionNames& names) {
    for (std::size_t at = 0; at < args.size() && result_.Ok(); ++at) {
        const std::string& arg = args[at];
        // A bare "--" is refused like a stray word; it does not mark the end of the options.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            result_ = Refused("unexpected argument \"" + arg + "\"");
            break;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Only the first "=" splits: "--note=a=b" gives the name note and the value a=b. "--out="
        // gives an empty value, which counts as given, so the next argument is not taken for it.
        if (const std::size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        const bool isFlag = Contains(names.flags, name);
        if (!isFlag && !Contains(names.withValue, name)) {
            result_ = Refused("unknown option --" + name);
        } else if (isFlag && value) {
            result_ = Refused("--" + name + " takes no value");
        } else if (!isFlag && !value && at + 1 >= args.size()) {
            result_ = Refused("--" + name + " needs a value");
        } else if (!isFlag && !value && args[at + 1].rfind("--", 0) == 0) {
            // A forgotten value would make the next option it: "--out --dry-run" a tree.
            result_ = Refused("--" + name + " needs a value, and " + args[at + 1] +
                              " is an option (a value that starts with -- is given as --" + name +
                              "=" + args[at + 1] + ")");
        } else if (values_.count(name) > 0 && !Contains(names.repeatable, name)) {
            result_ = Refused("--" + name + " is given twice");
        } else if (isFlag) {
            // An empty string stands for the flag, so that its name is in the map and a second one
            // is noticed as a repeat.
            values_[name].emplace_back();
        } else {
            // Stepping `at` here keeps the loop from reading the value again as an argument; the
            // branches above have made sure that there is a next one.
            values_[name].push_back(value ? *value : args[++at]);
        }
    }
}

std::optional<std::string> TOptions::Value(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
        return std::nullopt;
    }
    // A name enters the map only together with a value, so the list has a first item.
    return found->second.front();
}

std::vector<std::string> TOptions::Values(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::vector<std::string>{} : found->second;
}

bool AsksForHelp(const std::vector<std::string>& args) {
    return Contains(args, "--help") || Contains(args, "-h");
}

int FindProfile(const std::string& name) {
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        // Without ".exe" in the name rfind gives npos, and substr then keeps the whole name.
        const std::string bare = profile.exe.substr(0, profile.exe.rfind(".exe"));
        if (EqualsIgnoringAsciiCase(name, profile.nazev) ||
            EqualsIgnoringAsciiCase(name, profile.exe) || EqualsIgnoringAsciiCase(name, bare)) {
            return index;
        }
    }
    return -1;
}

std::string ProfileNames() {
    std::string names;
    for (int index = 0; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        names += (index > 0 ? ", " : "") + profile.nazev + " (" +
                 profile.exe.substr(0, profile.exe.rfind(".exe")) + ")";
    }
    return names;
}

std::optional<int> ReadDecimal(const std::string& text) {
    // Nine digits reach at most 999999999, below the int limit of 2147483647, so stoi cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) {
        return std::nullopt;
    }
    return std::stoi(text);
}
