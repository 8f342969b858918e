#pragma once

// The navigation policy of platform windows and pop-ups: which addresses stay
// in the window, which are intercepted, and which go to the desktop. Pure
// decisions of (window origin, address); the side effects are carried out by
// the window's handlers.

#include <array>
#include <chrono>
#include <deque>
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

// The row of the policy table that `url` falls under, whoever asked for it.
NavigationAction decide_navigation(const Origin& window_origin, std::string_view url);

// How many addresses a window may hand to the desktop without a user gesture
// in the main frame: a page that loops on navigations opens a few, not hundreds.
class ExternalOpenBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t LIMIT = 3;
    static constexpr std::chrono::seconds PERIOD{10};

    // Takes one opening at `now` when fewer than LIMIT were taken in the last PERIOD.
    bool take(Clock::time_point now);

private:
    std::deque<Clock::time_point> m_taken;
};

// The policy applied to a navigation as the engine describes it:
// - reserved routes act only for a main-frame navigation that is not a
//   redirect (a server's or a page refresh), and installing only when the
//   user caused it; any other is cancelled silently;
// - "about:srcdoc" is allowed in frames, like "about:blank";
// - an address for the desktop is opened at once after a user gesture in the
//   main frame (unless a server redirect chose it), otherwise within `budget`;
//   a sub-frame never opens a foreign address without a gesture. Beyond that,
//   the navigation is cancelled.
// A navigation whose frame is unknown counts as the main frame's: a
// same-origin frame can navigate the main frame anyway, and other origins
// never load in a frame.
NavigationAction decide_navigation(const Origin& window_origin, const NavigationRequest& request,
                                   ExternalOpenBudget& budget,
                                   ExternalOpenBudget::Clock::time_point now);

// The web view never opens a new window itself; this says what happens instead.
enum class NewWindowAction { OpenPopup, OpenExternal };

NewWindowAction decide_new_window(const Origin& window_origin, std::string_view url);

// Whether an address that a navigation or a new-window request sends to the
// desktop may be opened now (see decide_navigation); takes from `budget` when
// no gesture in the main frame vouches for it.
bool may_open_external(const Origin& window_origin, const NavigationRequest& request,
                       ExternalOpenBudget& budget, ExternalOpenBudget::Clock::time_point now);

inline constexpr std::string_view MICROPHONE_SETTINGS_LINK =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr std::string_view OTHER_MICROPHONE_SETTINGS_LINK = "ms-settings:privacy-microphone";

// Hands an address to the desktop without waiting: web, mail and telephone
// addresses go to their default handlers, the microphone privacy link to the
// desktop's privacy settings; anything else is silently ignored.
void open_external(WindowShell& shell, std::string_view url);

}  // namespace tavo
