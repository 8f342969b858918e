#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/recording_shell.h"

namespace tavo {
namespace {

Origin origin_of(const char* address) {
    return Url::parse(address)->origin();
}

TEST(AllowedPage, FollowsThePrefixesByteForByte) {
    struct Case {
        const char* path;
        bool allowed;
    };
    const Case cases[] = {
        {"/", true},
        {"/lorvak/", true},
        {"/lorvak/controle/", true},
        {"/static/js/app.js", true},
        {"/invitation/accept/abc", true},
        {"/media/", true},
        {"/lorvak", false},
        {"/Lorvak/", false},
        {"/%6corvak/", false},
        {"//lorvak/", false},
        {"/invitation/", false},
        {"/dashboard/", false},
        {"", false},
        {"lorvak/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_page(c.path), c.allowed) << c.path;
}

TEST(DecideNavigation, EveryRowOfThePolicy) {
    using enum NavigationAction;
    struct Case {
        const char* url;
        NavigationAction action;
    };
    const Case cases[] = {
        // Dedicated pages of the window's own origin stay.
        {"https://tavo.example/", Allow},
        {"https://tavo.example/lorvak/controle/", Allow},
        {"https://tavo.example/static/css/site.css?v=3#x", Allow},
        {"https://TAVO.Example:443/lorvak/", Allow},
        {"https://user:secret@tavo.example/lorvak/", Allow},
        // Other pages of the same origin go to the browser.
        {"https://tavo.example/lorvak", OpenExternal},
        {"https://tavo.example/Lorvak/", OpenExternal},
        {"https://tavo.example/%6corvak/", OpenExternal},
        {"https://tavo.example/dashboard/", OpenExternal},
        // Reserved routes: the whole path, whatever the query or fragment.
        {"https://tavo.example/__tavo_desktop_server_settings__", ShowServerSettings},
        {"https://tavo.example/__tavo_desktop_server_settings__?from=menu#top", ShowServerSettings},
        {"https://tavo.example/__tavo_desktop_server_settings__/", OpenExternal},
        {"https://tavo.example/__tavo_update__/install", InstallUpdate},
        {"https://tavo.example/__tavo_update__/install?version=2", InstallUpdate},
        {"https://tavo.example/__tavo_update__/install/", OpenExternal},
        {"https://tavo.example/__TAVO_UPDATE__/install", OpenExternal},
        // Other origins, look-alikes included.
        {"https://tavo.example.evil/lorvak/", OpenExternal},
        {"https://tavo.example@evil/lorvak/", OpenExternal},
        {"https://evil/__tavo_desktop_server_settings__", OpenExternal},
        {"https://evil/__tavo_update__/install", OpenExternal},
        {"https://tavo.example:8443/lorvak/", OpenExternal},
        {"http://tavo.example/lorvak/", OpenExternal},
        {"wss://tavo.example/lorvak/", OpenExternal},
        // about and data addresses.
        {"about:blank", Allow},
        {"about:srcdoc", Cancel},
        {"about:blank#top", Cancel},
        {"about:blank?x", Cancel},
        {"about:config", Cancel},
        {"data:text/html,<p>hi</p>", Cancel},
        {"data:,", Cancel},
        // Everything else is the desktop's to judge (and open_external refuses most).
        {"javascript:alert(1)", OpenExternal},
        {"file:///etc/passwd", OpenExternal},
        {"blob:https://tavo.example/0f3c-uuid", OpenExternal},
        {"blob:https://evil/0f3c-uuid", OpenExternal},
        {"mailto:contact@tavo.example", OpenExternal},
        {"tel:+33123456789", OpenExternal},
        {"ftp://tavo.example/lorvak/", OpenExternal},
        {"tavo-lorvak://open?path=/lorvak/", OpenExternal},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
         OpenExternal},
        // Not an address at all.
        {"https://exa mple.org/", Cancel},
        {"", Cancel},
    };
    Origin window = origin_of("https://tavo.example/lorvak/?tavo_app=lorvak");
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation(window, c.url), c.action) << c.url;
}

TEST(DecideNavigation, ComparesTheDefaultPortFilledIn) {
    Origin explicit_port = origin_of("https://tavo.example:443/");
    EXPECT_EQ(decide_navigation(explicit_port, "https://tavo.example/lorvak/"),
              NavigationAction::Allow);
    Origin other_port = origin_of("https://tavo.example:8443/");
    EXPECT_EQ(decide_navigation(other_port, "https://tavo.example:8443/lorvak/"),
              NavigationAction::Allow);
    EXPECT_EQ(decide_navigation(other_port, "https://tavo.example/lorvak/"),
              NavigationAction::OpenExternal);
    // A window whose origin is opaque never allows anything but about:blank.
    EXPECT_EQ(decide_navigation(Origin::opaque_origin(), "https://tavo.example/lorvak/"),
              NavigationAction::OpenExternal);
    EXPECT_EQ(decide_navigation(Origin::opaque_origin(), "about:blank"), NavigationAction::Allow);
}

TEST(DecideNewWindow, PopUpsOnlyForDedicatedPagesOfTheSameOrigin) {
    using enum NewWindowAction;
    struct Case {
        const char* url;
        NewWindowAction action;
    };
    const Case cases[] = {
        {"https://tavo.example/lorvak/rapport/12/", OpenPopup},
        {"https://tavo.example/", OpenPopup},
        {"https://tavo.example:443/cloud/?f=1", OpenPopup},
        {"https://tavo.example/dashboard/", OpenExternal},
        {"https://tavo.example/__tavo_desktop_server_settings__", OpenExternal},
        {"https://tavo.example/__tavo_update__/install", OpenExternal},
        {"https://tavo.example.evil/lorvak/", OpenExternal},
        {"http://tavo.example/lorvak/", OpenExternal},
        {"https://tavo.example:8443/lorvak/", OpenExternal},
        {"about:blank", OpenExternal},
        {"data:text/html,x", OpenExternal},
        {"blob:https://tavo.example/uuid", OpenExternal},
        {"mailto:a@tavo.example", OpenExternal},
        {"not an address", OpenExternal},
    };
    Origin window = origin_of("https://tavo.example/");
    for (const auto& c : cases)
        EXPECT_EQ(decide_new_window(window, c.url), c.action) << c.url;
}

TEST(OpenExternal, HandsOverOnlyTheFourSchemesAndTheMicrophoneLink) {
    struct Case {
        std::string url;
        std::string launched;  // empty: nothing launched
        int microphone;
    };
    const Case cases[] = {
        {"https://tavo.example/dashboard/", "https://tavo.example/dashboard/", 0},
        {"http://example.org", "http://example.org/", 0},
        {"HTTPS://Example.ORG/a b", "https://example.org/a%20b", 0},
        {"mailto:contact@tavo.example?subject=Bonjour",
         "mailto:contact@tavo.example?subject=Bonjour", 0},
        {"tel:+33123456789", "tel:+33123456789", 0},
        // Raw control characters never reach the desktop: the serialised form escapes them.
        {"https://example.org/\x01x", "https://example.org/%01x", 0},
        {"mailto:a@b.c\x7f", "mailto:a@b.c%7F", 0},
        {"https://exa\nmple.org/", "https://example.org/", 0},
        {"ftp://example.org/file", "", 0},
        {"javascript:alert(1)", "", 0},
        {"file:///etc/passwd", "", 0},
        {"data:text/html,x", "", 0},
        {"about:blank", "", 0},
        {"blob:https://tavo.example/uuid", "", 0},
        {"sms:+33123456789", "", 0},
        {"tavo-lorvak://open?path=/lorvak/", "", 0},
        {"smb://server/share", "", 0},
        {"not an address", "", 0},
        {"ms-settings:privacy-microphone", "", 0},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", "", 1},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", "", 0},
    };
    for (const auto& c : cases) {
        RecordingShell shell;
        open_external(shell, c.url);
        auto launched = shell.launched_uris();
        if (c.launched.empty()) {
            EXPECT_TRUE(launched.empty()) << c.url;
        } else {
            EXPECT_EQ(launched, std::vector<std::string>{c.launched}) << c.url;
        }
        EXPECT_EQ(shell.microphone_settings_opened(), c.microphone) << c.url;
        // Nothing else: no window is touched, nothing waits.
        EXPECT_EQ(shell.calls().size(), launched.size() + c.microphone) << c.url;
    }
}

// What the engine says about a navigation besides its address.
struct Circumstances {
    Frame frame;
    bool redirect;
    bool gesture;
};
constexpr Circumstances CLICK{Frame::Main, false, true};
constexpr Circumstances CLICK_IN_FRAME{Frame::Sub, false, true};
constexpr Circumstances CLICK_ANY_FRAME{Frame::Unknown, false, true};
constexpr Circumstances SCRIPT{Frame::Main, false, false};
constexpr Circumstances SCRIPT_IN_FRAME{Frame::Sub, false, false};
constexpr Circumstances SCRIPT_ANY_FRAME{Frame::Unknown, false, false};
constexpr Circumstances REDIRECT{Frame::Main, true, false};  // also a page's refresh
constexpr Circumstances REDIRECT_AFTER_CLICK{Frame::Main, true, true};
constexpr Circumstances REDIRECT_IN_FRAME{Frame::Sub, true, false};

NavigationRequest request(const char* url, Circumstances how) {
    return NavigationRequest{url, how.frame, how.redirect, how.gesture};
}

TEST(DecideNavigationRequest, ReservedRoutesOnlyForMainFrameNavigationsThatAreNotRedirects) {
    using enum NavigationAction;
    struct Case {
        const char* url;
        Circumstances how;
        NavigationAction action;
    };
    const char* install = "https://tavo.example/__tavo_update__/install";
    const char* settings = "https://tavo.example/__tavo_desktop_server_settings__";
    const Case cases[] = {
        {install, CLICK, InstallUpdate},
        {install, CLICK_ANY_FRAME, InstallUpdate},
        {install, SCRIPT, Cancel},
        {install, SCRIPT_ANY_FRAME, Cancel},
        {install, REDIRECT, Cancel},
        {install, REDIRECT_AFTER_CLICK, Cancel},
        {install, CLICK_IN_FRAME, Cancel},
        {install, REDIRECT_IN_FRAME, Cancel},
        {settings, CLICK, ShowServerSettings},
        {settings, CLICK_ANY_FRAME, ShowServerSettings},
        {settings, SCRIPT, ShowServerSettings},
        {settings, SCRIPT_ANY_FRAME, ShowServerSettings},
        {settings, SCRIPT_IN_FRAME, Cancel},
        {settings, REDIRECT, Cancel},
        {settings, REDIRECT_AFTER_CLICK, Cancel},
        {settings, CLICK_IN_FRAME, Cancel},
        // A redirect that the parser folds onto the route is still a redirect.
        {"https://tavo.example/lorvak/../__tavo_update__/install", REDIRECT, Cancel},
        {"https://tavo.example/lorvak/%2e%2e/__tavo_update__/install", REDIRECT, Cancel},
    };
    Origin window = origin_of("https://tavo.example/lorvak/");
    for (const auto& c : cases) {
        ExternalOpenBudget budget;
        EXPECT_EQ(decide_navigation(window, request(c.url, c.how), budget, {}), c.action)
            << c.url << " frame " << static_cast<int>(c.how.frame) << " redirect " << c.how.redirect
            << " gesture " << c.how.gesture;
    }
}

TEST(DecideNavigationRequest, SrcdocOnlyInFrames) {
    Origin window = origin_of("https://tavo.example/lorvak/");
    struct Case {
        const char* url;
        Circumstances how;
        NavigationAction action;
    };
    const Case cases[] = {
        {"about:srcdoc", SCRIPT_IN_FRAME, NavigationAction::Allow},
        {"about:srcdoc", SCRIPT_ANY_FRAME, NavigationAction::Allow},
        {"about:srcdoc", SCRIPT, NavigationAction::Cancel},
        {"about:srcdoc", CLICK, NavigationAction::Cancel},
        {"about:srcdoc#x", SCRIPT_IN_FRAME, NavigationAction::Cancel},
        {"about:blank", SCRIPT_IN_FRAME, NavigationAction::Allow},
        {"about:blank", SCRIPT, NavigationAction::Allow},
    };
    for (const auto& c : cases) {
        ExternalOpenBudget budget;
        EXPECT_EQ(decide_navigation(window, request(c.url, c.how), budget, {}), c.action)
            << c.url << " frame " << static_cast<int>(c.how.frame);
    }
}

TEST(DecideNavigationRequest, ExternalOpeningNeedsAGestureOrTheBudget) {
    using Clock = ExternalOpenBudget::Clock;
    Origin window = origin_of("https://tavo.example/lorvak/");
    struct Case {
        const char* url;
        Circumstances how;
        std::size_t opened_of_ten;  // in one burst, with a fresh budget
    };
    const std::size_t budget_limit = ExternalOpenBudget::LIMIT;
    const Case cases[] = {
        {"https://elsewhere.test/", CLICK, 10},
        {"https://elsewhere.test/", CLICK_ANY_FRAME, 10},
        {"mailto:a@tavo.example", CLICK, 10},
        {"https://elsewhere.test/", SCRIPT, budget_limit},
        {"https://elsewhere.test/", SCRIPT_ANY_FRAME, budget_limit},
        {"mailto:a@tavo.example", SCRIPT, budget_limit},
        {"https://elsewhere.test/", REDIRECT, budget_limit},
        {"https://elsewhere.test/", REDIRECT_AFTER_CLICK, budget_limit},
        {"https://tavo.example/dashboard/", SCRIPT, budget_limit},
        // Sub-frames: a foreign address never opens without a gesture.
        {"https://elsewhere.test/", SCRIPT_IN_FRAME, 0},
        {"https://elsewhere.test/", REDIRECT_IN_FRAME, 0},
        {"mailto:a@tavo.example", SCRIPT_IN_FRAME, 0},
        {"http://tavo.example/lorvak/", SCRIPT_IN_FRAME, 0},
        {"https://elsewhere.test/", CLICK_IN_FRAME, budget_limit},
        {"https://tavo.example/dashboard/", SCRIPT_IN_FRAME, budget_limit},
    };
    for (const auto& c : cases) {
        ExternalOpenBudget budget;
        std::size_t opened = 0;
        Clock::time_point now{};
        for (int i = 0; i < 10; ++i) {
            NavigationAction action = decide_navigation(window, request(c.url, c.how), budget, now);
            EXPECT_TRUE(action == NavigationAction::OpenExternal ||
                        action == NavigationAction::Cancel);
            opened += action == NavigationAction::OpenExternal;
            now += std::chrono::milliseconds(100);
        }
        EXPECT_EQ(opened, c.opened_of_ten)
            << c.url << " frame " << static_cast<int>(c.how.frame) << " redirect " << c.how.redirect
            << " gesture " << c.how.gesture;
    }
}

TEST(ExternalOpenBudget, SlidesOverThePeriod) {
    using Clock = ExternalOpenBudget::Clock;
    using namespace std::chrono_literals;
    ExternalOpenBudget budget;
    Clock::time_point start{};
    EXPECT_TRUE(budget.take(start));
    EXPECT_TRUE(budget.take(start + 1s));
    EXPECT_TRUE(budget.take(start + 2s));
    EXPECT_FALSE(budget.take(start + 3s));
    EXPECT_FALSE(budget.take(start + 9999ms));
    // The first opening leaves the period: one more, and only one.
    EXPECT_TRUE(budget.take(start + 10s));
    EXPECT_FALSE(budget.take(start + 10500ms));
    EXPECT_TRUE(budget.take(start + 11s));
    // Refused attempts do not count: after a quiet period the whole budget is back.
    EXPECT_TRUE(budget.take(start + 30s));
    EXPECT_TRUE(budget.take(start + 30s));
    EXPECT_TRUE(budget.take(start + 30s));
    EXPECT_FALSE(budget.take(start + 30s));
}

}  // namespace
}  // namespace tavo
