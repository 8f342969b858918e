/*
 * Exercises the platform window against a ShellFixture whose RecordingShell logs every window
 * operation by label, can make a named operation fail, and queues main-thread tasks until they are
 * run. The tests cover opening or retargeting the window, its close handler, pop-ups, navigation
 * and title handlers, show_local_screen and bring_forward. "main" is the platform window and
 * "settings" is the local screen that add_local_screen adds. Settings are read back in memory with
 * settings_snapshot and from disk with load_settings.
 */
#include "shell/platform_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "settings/address.h"
#include "shell/page_script.h"

namespace tavo {
namespace {

using testing::OTHER_SERVER;
using testing::SERVER;
using testing::ShellFixture;

// Script evaluated in the local screen after the platform window closes, or when it is shown with
// ServerSettings::Keep.
const std::string REFRESH = "window.refreshDesktopState&&window.refreshDesktopState()";
// Script evaluated in the local screen for ServerSettings::Open and when the page asks for the
// reserved settings route.
const std::string DRAWER = "window.showServerSettings&&window.showServerSettings()";
// Error returned when the open window shows a page whose origin differs from the server being
// opened.
const std::string OTHER_SERVER_MESSAGE =
    "La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre "
    "travail, puis réessayez.";

// Linear search that returns a pointer into settings.servers, or nullptr when no profile has that
// url. The pointer is valid only while that Settings lives. Callers dereference it directly, so
// they rely on the profile existing.
const ServerProfile* profile(const Settings& settings, const std::string& url) {
    for (const auto& p : settings.servers) {
        if (p.url == url)
            return &p;
    }
    return nullptr;
}

TEST(OpenPlatformWindow, CreatesTheWindowWithTheMarker) {
    struct Case {
        std::optional<std::string> page;
        std::string url;
    };
    const Case cases[] = {
        {std::nullopt, "https://tavo.example/lorvak/?tavo_app=lorvak"},
        {"/lorvak/controle/", "https://tavo.example/lorvak/controle/?tavo_app=lorvak"},
        {"/inscription/?outil=lorvak",
         "https://tavo.example/inscription/?outil=lorvak&tavo_app=lorvak"},
        {"/lorvak/#section", "https://tavo.example/lorvak/?tavo_app=lorvak#section"},
        {"/lorvak/?a=1#s", "https://tavo.example/lorvak/?a=1&tavo_app=lorvak#s"},
        {"/lorvak/?", "https://tavo.example/lorvak/?tavo_app=lorvak"},
        {"/", "https://tavo.example/?tavo_app=lorvak"},
        {"/lorvak/./alertes/", "https://tavo.example/lorvak/alertes/?tavo_app=lorvak"},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case ensures "main" does not exist yet, so the creation path runs
        // rather than the retarget path.
        ShellFixture f;
        f.add_local_screen();
        std::optional<std::string_view> page;
        if (c.page)
            page = *c.page;
        auto opened = open_platform_window(f.ctx, page);
        ASSERT_TRUE(opened.ok()) << opened.error();
        RecordedWindow* main = f.shell.window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->url, c.url);
        EXPECT_EQ(main->builder.url, c.url);
        // Opening the platform window hides the local screen.
        EXPECT_FALSE(f.shell.window("settings")->visible);
    }
}

TEST(OpenPlatformWindow, CreationUsesTheWindowStateAndRecordsTheOpening) {
    Settings settings = testing::settings_with_server();
    // WindowState is width, height, maximized and zoom, as the builder and zoom checks below
    // confirm.
    settings.window = {1000, 700, true, 1.5};
    ShellFixture f(settings);
    f.add_local_screen();
    uint64_t before = now_unix_seconds();

    ASSERT_TRUE(open_platform_window(f.ctx, "/lorvak/controle/").ok());

    const WindowBuilder& builder = f.shell.window("main")->builder;
    EXPECT_EQ(builder.label, "main");
    EXPECT_EQ(builder.title, "TAVO Lorvak");
    EXPECT_EQ(builder.inner_size.width, 1000);
    EXPECT_EQ(builder.inner_size.height, 700);
    ASSERT_TRUE(builder.min_inner_size.has_value());
    // The minimum size is fixed at 860 × 640 and does not come from the saved state.
    EXPECT_EQ(builder.min_inner_size->width, 860);
    EXPECT_EQ(builder.min_inner_size->height, 640);
    EXPECT_TRUE(builder.maximized);
    EXPECT_EQ(builder.main_frame_script, page_script());
    EXPECT_TRUE(builder.handlers.close_requested);
    EXPECT_EQ(f.shell.window("main")->zoom, 1.5);
    // The zoom is applied by a separate call after creation, not through the builder, and the
    // local screen is hidden after that.
    EXPECT_EQ(f.shell.ops("main"), (std::vector<std::string>{"create_window", "set_zoom"}));
    EXPECT_EQ(f.shell.ops("settings"), (std::vector<std::string>{"create_window", "hide"}));

    Settings after = settings_snapshot(f.state);
    // Only the active server's profile gets last_opened set to the current time; the other profile
    // stays at 0.
    EXPECT_GE(profile(after, SERVER)->last_opened, before);
    EXPECT_EQ(profile(after, OTHER_SERVER)->last_opened, 0u);
    // Saved to disk as well.
    Settings loaded = load_settings(f.state.config_dir, std::nullopt);
    // The same timestamp is persisted, not just held in memory.
    EXPECT_EQ(profile(loaded, SERVER)->last_opened, profile(after, SERVER)->last_opened);
}

TEST(OpenPlatformWindow, OpeningSucceedsWhenItCannotBeRecorded) {
    // A configuration "directory" that is a file: the save fails, the window stays.
    ShellFixture f;
    // A regular file where the configuration directory should be makes the save fail.
    std::ofstream(f.dir.path() / "config") << "not a directory";
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    EXPECT_TRUE(f.shell.has_window("main"));

    // An active address without its profile: nothing recorded, still open.
    Settings orphan;
    orphan.active = SERVER;
    ShellFixture g(orphan);
    ASSERT_TRUE(open_platform_window(g.ctx, std::nullopt).ok());
    EXPECT_TRUE(g.shell.has_window("main"));
    // Without a matching profile there is nothing to record, so no settings file is written at
    // all.
    EXPECT_FALSE(std::filesystem::exists(g.state.config_dir / "desktop-settings.json"));
}

// With no local screen there is nothing to hide. The failures of hide and set_zoom are swallowed
// rather than returned.
TEST(OpenPlatformWindow, WithoutLocalScreenOrWithItsHideFailingStillOpens) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    ShellFixture g;
    g.add_local_screen();
    g.shell.fail_on("hide", "settings");
    g.shell.fail_on("set_zoom");
    ASSERT_TRUE(open_platform_window(g.ctx, std::nullopt).ok());
    EXPECT_TRUE(g.shell.has_window("main"));
}

