// WinHTTP's per-user proxy configuration (the one Internet Options shows): an automatic
// configuration first (detection or a configuration script), then the named proxy with its
// bypass list.

#include "platform/system_proxy.h"

#include <windows.h>

#include <winhttp.h>

#include <memory>

#include "platform/windows_text.h"
#include "transfer/proxy_rules.h"

namespace {

struct TGlobalFree {
    void operator()(wchar_t* text) const { GlobalFree(text); }
};
using TGlobalText = std::unique_ptr<wchar_t, TGlobalFree>;

struct TInternetClose {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using TInternetHandle = std::unique_ptr<void, TInternetClose>;

std::string Utf8OrEmpty(const TGlobalText& text) {
    return text ? Utf8FromWide(text.get()) : std::string();
}

// What a configuration script or detection gives for `url`; nothing when there is none.
std::optional<std::string> AutomaticProxyFor(const std::string& url, bool detect,
                                             const wchar_t* scriptUrl) {
    const TInternetHandle session(WinHttpOpen(L"aktualizace", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl;
    }
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wideUrl = WideFromUtf8(url);
    if (!WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &info)) {
        return std::nullopt;
    }
    const TGlobalText proxy(info.lpszProxy);
    const TGlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        return std::string();
    }
    return ProxyFromWinHttpLists(Utf8OrEmpty(proxy), Utf8OrEmpty(bypass), url);
}

}  // namespace

std::optional<std::string> SystemProxyFor(const std::string& url, TProxyLookups& lookups) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return std::string();
    }
    const TGlobalText scriptUrl(config.lpszAutoConfigUrl);
    const TGlobalText proxy(config.lpszProxy);
    const TGlobalText bypass(config.lpszProxyBypass);
    const bool detect = config.fAutoDetect && !lookups.detectionFailed;
    if (detect || scriptUrl) {
        if (std::optional<std::string> automatic =
                AutomaticProxyFor(url, detect, scriptUrl.get())) {
            return automatic;
        }
        if (detect && !scriptUrl) {
            lookups.detectionFailed = true;
        }
    }
    return ProxyFromWinHttpLists(Utf8OrEmpty(proxy), Utf8OrEmpty(bypass), url);
}
