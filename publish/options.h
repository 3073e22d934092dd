#pragma once

// The command line of aktualizace-publish: "--name VALUE" or "--name=VALUE", some names given
// more than once. No Qt here.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "UProfiles.h"

class TOptions {
  public:
    // Reads `args` against the names each command knows; `repeatable` may come more than once.
    // Any other name, a missing value or a stray word fills Error().
    TOptions(const std::vector<std::string>& args, const std::vector<std::string>& known,
             const std::vector<std::string>& repeatable);

    const std::string& Error() const { return error_; }
    std::optional<std::string> Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
    bool Has(const std::string& name) const { return values_.count(name) > 0; }

  private:
    std::map<std::string, std::vector<std::string>> values_;
    std::string error_;
};

// The profile of `name`: its program name (ASCII letters of either case alike) or its
// executable's name with or without ".exe". -1 when none fits.
int FindProfile(const std::string& name);
// "Dulmaron (dulmaron), Růvalky (ruv), ...", for messages.
std::string ProfileNames();
// A decimal number without sign, in the range of int; nothing otherwise.
std::optional<int> ReadDecimal(const std::string& text);
