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

}  // namespace
}  // namespace tavo