// When "main" already exists, the stored URL is read to check its origin. Then it navigates,
// without adding the marker, and comes forward. No second window is made and last_opened is not
// touched again.
TEST(OpenPlatformWindow, RetargetsTheOpenWindowWithoutMarker) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    uint64_t opened = profile(settings_snapshot(f.state), SERVER)->last_opened;
    f.shell.window("main")->minimized = true;
    f.shell.clear_calls();

    ASSERT_TRUE(open_platform_window(f.ctx, "/lorvak/alertes/?filtre=ouvertes").ok());
    EXPECT_EQ(f.shell.ops("main"),
              (std::vector<std::string>{"current_url", "navigate", "unminimize", "show", "focus"}));
    EXPECT_EQ(f.shell.window("main")->url, "https://tavo.example/lorvak/alertes/?filtre=ouvertes");
    EXPECT_FALSE(f.shell.window("main")->minimized);
    EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(profile(settings_snapshot(f.state), SERVER)->last_opened, opened);

    // Without a page it only comes forward.
    f.shell.clear_calls();
    // With no page there is no navigate step, and the current URL is kept.
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    EXPECT_EQ(f.shell.ops("main"),
              (std::vector<std::string>{"current_url", "unminimize", "show", "focus"}));
    EXPECT_EQ(f.shell.window("main")->url, "https://tavo.example/lorvak/alertes/?filtre=ouvertes");
}

