#pragma once

// The navigation policy of platform windows and pop-ups: which addresses stay
// in the window, which are intercepted, and which go to the desktop. Pure
// decisions of (window origin, address); the side effects are carried out by
// the window's handlers.

#include <array>
#include <string_view>

#include "platform/shell.h"
#include "platform/url/url.h"

namespace tavo {

// Path prefixes of the pages a platform window may show.
inline constexpr std::array<std::string_view, 15> ALLOWED_PAGE_PREFIXES{
    "/lorvak/",
    "/v/",
    "/bureau/",
    "/cloud/",
    "/collaboration/cloud/",
    "/partage/cloud/",
    "/prompt/",
    "/agenda/",
    "/login/",
    "/logout/",
    "/session-locked/",
    "/invitation/accept/",
    "/inscription/",
    "/static/",
    "/media/",
};

// Exactly "/", or below one of the prefixes (byte for byte, case-sensitive).
bool is_allowed_page(std::string_view path);

enum class NavigationAction {
    Allow,
    Cancel,
    ShowServerSettings,  // cancel, and bring the local screen with its server drawer
    InstallUpdate,       // cancel, and install the update offered in the page
    OpenExternal,        // cancel, and hand the address to the desktop
};

NavigationAction decide_navigation(const Origin& window_origin, std::string_view url);

// The web view never opens a new window itself; this says what happens instead.
enum class NewWindowAction { OpenPopup, OpenExternal };

NewWindowAction decide_new_window(const Origin& window_origin, std::string_view url);

inline constexpr std::string_view MICROPHONE_SETTINGS_LINK =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr std::string_view OTHER_MICROPHONE_SETTINGS_LINK = "ms-settings:privacy-microphone";

// Hands an address to the desktop without waiting: web, mail and telephone
// addresses go to their default handlers, the microphone privacy link to the
// desktop's privacy settings; anything else is silently ignored.
void open_external(WindowShell& shell, std::string_view url);

}  // namespace tavo
