#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.h"
#include "lib_fixture.h"
#include "support/scoped_env.h"

namespace tavo::test {
namespace {

Settings one_server() {
    Settings settings;
    settings.active = "https://a.example/";
    settings.servers = {profile("https://a.example/", "A")};
    return settings;
}

const std::string REFRESH = "window.refreshDesktopState&&window.refreshDesktopState()";
const std::vector<std::string> BROUGHT_FORWARD = {"unminimize", "show", "focus"};
const std::vector<std::string> SHOWN_AND_REFRESHED = {"unminimize", "show", "focus",
                                                      "evaluate_script"};

std::vector<std::string> op_names(const RecordingShell& shell) {
    std::vector<std::string> ops;
    for (const auto& call : shell.calls())
        ops.push_back(call.op + (call.label.empty() ? "" : " " + call.label));
    return ops;
}

TEST(StartUp, FirstStartShowsTheLocalScreenOnly) {
    AppFixture app(app_setup({}, false, {}, {}));
    EXPECT_EQ(op_names(app.shell), (std::vector<std::string>{"set_menu_bar", "set_command_handler",
                                                             "create_window settings"}));
    EXPECT_EQ(app.shell.window_labels(), std::vector<std::string>{"settings"});
    const WindowBuilder& local = app.shell.window("settings")->builder;
    EXPECT_EQ(local.url, "lorvak-ui://app/index.html");
    EXPECT_EQ(local.title, "TAVO Lorvak");
    EXPECT_EQ(local.inner_size.width, 980);
    EXPECT_EQ(local.inner_size.height, 680);
    ASSERT_TRUE(local.min_inner_size);
    EXPECT_EQ(local.min_inner_size->width, 420);
    EXPECT_EQ(local.min_inner_size->height, 560);
    EXPECT_FALSE(local.maximized);
    EXPECT_FALSE(local.main_frame_script);
    EXPECT_TRUE(app.shell.window("settings")->visible);
    EXPECT_TRUE(app.shell.has_command_handler());
    // Loading never writes the file.
    EXPECT_FALSE(std::filesystem::exists(app.settings_file()));
    EXPECT_EQ(app.settings(), Settings{});
}

TEST(StartUp, ImportsTheLegacyAddressFromTheEnvironment) {
    TempDir home("tavo-lib");
    ScopedEnv env("TAVO_APP_URL", " Legacy.Example/lorvak/ ");
    App app(test_options(home.path() / "cfg"));
    RecordingShell shell;
    ASSERT_TRUE(app.setup(shell, {}).ok());
    Settings loaded = app.context()->state.settings.snapshot();
    EXPECT_EQ(loaded.active, "https://legacy.example/");
    ASSERT_EQ(loaded.servers.size(), 1u);
    EXPECT_EQ(loaded.servers[0].label, "legacy.example");
}

// The platform window's engine is started ahead only when the launcher will
// open that window by itself.
TEST(StartUp, PreparesThePlatformWindowOnlyWhenItWillOpenByItself) {
    struct Case {
        const char* name;
        bool with_server;
        bool auto_open;
        bool prepared;
    };
    const Case cases[] = {
        {"saved server, automatic opening", true, true, true},
        {"saved server, no automatic opening", true, false, false},
        {"first start", false, true, false},
    };
    for (const Case& c : cases) {
        Settings settings = c.with_server ? one_server() : Settings{};
        settings.auto_open = c.auto_open;
        AppFixture app(app_setup(settings, c.with_server));
        auto ops = op_names(app.shell);
        auto prepared = std::find(ops.begin(), ops.end(), "prepare_window main");
        EXPECT_EQ(prepared != ops.end(), c.prepared) << c.name;
        if (prepared != ops.end()) {
            // After the launcher: its own process starts first.
            EXPECT_LT(std::find(ops.begin(), ops.end(), "create_window settings"), prepared);
        }
        EXPECT_FALSE(app.shell.has_window("main")) << c.name;
    }
}

TEST(StartUp, FailsWhenAWindowOrTheMenuCannotBeMade) {
    for (const char* op : {"create_window", "set_menu_bar"}) {
        TempDir home("tavo-lib");
        App app(test_options(home.path() / "cfg"));
        RecordingShell shell;
        shell.fail_on(op, {}, "Pas d’affichage.");
        auto started = app.setup(shell, {});
        ASSERT_FALSE(started.ok()) << op;
        EXPECT_EQ(started.error(), "Pas d’affichage.");
    }
}

TEST(StartUp, RoutesLaunchDeepLinksInOrder) {
    struct Case {
        const char* name;
        bool configured;
        std::vector<std::string> launch;
        std::string main_url;  // "" = no platform window
        bool local_refreshed;
    };
    const std::vector<Case> cases = {
        {"page link",
         true,
         {"tavo-lorvak://open?path=%2Florvak%2Fcontrole%2F"},
         "https://a.example/lorvak/controle/?tavo_app=lorvak",
         false},
        {"page link with its own query",
         true,
         {"tavo-lorvak://open?path=/lorvak/controle/%3Fdoc%3D4%23top"},
         "https://a.example/lorvak/controle/?doc=4&tavo_app=lorvak#top",
         false},
        {"then a second link re-targets",
         true,
         {"tavo-lorvak://open?path=/lorvak/", "tavo-lorvak://open?path=/cloud/"},
         "https://a.example/cloud/",
         false},
        {"path beginning //", true, {"tavo-lorvak://open?path=//evil.example/lorvak/"}, "", true},
        {"backslash", true, {"tavo-lorvak://open?path=/lorvak/%5Cx"}, "", true},
        {"no path", true, {"tavo-lorvak://open?page=/lorvak/"}, "", true},
        {"not a dedicated page", true, {"tavo-lorvak://open?path=/admin/"}, "", true},
        {"no server", false, {"tavo-lorvak://open?path=/lorvak/"}, "", true},
        {"other arguments only", true, {"--verbose", "/tmp/file"}, "", false},
    };
    for (const auto& c : cases) {
        AppFixture app(
            app_setup(c.configured ? one_server() : Settings{}, c.configured, {}, c.launch));
        if (c.main_url.empty()) {
            EXPECT_FALSE(app.shell.has_window("main")) << c.name;
        } else {
            ASSERT_TRUE(app.shell.has_window("main")) << c.name;
            EXPECT_EQ(app.shell.window("main")->url, c.main_url) << c.name;
            EXPECT_FALSE(app.shell.window("settings")->visible) << c.name;
        }
        EXPECT_EQ(app.shell.scripts("settings").size(), c.local_refreshed ? 1u : 0u) << c.name;
    }
}

TEST(SecondInstance, RoutesOnlyExactDeepLinks) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* open_main;  // page of an open platform window, or null
        std::string main_url;   // afterwards, "" = none
        std::vector<std::string> main_ops;
        std::vector<std::string> settings_ops;
    };
    const std::vector<Case> cases = {
        {"no argument, no platform window", {}, nullptr, "", {}, SHOWN_AND_REFRESHED},
        {"no argument, platform window open",
         {"/usr/bin/tavo-lorvak"},
         "https://a.example/lorvak/",
         "https://a.example/lorvak/",
         BROUGHT_FORWARD,
         {}},
        {"capital-letter scheme",
         {"TAVO-LORVAK://open?path=/lorvak/controle/"},
         nullptr,
         "",
         {},
         SHOWN_AND_REFRESHED},
        {"scheme without //",
         {"tavo-lorvak:open?path=/lorvak/controle/"},
         nullptr,
         "",
         {},
         SHOWN_AND_REFRESHED},
        {"deep link re-targets the open window",
         {"--flag", "tavo-lorvak://open?path=/lorvak/controle/"},
         "https://a.example/lorvak/",
         "https://a.example/lorvak/controle/",
         {"navigate", "unminimize", "show", "focus"},
         {}},
        {"deep link without platform window",
         {"tavo-lorvak://open?path=/lorvak/alertes/"},
         nullptr,
         "https://a.example/lorvak/alertes/?tavo_app=lorvak",
         {},
         {"hide"}},
        {"bad deep link", {"tavo-lorvak://open?path=//x"}, nullptr, "", {}, SHOWN_AND_REFRESHED},
        {"deep link to another server's open window",
         {"tavo-lorvak://open?path=/lorvak/"},
         "https://z.example/lorvak/",
         "https://z.example/lorvak/",
         {"current_url"},
         SHOWN_AND_REFRESHED},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(one_server(), true, {}, {}));
        if (c.open_main) {
            WindowBuilder builder;
            builder.label = "main";
            builder.url = c.open_main;
            ASSERT_TRUE(app.shell.create_window(std::move(builder)).ok());
        }
        app.shell.clear_calls();
        app.app().second_instance(c.args);
        if (c.main_url.empty()) {
            EXPECT_FALSE(app.shell.has_window("main")) << c.name;
        } else {
            ASSERT_TRUE(app.shell.has_window("main")) << c.name;
            EXPECT_EQ(app.shell.window("main")->url, c.main_url) << c.name;
        }
        if (c.open_main) {
            std::vector<std::string> main_ops = app.shell.ops("main");
            std::erase(main_ops, "current_url");
            std::vector<std::string> expected = c.main_ops;
            std::erase(expected, "current_url");
            EXPECT_EQ(main_ops, expected) << c.name;
        }
        EXPECT_EQ(app.shell.ops("settings"), c.settings_ops) << c.name;
    }
}