TEST(OpenPlatformWindow, RefusesWhileAnotherOriginIsShown) {
    // A different host, the explicit port 8443, plain http, about:blank and an unparseable URL all
    // count as another origin.
    const char* shown[] = {"https://autre.example/lorvak/", "about:blank",
                           "https://tavo.example:8443/lorvak/", "http://tavo.example/lorvak/",
                           "not an address"};
    for (const char* page : shown) {
        ShellFixture f;
        ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
        f.shell.window("main")->url = page;
        f.shell.clear_calls();
        auto result = open_platform_window(f.ctx, "/lorvak/controle/");
        ASSERT_FALSE(result.ok()) << page;
        EXPECT_EQ(result.error(), OTHER_SERVER_MESSAGE) << page;
        EXPECT_EQ(f.shell.window("main")->url, page);
        // On refusal only current_url was queried: no navigation and no bring-forward.
        EXPECT_EQ(f.shell.ops("main"), std::vector<std::string>{"current_url"}) << page;
    }
}

// The window's origin is fixed when it is created. Switching the active server makes later
// retargets refuse, while its own navigation policy keeps allowing the first server.
TEST(OpenPlatformWindow, TheOpenWindowKeepsItsServerWhenTheActiveOneChanges) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    (void)f.state.settings.modify([](Settings& s) -> Result<void> {
        s.active = OTHER_SERVER;
        return {};
    });
    auto result = open_platform_window(f.ctx, "/cloud/");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), OTHER_SERVER_MESSAGE);
    // The window's own pages still pass its navigation policy.
    EXPECT_EQ(f.shell.simulate_navigation("main", "https://tavo.example/cloud/"),
              NavigationDecision::Allow);
}

TEST(OpenPlatformWindow, FailuresInTheirOrder) {
    struct Case {
        std::string active;
        std::optional<std::string> page;
        std::string message;
    };
    // Taken from require_address itself, so the case follows that function's wording.
    const std::string invalid_address = require_address("ftp://tavo.example/").error();
    // The cases show the order of checks. A missing active server wins even over a bad page, and
    // an invalid address comes before page checks. Then come the checks on the page: empty,
    // relative and protocol-relative pages are refused. So are backslash and tab tricks, and the
    // reserved __tavo_update__ and settings routes, including after ".." resolution and
    // percent-encoded dots in either case.
    const Case cases[] = {
        {"", std::nullopt, "Aucun serveur n’est encore configuré."},
        {"", "relative", "Aucun serveur n’est encore configuré."},
        {"ftp://tavo.example/", "", invalid_address},
        {SERVER, "", "Page invalide."},
        {SERVER, "lorvak/", "Page invalide."},
        {SERVER, "//evil.example/lorvak/", "Page invalide."},
        // The path is resolved first; what it resolves to must stay on the
        // server and may not be a reserved route.
        {SERVER, "/\\evil.example/lorvak/", "Page invalide."},
        {SERVER, "/\t/evil.example/lorvak/", "Page invalide."},
        {SERVER, "/\\user:pw@tavo.example/lorvak/", "Page invalide."},
        {SERVER, "/__tavo_update__/install", "Page invalide."},
        {SERVER, "/__tavo_update__/install?confirm=1", "Page invalide."},
        {SERVER, "/lorvak/../__tavo_update__/install", "Page invalide."},
        {SERVER, "/lorvak/%2e%2e/__tavo_update__/install", "Page invalide."},
        {SERVER, "/lorvak/%2E%2E/__tavo_desktop_server_settings__#x", "Page invalide."},
        {SERVER, "/__tavo_desktop_server_settings__", "Page invalide."},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.active = c.active;
        ShellFixture f(settings);
        f.add_local_screen();
        std::optional<std::string_view> page;
        if (c.page)
            page = *c.page;
        auto result = open_platform_window(f.ctx, page);
        ASSERT_FALSE(result.ok()) << c.active << " " << c.page.value_or("(none)");
        EXPECT_EQ(result.error(), c.message) << c.page.value_or("(none)");
        // Every failure happens before creation, so the local screen stays visible.
        EXPECT_FALSE(f.shell.has_window("main"));
        EXPECT_TRUE(f.shell.window("settings")->visible);
    }
}

