/*
 * Tests for the application menu bar and its events, run against a RecordingShell that logs each
 * window operation. The structure from build_menu is compared item by item through describe's
 * string form, then against what the shell installed at start. Each event test builds an
 * AppFixture, clears the shell's call log, activates a menu id, and checks which windows were
 * created, navigated, zoomed or sent scripts, and what settings were saved. The zoom tests also
 * cover next_zoom's stepping, and what happens when saving fails or the settings lock is poisoned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/menu.h"
#include "lib_fixture.h"
#include "shell/downloads.h"

namespace tavo::test {
namespace {

// Builds settings with one server profile, made the active one, and the given zoom factor; tests
// compare stored settings against a fresh call, so it has to give the same result each time.
Settings one_server(double zoom = 1.0) {
    Settings settings;
    settings.active = "https://a.example/";
    settings.servers = {profile("https://a.example/", "A")};
    settings.window.zoom = zoom;
    return settings;
}

// Renders an item as one comparable string: separators as three dashes, standard items as "std"
// plus the enum's integer value, and action items as id, label and accelerator joined by " | ". An
// empty accelerator leaves a trailing separator.
std::string describe(const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::Separator:
            return "---";
        case MenuItem::Kind::Standard:
            return "std " + std::to_string(static_cast<int>(item.standard));
        case MenuItem::Kind::Action:
            // Action items break out of the switch so the shared return below formats them; a kind
            // not listed in the switch also reaches that return.
            break;
    }
    return item.id + " | " + item.label + " | " + item.accelerator;
}

// Uses describe's format for standard items, so the expected lists can name standard items by enum
// rather than by number.
std::string standard(StandardItem item) {
    return "std " + std::to_string(static_cast<int>(item));
}

TEST(MenuBar, HasEveryItemInOrder) {
    using S = StandardItem;
    // Each pair is a menu title and its items in display order; an action with no shortcut ends in
    // " | " with nothing after it, just as describe renders it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"TAVO Lorvak",
         {standard(S::About), "update | Rechercher une mise à jour… | ", "---",
          "server | Connexion serveur… | CmdOrCtrl+,", "---", standard(S::Hide),
          standard(S::HideOthers), "---", standard(S::Quit)}},
        {"Édition",
         {standard(S::Undo), standard(S::Redo), "---", standard(S::Cut), standard(S::Copy),
          standard(S::Paste), standard(S::SelectAll)}},
        {"Lorvak",
         {"page:home | Lorvak émis | CmdOrCtrl+Shift+H",
          "page:check | Contrôler un fichier | CmdOrCtrl+Shift+K",
          "page:alerts | Alertes d'intégrité | CmdOrCtrl+Shift+A", "---",
          "full | Ouvrir la plateforme TAVO complète | ",
          "reload | Recharger la page | CmdOrCtrl+R"}},
        {"Outils",
         {"page:office | Outils du bureau | ", "page:files | Mes fichiers (TAVO Cloud) | "}},
        {"Affichage",
         {"zoom-in | Agrandir | CmdOrCtrl+=", "zoom-out | Réduire | CmdOrCtrl+-",
          "zoom-reset | Taille réelle | CmdOrCtrl+0", "---", standard(S::ToggleFullScreen)}},
        {"Fenêtre", {standard(S::Minimize), standard(S::Zoom), "---", standard(S::CloseWindow)}},
    };
    auto bar = build_menu();
    // ASSERT rather than EXPECT, so the loop never indexes expected past its end when the menu
    // counts differ.
    ASSERT_EQ(bar.size(), expected.size());
    for (std::size_t i = 0; i < bar.size(); ++i) {
        EXPECT_EQ(bar[i].title, expected[i].first);
        std::vector<std::string> items;
        for (const auto& item : bar[i].items)
            items.push_back(describe(item));
        // Comparing whole vectors reports every mismatched item at once, and the streamed title
        // tells which menu failed.
        EXPECT_EQ(items, expected[i].second) << bar[i].title;
    }
}

TEST(MenuBar, IsInstalledAtStartUp) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    // The shell's installed copy must match a fresh build_menu, so installing the menu at start
    // neither drops, reorders nor rewrites items.
    auto installed = app.shell.menus();
    auto built = build_menu();
    ASSERT_EQ(installed.size(), built.size());
    for (std::size_t i = 0; i < built.size(); ++i) {
        EXPECT_EQ(installed[i].title, built[i].title);
        // The inner size is asserted before the item loop indexes installed[i].items with built's
        // indices.
        ASSERT_EQ(installed[i].items.size(), built[i].items.size());
        for (std::size_t j = 0; j < built[i].items.size(); ++j)
            EXPECT_EQ(describe(installed[i].items[j]), describe(built[i].items[j]));
    }
}

// --- Menu events ---------------------------------------------------------------

void open_window(RecordingShell& shell, const std::string& label, const std::string& url) {
    // The helper returns void because gtest's ASSERT macros return from the enclosing function; a
    // failed creation ends only this helper, and the calling test goes on.
    WindowBuilder builder;
    builder.label = label;
    builder.url = url;
    ASSERT_TRUE(shell.create_window(std::move(builder)).ok());
}

// Expected scripts in the settings window: REFRESH calls the page's refreshDesktopState and DRAWER
// its showServerSettings. The && guard makes each one do nothing on a page that lacks the
// function.
const std::string REFRESH = "window.refreshDesktopState&&window.refreshDesktopState()";
const std::string DRAWER = "window.showServerSettings&&window.showServerSettings()";

TEST(MenuEvents, PageItemsOpenThePlatformOrBringTheLocalScreen) {
    // One row per menu id: whether a server is configured, an optional platform window opened
    // beforehand, that window's expected address afterwards, and whether the local screen should
    // come forward.
    struct Case {
        const char* id;
        bool configured;
        const char* open_main;  // a platform window already showing this page, or null
        std::string main_url;   // the platform window's page afterwards ("" = none)
        bool local_screen;      // the local screen came forward and refreshed
    };
    // With a server and no window, page items open the platform window at the page's path plus an
    // app query. An existing window is navigated to the new page without that query. A window on
    // another host is left as it is and the local screen is shown instead. Without a server only
    // the local screen reacts. Wrong case, an empty suffix or an unknown page does nothing.
    const std::vector<Case> cases = {
        {"page:check", true, nullptr, "https://a.example/lorvak/controle/?tavo_app=lorvak", false},
        {"page:office", true, nullptr, "https://a.example/bureau/app/?tavo_app=lorvak", false},
        {"page:files", true, "https://a.example/lorvak/", "https://a.example/cloud/", false},
        {"page:home", true, "https://z.example/lorvak/", "https://z.example/lorvak/", true},
        {"page:check", false, nullptr, "", true},
        {"page:Check", true, nullptr, "", false},
        {"page:", true, nullptr, "", false},
        {"page:nope", true, nullptr, "", false},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh fixture, so no windows or call logs carry over between rows.
        AppFixture app(app_setup(c.configured ? one_server() : Settings{}, true, {}, {}));
        if (c.open_main)
            open_window(app.shell, "main", c.open_main);
        // Clearing after setup leaves only the calls made by the menu activation in the log.
        app.shell.clear_calls();
        // The activation must report success even for ids that nothing acts on; the effects are
        // checked below.
        ASSERT_TRUE(app.shell.activate_menu(c.id));
        // An empty expected address means no platform window may exist afterwards.
        if (c.main_url.empty()) {
            EXPECT_FALSE(app.shell.has_window("main")) << c.id;
        } else {
            ASSERT_TRUE(app.shell.has_window("main")) << c.id;
            EXPECT_EQ(app.shell.window("main")->url, c.main_url) << c.id;
        }
        if (c.local_screen) {
            // The local screen is restored from minimised, shown and focused before its refresh
            // script runs, in that order.
            EXPECT_EQ(app.shell.ops("settings"),
                      (std::vector<std::string>{"unminimize", "show", "focus", "evaluate_script"}))
                << c.id;
            EXPECT_EQ(app.shell.scripts("settings"), std::vector<std::string>{REFRESH}) << c.id;
        } else if (!c.open_main && c.main_url.empty()) {
            EXPECT_TRUE(app.shell.calls().empty()) << c.id;
        }
    }
}

TEST(MenuEvents, FullPlatformGoesToTheBrowser) {
    {
        AppFixture app(app_setup(one_server(), true, {}, {}));
        // "full" hands the server's dashboard address to the system launcher instead of opening a
        // window.
        ASSERT_TRUE(app.shell.activate_menu("full"));
        EXPECT_EQ(app.shell.launched_uris(),
                  std::vector<std::string>{"https://a.example/dashboard/"});
        EXPECT_FALSE(app.shell.has_window("main"));
    }
    {
        // A port in the server address is kept in the launched address.
        Settings with_port;
        with_port.active = "https://b.example:8443/";
        with_port.servers = {profile("https://b.example:8443/")};
        AppFixture app(app_setup(with_port, true, {}, {}));
        ASSERT_TRUE(app.shell.activate_menu("full"));
        EXPECT_EQ(app.shell.launched_uris(),
                  std::vector<std::string>{"https://b.example:8443/dashboard/"});
    }
    {
        // With no server configured, nothing is launched and the local screen refreshes instead;
        // the log is cleared first, so the refresh counted comes from this activation.
        AppFixture app(app_setup({}, false, {}, {}));
        app.shell.clear_calls();
        ASSERT_TRUE(app.shell.activate_menu("full"));
        EXPECT_TRUE(app.shell.launched_uris().empty());
        EXPECT_EQ(app.shell.scripts("settings"), std::vector<std::string>{REFRESH});
    }
}

TEST(MenuEvents, ServerSettingsReloadAndOthers) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    open_window(app.shell, "popup-1", "https://a.example/lorvak/x/");
    app.shell.clear_calls();

    // "server" brings the settings window forward and opens its server drawer, in the same
    // unminimize, show, focus and script order as the page items.
    ASSERT_TRUE(app.shell.activate_menu("server"));
    EXPECT_EQ(app.shell.ops("settings"),
              (std::vector<std::string>{"unminimize", "show", "focus", "evaluate_script"}));
    EXPECT_EQ(app.shell.scripts("settings"), std::vector<std::string>{DRAWER});

    // Reload without a platform window does nothing, pop-ups included.
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("reload"));
    EXPECT_TRUE(app.shell.calls().empty());

    open_window(app.shell, "main", "https://a.example/lorvak/");
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("reload"));
    // Reload goes only to the platform window labelled main; the pop-up opened earlier receives no
    // script.
    EXPECT_EQ(app.shell.scripts("main"), std::vector<std::string>{"location.reload()"});
    EXPECT_TRUE(app.shell.scripts("popup-1").empty());

    // Standard items carry no identifier of ours; unknown ones are ignored.
    app.shell.clear_calls();
    // Empty ids, standard-like ids, partial ids and a wrongly cased "update" each leave the log
    // empty.
    for (const char* id : {"", "about", "quit", "zoom", "Update", "page"})
        ASSERT_TRUE(app.shell.activate_menu(id));
    EXPECT_TRUE(app.shell.calls().empty());
    // The settings still equal a fresh one_server(), so none of these ids changed stored state.
    EXPECT_EQ(app.settings(), one_server());
}

TEST(MenuEvents, UpdateRunsAnInteractiveCheck) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    int checks = 0;
    // MenuActions carries the interactive update callback; calling handle_menu_event directly lets
    // the test count calls without any network.
    MenuActions actions{[&] { ++checks; }};
    handle_menu_event(app.context(), actions, "update");
    EXPECT_EQ(checks, 1);
    // Another id must not reach the update callback.
    handle_menu_event(app.context(), actions, "zoom-in");
    EXPECT_EQ(checks, 1);
}

// --- Zoom ----------------------------------------------------------------------

TEST(Zoom, StepsToTenthsWithinLimits) {
    struct Case {
        double from;
        ZoomChange change;
        double to;
        const char* feedback;
    };
    // The expected results stay on whole tenths between 0.5 and 2.0. From 1.05, In gives 1.2 and
    // Out gives 1.0. From 1.95, In stops at 2.0, and from 0.55, Out stops at 0.5. Reset returns
    // 1.0 from any factor.
    const std::vector<Case> cases = {
        {1.0, ZoomChange::In, 1.1, "Zoom : 110 %"},    {1.0, ZoomChange::Out, 0.9, "Zoom : 90 %"},
        {2.0, ZoomChange::In, 2.0, "Zoom : 200 %"},    {1.95, ZoomChange::In, 2.0, "Zoom : 200 %"},
        {0.5, ZoomChange::Out, 0.5, "Zoom : 50 %"},    {0.55, ZoomChange::Out, 0.5, "Zoom : 50 %"},
        {1.05, ZoomChange::In, 1.2, "Zoom : 120 %"},   {1.05, ZoomChange::Out, 1.0, "Zoom : 100 %"},
        {1.3, ZoomChange::Reset, 1.0, "Zoom : 100 %"}, {0.7, ZoomChange::Out, 0.6, "Zoom : 60 %"},
    };
    for (const auto& c : cases) {
        double next = next_zoom(c.from, c.change);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so a computed tenth need not
        // match the literal bit for bit.
        EXPECT_DOUBLE_EQ(next, c.to) << c.from;
        // The feedback text is the factor as a whole percentage: 1.1 gives 110 %.
        EXPECT_EQ(zoom_feedback(next), c.feedback) << c.from;
    }
}

// Collects the window labels of set_zoom calls in the order the shell recorded them, so tests can
// check both which windows were zoomed and in what order.
std::vector<std::string> zoomed_labels(const RecordingShell& shell) {
    std::vector<std::string> labels;
    for (const auto& call : shell.calls()) {
        if (call.op == "set_zoom")
            labels.push_back(call.label);
    }
    return labels;
}

TEST(Zoom, AppliesToThePlatformWindowAndPopUpsAndSaves) {
    struct Case {
        const char* id;
        double from;
        double to;
        const char* feedback;
    };
    const std::vector<Case> cases = {
        {"zoom-in", 1.0, 1.1, "Zoom : 110 %"},   {"zoom-in", 2.0, 2.0, "Zoom : 200 %"},
        {"zoom-out", 0.5, 0.5, "Zoom : 50 %"},   {"zoom-in", 1.05, 1.2, "Zoom : 120 %"},
        {"zoom-out", 1.05, 1.0, "Zoom : 100 %"}, {"zoom-reset", 1.7, 1.0, "Zoom : 100 %"},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(one_server(c.from), true, {}, {}));
        open_window(app.shell, "main", "https://a.example/lorvak/");
        open_window(app.shell, "popup-1", "https://a.example/lorvak/a/");
        open_window(app.shell, "popup-12", "https://a.example/lorvak/b/");
        // The file is written again even when the factor does not change.
        std::filesystem::remove(app.settings_file());
        app.shell.clear_calls();
        ASSERT_TRUE(app.shell.activate_menu(c.id));
        EXPECT_DOUBLE_EQ(app.settings().window.zoom, c.to) << c.id << " " << c.from;
        // Since the file was removed just before, a saved value can only come from this
        // activation's write, including the rows where the factor is already at a limit.
        ASSERT_TRUE(app.saved()) << c.id;
        EXPECT_DOUBLE_EQ(app.saved()->window.zoom, c.to) << c.id << " " << c.from;
        // main and every pop-up are zoomed, main first; the settings window is left out and stays
        // at 1.0.
        EXPECT_EQ(zoomed_labels(app.shell),
                  (std::vector<std::string>{"main", "popup-1", "popup-12"}));
        for (const char* label : {"main", "popup-1", "popup-12"})
            EXPECT_DOUBLE_EQ(app.shell.window(label)->zoom, c.to) << label;
        EXPECT_DOUBLE_EQ(app.shell.window("settings")->zoom, 1.0);
        // Only main receives feedback, as an Info page alert with the same text zoom_feedback
        // gives.
        EXPECT_EQ(app.shell.scripts("main"),
                  std::vector<std::string>{page_alert_script(AlertKind::Info, c.feedback)});
        EXPECT_TRUE(app.shell.scripts("popup-1").empty());
        EXPECT_TRUE(app.shell.scripts("settings").empty());
    }
}

TEST(Zoom, FeedbackOnlyInThePlatformWindow) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    open_window(app.shell, "popup-3", "https://a.example/lorvak/a/");
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("zoom-in"));
    // A lone pop-up is still zoomed, but it gets no feedback script.
    EXPECT_EQ(zoomed_labels(app.shell), std::vector<std::string>{"popup-3"});
    EXPECT_TRUE(app.shell.scripts("popup-3").empty());
    // Destroying the pop-up leaves no window for the second step to zoom.
    app.shell.destroy_window("popup-3");

    // No platform window at all: only the settings change.
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("zoom-in"));
    EXPECT_TRUE(app.shell.calls().empty());
    // The second step still moves from 1.1 to 1.2 and is saved, so the settings change does not
    // depend on an open window.
    EXPECT_DOUBLE_EQ(app.saved()->window.zoom, 1.2);
}

TEST(Zoom, AFailedSaveChangesNoWindow) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    open_window(app.shell, "main", "https://a.example/lorvak/");
    // A directory at the temporary settings file's path makes the save fail.
    std::filesystem::create_directory(app.config_dir() / SETTINGS_TMP_FILE);
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("zoom-in"));
    EXPECT_TRUE(zoomed_labels(app.shell).empty());
    EXPECT_TRUE(app.shell.scripts("main").empty());
    // The file still holds the starting factor, and no window was zoomed or told.
    EXPECT_DOUBLE_EQ(app.saved()->window.zoom, 1.0);
    // The factor stays in memory; the next step starts from it.
    EXPECT_DOUBLE_EQ(app.settings().window.zoom, 1.1);
    // Once the path is clear, the next step starts from the in-memory 1.1 and reaches 1.2 both on
    // disk and in main.
    std::filesystem::remove(app.config_dir() / SETTINGS_TMP_FILE);
    ASSERT_TRUE(app.shell.activate_menu("zoom-in"));
    EXPECT_DOUBLE_EQ(app.saved()->window.zoom, 1.2);
    EXPECT_DOUBLE_EQ(app.shell.window("main")->zoom, 1.2);
}

TEST(Zoom, APoisonedLockChangesNothing) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    open_window(app.shell, "main", "https://a.example/lorvak/");
    // The shared settings lock is poisoned through the fixture's context before the log is
    // cleared, so the expectations below cover only the zoom-out activation.
    app.context().state.settings.poison();
    app.shell.clear_calls();
    ASSERT_TRUE(app.shell.activate_menu("zoom-out"));
    EXPECT_TRUE(app.shell.calls().empty());
    EXPECT_DOUBLE_EQ(app.saved()->window.zoom, 1.0);
}

}  // namespace
}  // namespace tavo::test