TEST(CloseHandlers, TheLocalScreenStepsAsideWhileThePlatformIsOpen) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    ASSERT_TRUE(app.command("open_platform").ok());
    ASSERT_TRUE(app.shell.show("settings").ok());
    EXPECT_EQ(app.shell.request_close("settings"), CloseDecision::Cancel);
    ASSERT_TRUE(app.shell.has_window("settings"));
    EXPECT_FALSE(app.shell.window("settings")->visible);

    // Closing the platform window brings the local screen back and keeps the geometry.
    app.shell.window("main")->inner_size = {1000, 700};
    EXPECT_EQ(app.shell.request_close("main"), CloseDecision::Proceed);
    EXPECT_FALSE(app.shell.has_window("main"));
    EXPECT_TRUE(app.shell.window("settings")->visible);
    EXPECT_EQ(app.saved()->window.width, 1000);
    EXPECT_EQ(app.saved()->window.height, 700);

    // Now nothing holds the local screen back.
    EXPECT_EQ(app.shell.request_close("settings"), CloseDecision::Proceed);
    EXPECT_TRUE(app.shell.window_labels().empty());
}

TEST(LocalScreen, NavigatesOnlyWithinTheLocalOrigin) {
    AppFixture app(app_setup(one_server(), true, {}, {}));
    struct Case {
        std::string url;
        bool main_frame;
        NavigationDecision decision;
    };
    const std::vector<Case> cases = {
        {"lorvak-ui://app/index.html", true, NavigationDecision::Allow},
        {"lorvak-ui://app/index.html#servers", true, NavigationDecision::Allow},
        {"lorvak-ui://app/assets/app-icon.png", false, NavigationDecision::Allow},
        {"about:blank", false, NavigationDecision::Allow},
        {"about:srcdoc", false, NavigationDecision::Cancel},
        {"https://a.example/lorvak/", true, NavigationDecision::Cancel},
        {"http://app/index.html", true, NavigationDecision::Cancel},
        {"lorvak-ui://other/index.html", true, NavigationDecision::Cancel},
        {"data:text/html,<p>x</p>", true, NavigationDecision::Cancel},
        {"file:///etc/passwd", true, NavigationDecision::Cancel},
        {"lorvak-ui://app/__tavo_update__/install", true, NavigationDecision::Cancel},
        {"lorvak-ui://app/__tavo_update__/install?x#y", true, NavigationDecision::Cancel},
        {"lorvak-ui://app/__tavo_update__/install", false, NavigationDecision::Cancel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.shell.simulate_navigation("settings", c.url, c.main_frame), c.decision)
            << c.url;
    }
    EXPECT_TRUE(app.shell.launched_uris().empty());
}