TEST(OpenPlatformWindow, ReportsTheShellsFailures) {
    {
        ShellFixture f;
        f.add_local_screen();
        // The shell's creation error is returned as-is, the local screen stays shown, and nothing
        // is recorded.
        f.shell.fail_on("create_window", "main", "Création impossible.");
        auto result = open_platform_window(f.ctx, std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Création impossible.");
        EXPECT_TRUE(f.shell.window("settings")->visible);
        EXPECT_EQ(profile(settings_snapshot(f.state), SERVER)->last_opened, 0u);
    }
    struct Case {
        const char* op;
        bool fails;
    };
    // In the retarget path, failures of current_url, navigate, show and focus are returned, while
    // a failing unminimize is ignored.
    const Case retarget[] = {
        {"current_url", true}, {"navigate", true},    {"show", true},
        {"focus", true},       {"unminimize", false},
    };
    for (const auto& c : retarget) {
        ShellFixture f;
        ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
        f.shell.fail_on(c.op, "main", std::string("Échec de ") + c.op);
        auto result = open_platform_window(f.ctx, "/cloud/");
        EXPECT_EQ(result.ok(), !c.fails) << c.op;
        if (c.fails) {
            EXPECT_EQ(result.error(), std::string("Échec de ") + c.op);
        }
    }
}

TEST(CloseHandler, SavesTheGeometryAndBringsBackTheLocalScreen) {
    struct Case {
        const char* name;
        bool maximized;
        double scale;
        PhysicalSize size;
        const char* failing;  // an operation whose read fails, or nullptr
        WindowState expected;
    };
    // The saved size is the physical size divided by the scale. At scale 2, 2000 × 1400 becomes
    // 1000 × 700, and at 1.25, 1500 × 1000 becomes 1200 × 800. An unreadable or zero scale counts
    // as 1. A maximised window, or an unreadable size, keeps the saved 1440 × 920. An unreadable
    // maximised flag counts as not maximised.
    const Case cases[] = {
        {"scale 2", false, 2.0, {2000, 1400}, nullptr, {1000, 700, false, 1.0}},
        {"maximised", true, 1.0, {3000, 2000}, nullptr, {1440, 920, true, 1.0}},
        {"scale unreadable", false, 2.0, {1200, 900}, "scale_factor", {1200, 900, false, 1.0}},
        {"size unreadable", false, 1.0, {1200, 900}, "inner_size", {1440, 920, false, 1.0}},
        {"maximised unreadable", true, 1.0, {1300, 800}, "is_maximized", {1300, 800, false, 1.0}},
        {"fractional scale", false, 1.25, {1500, 1000}, nullptr, {1200, 800, false, 1.0}},
        {"unusable scale", false, 0.0, {1100, 900}, nullptr, {1100, 900, false, 1.0}},
    };
    for (const auto& c : cases) {
        ShellFixture f;
        f.add_local_screen();
        ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
        RecordedWindow* main = f.shell.window("main");
        main->maximized = c.maximized;
        main->scale_factor = c.scale;
        main->inner_size = c.size;
        if (c.failing)
            f.shell.fail_on(c.failing, "main");
        f.shell.clear_calls();

        EXPECT_EQ(f.shell.request_close("main"), CloseDecision::Proceed) << c.name;
        EXPECT_FALSE(f.shell.has_window("main")) << c.name;
        EXPECT_EQ(settings_snapshot(f.state).window, c.expected) << c.name;
        // The maximised flag must also reach the settings file on disk.
        EXPECT_EQ(load_settings(f.state.config_dir, std::nullopt).window.maximized,
                  c.expected.maximized)
            << c.name;
        // Closing brings the local screen forward first, then refreshes it.
        EXPECT_EQ(f.shell.ops("settings"),
                  (std::vector<std::string>{"unminimize", "show", "focus", "evaluate_script"}))
            << c.name;
        EXPECT_EQ(f.shell.scripts("settings"), std::vector<std::string>{REFRESH}) << c.name;
        EXPECT_TRUE(f.shell.window("settings")->visible);
    }
}

TEST(CloseHandler, KeepsTheSavedSizeOfAWindowShrunkToTheScreenUntilTheUserResizesIt) {
    struct Case {
        const char* name;
        PhysicalSize size_at_close;
        WindowState expected;
    };
    // The window was created at the shell-fitted 1280 × 770. If it is still that size at close,
    // the saved 1440 × 920 is kept so a larger screen gets it back; any other size is saved.
    const Case cases[] = {
        {"not resized", {1280, 770}, {1440, 920, false, 1.0}},
        {"resized by the user", {1100, 700}, {1100, 700, false, 1.0}},
    };
    for (const auto& c : cases) {
        ShellFixture f;
        f.add_local_screen();
        ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
        // The shell fitted the saved 1440 × 920 to a 1280 × 800 laptop screen.
        RecordedWindow* main = f.shell.window("main");
        main->created_size = {1280, 770};
        main->inner_size = c.size_at_close;
        EXPECT_EQ(f.shell.request_close("main"), CloseDecision::Proceed) << c.name;
        EXPECT_EQ(settings_snapshot(f.state).window, c.expected) << c.name;
    }
}

TEST(CloseHandler, StillShowsTheLocalScreenWhenSettingsAreUnavailable) {
    ShellFixture f;
    f.add_local_screen();
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    // poison makes the settings unusable. Closing still proceeds and the local screen is still
    // refreshed.
    f.state.settings.poison();
    EXPECT_EQ(f.shell.request_close("main"), CloseDecision::Proceed);
    EXPECT_EQ(f.shell.scripts("settings"), std::vector<std::string>{REFRESH});
}

// Pop-ups are labelled popup-N from a counter for the run. They use 1200 × 800 with a 640 × 480
// minimum, are never maximised, have no close handler, and take the zoom from settings.
TEST(PopUps, NumberedForTheRunAndIndependentOfTheMainWindow) {
    Settings settings = testing::settings_with_server();
    settings.window.zoom = 1.3;
    ShellFixture f(settings);
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());

    f.shell.simulate_new_window("main", "https://tavo.example/lorvak/rapport/1/");
    // Pop-up creation is queued. settle lets it run, so each request gets its window before the
    // next one.
    f.settle();
    f.shell.simulate_new_window("main", "https://tavo.example/cloud/?f=2#x");
    f.settle();
    ASSERT_TRUE(f.shell.has_window("popup-1"));
    ASSERT_TRUE(f.shell.has_window("popup-2"));
    RecordedWindow* first = f.shell.window("popup-1");
    EXPECT_EQ(first->url, "https://tavo.example/lorvak/rapport/1/");
    EXPECT_EQ(f.shell.window("popup-2")->url, "https://tavo.example/cloud/?f=2#x");
    EXPECT_EQ(first->builder.title, "TAVO Lorvak");
    EXPECT_EQ(first->builder.inner_size.width, 1200);
    EXPECT_EQ(first->builder.inner_size.height, 800);
    EXPECT_EQ(first->builder.min_inner_size->width, 640);
    EXPECT_EQ(first->builder.min_inner_size->height, 480);
    EXPECT_FALSE(first->builder.maximized);
    EXPECT_EQ(first->builder.main_frame_script, page_script());
    EXPECT_FALSE(first->builder.handlers.close_requested);
    EXPECT_EQ(first->zoom, 1.3);

    // The platform window closes; the pop-ups stay and the count goes on.
    EXPECT_EQ(f.shell.request_close("main"), CloseDecision::Proceed);
    EXPECT_TRUE(f.shell.has_window("popup-1"));
    EXPECT_TRUE(f.shell.has_window("popup-2"));
    EXPECT_FALSE(f.shell.has_window("main"));
    f.shell.simulate_new_window("popup-1", "https://tavo.example/lorvak/");
    f.settle();
    EXPECT_TRUE(f.shell.has_window("popup-3"));

    // A pop-up keeps the origin of the window that opened it.
    EXPECT_EQ(f.shell.simulate_navigation("popup-3", "https://tavo.example/bureau/app/"),
              NavigationDecision::Allow);
    EXPECT_EQ(f.shell.simulate_navigation("popup-3", "https://autre.example/bureau/app/"),
              NavigationDecision::Cancel);
    EXPECT_EQ(f.shell.launched_uris(),
              std::vector<std::string>{"https://autre.example/bureau/app/"});
}

