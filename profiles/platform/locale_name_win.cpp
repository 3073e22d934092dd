// The user's locale name on Windows, e.g. "English (United States)", read whole.
#include <windows.h>

#include <vector>

#include "UProfiles.h"
#include "platform/windows_text.h"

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
    return Utf8FromWide(std::wstring_view(wide.data(), static_cast<std::size_t>(written - 1)));
}
