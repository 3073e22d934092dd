// The user's locale name on Windows, e.g. "English (United States)", read whole.
#include <windows.h>

#include <vector>

#include "UProfiles.h"

std::string UserLocaleName() {
    const int needed = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLANGUAGE, nullptr, 0);
    if (needed <= 0) {
        return "";
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(needed));
    const int written = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLANGUAGE, wide.data(), needed);
    if (written <= 1) {
        return "";
    }
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), written - 1, nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), written - 1, name.data(), bytes, nullptr,
                            nullptr);
    }
    return name;
}