TEST(PopUps, CreationHappensOnTheMainThreadAndFailuresAreDropped) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    f.shell.simulate_new_window("main", "https://tavo.example/lorvak/a/");
    // Draining the pool is not enough, because creation waits in the main-thread queue.
    f.pool.wait_idle();
    // Nothing is created until the main thread runs the queued task.
    EXPECT_FALSE(f.shell.has_window("popup-1"));
    EXPECT_EQ(f.shell.pending_count(), 1u);
    // The failure is dropped silently. Its number was already taken, so the next pop-up is
    // popup-2.
    f.shell.fail_on("create_window", "popup-1");
    f.shell.run_pending();
    EXPECT_FALSE(f.shell.has_window("popup-1"));
    // The number is not reused.
    f.shell.simulate_new_window("main", "https://tavo.example/lorvak/b/");
    f.settle();
    EXPECT_TRUE(f.shell.has_window("popup-2"));
}

TEST(PopUps, OtherRequestsGoToTheDesktop) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    // Foreign origins and reserved routes are launched on the desktop, and about:blank is neither
    // opened nor launched. The counter stays at 0, so numbers are only taken for pop-ups that are
    // actually created.
    f.shell.simulate_new_window("main", "https://autre.example/lorvak/");
    f.shell.simulate_new_window("main", "https://tavo.example/__tavo_desktop_server_settings__");
    f.shell.simulate_new_window("main", "about:blank");
    f.settle();
    EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(f.shell.launched_uris(),
              (std::vector<std::string>{"https://autre.example/lorvak/",
                                        "https://tavo.example/__tavo_desktop_server_settings__"}));
    EXPECT_EQ(f.state.popup_counter.load(), 0u);
}