// Ending cuts the probes in flight short instead of waiting for the server,
// nothing reaches the gone shell, and the settings are never written again.
TEST(ShutDown, CutsTheWorkInFlightShortAndThenWritesNothing) {
    HttpsServer slow(shared_ca().leaf());
    std::atomic<int> waiting{0};
    slow.server().Get("/mobile/setup/",
                      [&slow, &waiting](const httplib::Request&, httplib::Response& res) {
                          ++waiting;
                          slow.hold(std::chrono::seconds(30));
                          res.set_content(std::string(GOOD_DISCOVERY), "application/json");
                      });
    slow.start();
    TempDir home("tavo-lib");
    auto shell = std::make_unique<RecordingShell>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    App app(test_options(home.path() / "cfg"));
    ASSERT_TRUE(app.setup(*shell, {}).ok());
    std::string args = "{\"address\":\"" + slow.base_url() + "\"}";
    for (const char* name : {"save_server", "probe_server"}) {
        shell->simulate_command({"settings", std::string(LOCAL_START_URL), name, args},
                                [answered](Result<std::string>) { ++*answered; });
    }
    for (int i = 0; i < 400 && waiting.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(waiting.load(), 2);

    // The event loop ends and takes the shell with it while both probes wait.
    auto started = std::chrono::steady_clock::now();
    app.shutdown();
    // Far below the server's 30 s and the probe's own 10 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    shell.reset();
    EXPECT_EQ(answered->load(), 0);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cfg" / SETTINGS_FILE));
    auto late = app.context()->state.settings.modify([](Settings&) -> Result<void> { return {}; });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), MSG_SETTINGS_UNAVAILABLE);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cfg" / SETTINGS_FILE));
    slow.stop();
}

TEST(ConfigDir, FollowsXdgThenHome) {
    const std::string id(APP_ID);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(default_config_dir(), std::filesystem::path("/x/cfg/" + id));
    }
    for (std::optional<std::string> xdg_value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/cfg")}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(default_config_dir(), std::filesystem::path("/h/.config/" + id));
    }
}

TEST(DeepLinkArguments, KeepOnlyTheExactSchemePrefix) {
    EXPECT_EQ(
        deep_link_arguments({"tavo-lorvak://open?path=/lorvak/", "Tavo-lorvak://open",
                             "tavo-lorvak:/open", " tavo-lorvak://open", "x", "tavo-lorvak://"}),
        (std::vector<std::string>{"tavo-lorvak://open?path=/lorvak/", "tavo-lorvak://"}));
}

}  // namespace
}  // namespace tavo::test
