#pragma once

// The command line of aktualizace-publish: "--name VALUE" or "--name=VALUE", some names given
// more than once, and flags that take no value. No Qt here.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "UProfiles.h"
#include "step_result.h"

// A command's refusal of what the maker gave it (an option, a file, a tree): the reason is the
// message the maker reads.
TStepResult Refused(std::string why);

// The names one command knows.
struct TOptionNames {
    std::vector<std::string> withValue;
    std::vector<std::string> repeatable;  // of withValue, those that may come more than once
    std::vector<std::string> flags;       // given alone, never with a value
};

class TOptions {
  public:
    // Reads `args` against `names`. A name is checked before its value is taken, so an
    // unknown name is reported as unknown; a missing value or a stray word fails Result(), its
    // reason the maker's message. The value after a blank never starts with "--": that is the
    // next option.
    TOptions(const std::vector<std::string>& args, const TOptionNames& names);

    const TStepResult& Result() const { return result_; }
    std::optional<std::string> Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
    bool Has(const std::string& name) const { return values_.count(name) > 0; }

  private:
    std::map<std::string, std::vector<std::string>> values_;
    TStepResult result_;
};

// "--help" or "-h" among the arguments of a command.
bool AsksForHelp(const std::vector<std::string>& args);

// The profile of `name`: its program name (ASCII letters of either case alike) or its
// executable's name with or without ".exe". -1 when none fits.
int FindProfile(const std::string& name);
// "Dulmaron (dulmaron), Růvalky (ruv), ...", for messages.
std::string ProfileNames();
// A decimal number without sign, in the range of int; nothing otherwise.
std::optional<int> ReadDecimal(const std::string& text);