TEST(PlatformWindowHandlers, CarryOutTheNavigationDecisions) {
    ShellFixture f;
    f.add_local_screen();
    // Counts calls to the installer hook set below.
    int installs = 0;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    f.shell.clear_calls();

    EXPECT_EQ(f.shell.simulate_navigation("main", "https://tavo.example/lorvak/controle/"),
              NavigationDecision::Allow);
    // Installing without an installer does nothing.
    EXPECT_EQ(f.shell.simulate_navigation("main", "https://tavo.example/__tavo_update__/install"),
              NavigationDecision::Cancel);
    f.ctx.install_pending_update = [&] { ++installs; };
    EXPECT_EQ(f.shell.simulate_navigation("main", "https://tavo.example/__tavo_update__/install"),
              NavigationDecision::Cancel);
    EXPECT_EQ(installs, 1);

    // A query on the settings route still matches it. The page stays put and the local screen
    // opens the drawer.
    EXPECT_EQ(f.shell.simulate_navigation(
                  "main", "https://tavo.example/__tavo_desktop_server_settings__?x=1"),
              NavigationDecision::Cancel);
    EXPECT_EQ(f.shell.scripts("settings"), std::vector<std::string>{DRAWER});
    EXPECT_TRUE(f.shell.window("settings")->visible);

    // With false as the third argument, a same-origin page is cancelled and launched on the
    // desktop, data: is cancelled without launching, and about:blank is allowed. ftp is cancelled
    // and not launched.
    EXPECT_EQ(f.shell.simulate_navigation("main", "https://tavo.example/dashboard/", false),
              NavigationDecision::Cancel);
    EXPECT_EQ(f.shell.simulate_navigation("main", "data:text/html,x", false),
              NavigationDecision::Cancel);
    EXPECT_EQ(f.shell.simulate_navigation("main", "about:blank", false), NavigationDecision::Allow);
    EXPECT_EQ(f.shell.simulate_navigation("main", "ftp://tavo.example/x"),
              NavigationDecision::Cancel);
    EXPECT_EQ(f.shell.launched_uris(), std::vector<std::string>{"https://tavo.example/dashboard/"});
    // The page stays where it was after every cancelled navigation.
    EXPECT_EQ(f.shell.window("main")->url, "https://tavo.example/lorvak/controle/");

    // The page title gets the " — TAVO Lorvak" suffix. The count in the leading parentheses
    // becomes the unread count for attention.
    f.shell.simulate_title_change("main", "(2) Accueil");
    EXPECT_EQ(f.shell.window("main")->title, "(2) Accueil — TAVO Lorvak");
    EXPECT_EQ(f.attention.unread.load(), 2);
}

TEST(ShowLocalScreen, BringsItForwardAndRunsThePageFunction) {
    {
        ShellFixture f;
        // With no local screen, nothing is called on the shell at all.
        show_local_screen(f.ctx, ServerSettings::Keep);
        EXPECT_TRUE(f.shell.calls().empty());
    }
    struct Case {
        ServerSettings which;
        std::string script;
    };
    // Keep evaluates REFRESH and Open evaluates DRAWER, each after unminimize, show and focus.
    for (const Case& c :
         {Case{ServerSettings::Keep, REFRESH}, Case{ServerSettings::Open, DRAWER}}) {
        ShellFixture f;
        f.add_local_screen();
        RecordedWindow* local = f.shell.window("settings");
        local->visible = false;
        local->minimized = true;
        f.shell.clear_calls();
        show_local_screen(f.ctx, c.which);
        EXPECT_EQ(f.shell.ops("settings"),
                  (std::vector<std::string>{"unminimize", "show", "focus", "evaluate_script"}));
        EXPECT_EQ(f.shell.scripts("settings"), std::vector<std::string>{c.script});
        EXPECT_TRUE(local->visible);
        EXPECT_FALSE(local->minimized);
        EXPECT_TRUE(local->focused);
    }
    // Failures are ignored: the page function still runs.
    ShellFixture f;
    f.add_local_screen();
    // A failing show does not stop the page function from running.
    f.shell.fail_on("show", "settings");
    show_local_screen(f.ctx, ServerSettings::Open);
    EXPECT_EQ(f.shell.scripts("settings"), std::vector<std::string>{DRAWER});
}

// bring_forward calls unminimize, show and focus in that order. A failing unminimize is ignored,
// but a failure of show or focus is returned.
TEST(BringForward, AsksInOrderAndReportsShowOrFocus) {
    RecordingShell shell;
    WindowBuilder builder;
    builder.label = "main";
    ASSERT_TRUE(shell.create_window(builder).ok());
    shell.fail_on("unminimize", "main");
    EXPECT_TRUE(bring_forward(shell, "main").ok());
    shell.fail_on("focus", "main", "pas de focus");
    auto result = bring_forward(shell, "main");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "pas de focus");
    shell.fail_on("show", "main", "pas visible");
    shell.clear_calls();
    // With both show and focus failing, show's error is returned and focus is never called, so the
    // log ends at show.
    result = bring_forward(shell, "main");
    EXPECT_EQ(result.error(), "pas visible");
    EXPECT_EQ(shell.ops("main"), (std::vector<std::string>{"unminimize", "show"}));
}

}  // namespace
}  // namespace tavo
