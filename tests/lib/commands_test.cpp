#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "lib_fixture.h"
#include "probe/probe.h"
#include "settings/address.h"

namespace tavo::test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view MAIN_PAGE = "https://a.example/lorvak/";

Settings two_servers() {
    Settings settings;
    settings.active = "https://a.example/";
    settings.servers = {profile("https://a.example/", "A", 10, 20, 30),
                        profile("https://b.example:8443/", "", 0, 0, 0)};
    return settings;
}

std::string error_of(const Result<std::string>& result) {
    return result.ok() ? "(success: " + result.value() + ")" : result.error();
}

Json json_of(const Result<std::string>& result) {
    EXPECT_TRUE(result.ok()) << error_of(result);
    return result.ok() ? Json::parse(result.value()) : Json();
}

// --- The guard and the bridge -------------------------------------------------

struct Caller {
    const char* name;
    std::string label;
    std::string page_url;
    std::string_view message;
};

TEST(CommandGuard, RefusesEveryCommandOutsideTheLocalScreen) {
    DiscoveryServer server;
    AppFixture app(app_setup(two_servers(), true, "https://comptes.example", {}));
    (void)app.shell.create_window(
        {"main", std::string(MAIN_PAGE), "TAVO Lorvak", {}, {}, false, {}, {}, {}});
    (void)app.shell.create_window(
        {"popup-1", std::string(MAIN_PAGE), "TAVO Lorvak", {}, {}, false, {}, {}, {}});
    std::string address_args = Json({{"address", server.address()}}).dump();
    std::vector<std::pair<std::string, std::string>> commands = {
        {"desktop_state", "{}"},
        {"select_server", R"({"url":"https://b.example:8443/"})"},
        {"remove_server", R"({"url":"https://a.example/"})"},
        {"set_auto_open", R"({"enabled":false})"},
        {"open_platform", R"({"target":"check"})"},
        {"module_info", "{}"},
        {"open_signup", "{}"},
        {"check_active", "{}"},
        {"probe_server", address_args},
        {"save_server", Json({{"address", server.address()}, {"label", "X"}}).dump()},
    };
    const std::vector<Caller> callers = {
        {"platform window", "main", std::string(MAIN_PAGE), MSG_LOCAL_ONLY},
        {"pop-up on a local address", "popup-1", std::string(LOCAL_START_URL), MSG_LOCAL_ONLY},
        {"local screen on a remote page", "settings", std::string(MAIN_PAGE), MSG_LOCAL_ONLY},
        {"local screen, local host under http", "settings", "http://app/index.html",
         MSG_LOCAL_ONLY},
        {"local screen, local scheme, other host", "settings", "lorvak-ui://other/index.html",
         MSG_LOCAL_ONLY},
        {"local screen, unparsable address", "settings", "not a url", MSG_LOCAL_ONLY},
        {"local screen, address unknown", "settings", "", MSG_LOCAL_WINDOW_UNAVAILABLE},
        {"platform window, address unknown", "main", "", MSG_LOCAL_WINDOW_UNAVAILABLE},
    };
    Settings before = app.settings();
    std::string file_before = read_text(app.settings_file());
    auto windows_before = app.shell.window_labels();
    for (const auto& caller : callers) {
        for (const auto& [name, args] : commands) {
            auto result = app.command(name, args, caller.label, caller.page_url);
            EXPECT_EQ(error_of(result), caller.message) << caller.name << ", " << name;
        }
    }
    EXPECT_EQ(app.settings(), before);
    EXPECT_EQ(read_text(app.settings_file()), file_before);
    EXPECT_EQ(app.shell.window_labels(), windows_before);
    EXPECT_EQ(app.shell.window("main")->url, MAIN_PAGE);
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_TRUE(app.shell.launched_uris().empty());
}

TEST(CommandGuard, BridgeErrorsComeBeforeTheGuard) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    struct Case {
        std::string name;
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nope", "{}", "Commande inconnue : nope"},
        {"Desktop_State", "{}", "Commande inconnue : Desktop_State"},
        {"select_server", "{}", "Argument invalide : url"},
        {"select_server", R"({"url":3})", "Argument invalide : url"},
        {"remove_server", R"({"url":null})", "Argument invalide : url"},
        {"set_auto_open", R"({"enabled":"true"})", "Argument invalide : enabled"},
        {"set_auto_open", "{}", "Argument invalide : enabled"},
        {"open_platform", R"({"target":7})", "Argument invalide : target"},
        {"probe_server", R"({"adress":"a.example"})", "Argument invalide : address"},
        {"save_server", R"({"label":"x"})", "Argument invalide : address"},
        {"save_server", R"({"address":"a.example","label":5})", "Argument invalide : label"},
        {"desktop_state", "[]", "Arguments invalides."},
        {"desktop_state", "{", "Arguments invalides."},
    };
    for (const auto& c : cases) {
        // From a platform page, which the guard would refuse.
        EXPECT_EQ(error_of(app.command(c.name, c.args, "main", std::string(MAIN_PAGE))), c.message)
            << c.name << " " << c.args;
        // And from the local screen, where the guard would let it through.
        EXPECT_EQ(error_of(app.command(c.name, c.args)), c.message) << c.name << " " << c.args;
    }
    EXPECT_EQ(app.settings(), two_servers());
}

TEST(CommandGuard, UnlistedArgumentsAreIgnoredAndOptionalOnesMayBeNull) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    EXPECT_TRUE(app.command("desktop_state", R"({"anything":[1,2]})").ok());
    EXPECT_TRUE(app.command("module_info", "").ok());
    auto opened = app.command("open_platform", R"({"target":null,"extra":true})");
    EXPECT_EQ(opened.value_or("(failed)"), "null");
    ASSERT_NE(app.shell.window("main"), nullptr);
    EXPECT_EQ(app.shell.window("main")->url, "https://a.example/lorvak/?tavo_app=lorvak");
}

// --- Settings commands --------------------------------------------------------

TEST(DesktopState, HasTheExactKeysAndOrder) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    auto state = app.command("desktop_state");
    EXPECT_EQ(
        state.value_or(""),
        R"({"active":"https://a.example/","auto_open":true,"servers":[)"
        R"({"url":"https://a.example/","label":"A","last_ok":10,"last_latency_ms":20,"last_opened":30},)"
        R"({"url":"https://b.example:8443/","label":"","last_ok":0,"last_latency_ms":0,"last_opened":0}],)"
        R"("version":"1.0.0","os":"Linux","platform_open":false})");
}

TEST(DesktopState, ReportsThePlatformWindowEvenHidden) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    ASSERT_TRUE(app.command("open_platform").ok());
    ASSERT_TRUE(app.shell.hide("main").ok());
    EXPECT_EQ(json_of(app.command("desktop_state"))["platform_open"], true);
    app.shell.destroy_window("main");
    EXPECT_EQ(json_of(app.command("desktop_state"))["platform_open"], false);
}

TEST(DesktopState, FirstStartHasNoServer) {
    AppFixture app(app_setup({}, false, {}, {}));
    EXPECT_EQ(app.command("desktop_state").value_or(""),
              R"({"active":"","auto_open":true,"servers":[],"version":"1.0.0","os":"Linux",)"
              R"("platform_open":false})");
    EXPECT_FALSE(std::filesystem::exists(app.settings_file()));
}

TEST(SelectServer, MatchesOnTheNormalisedAddress) {
    struct Case {
        std::string url;
        std::string error;   // empty: succeeds
        std::string active;  // afterwards
    };
    const std::vector<Case> cases = {
        {"https://b.example:8443/", "", "https://b.example:8443/"},
        {"  HTTPS://B.Example:8443/lorvak/controle/", "", "https://b.example:8443/"},
        {"b.example:8443", "", "https://b.example:8443/"},
        {"https://c.example/", std::string(MSG_UNKNOWN_SERVER), "https://a.example/"},
        {"b.example", std::string(MSG_UNKNOWN_SERVER), "https://a.example/"},
        {"http://b.example:8443/", std::string(MSG_ADDRESS_NOT_HTTPS), "https://a.example/"},
        {"   ", std::string(MSG_ADDRESS_EMPTY), "https://a.example/"},
        {"https://", std::string(MSG_ADDRESS_INVALID), "https://a.example/"},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(two_servers(), true, {}, {}));
        auto result = app.command("select_server", Json({{"url", c.url}}).dump());
        if (c.error.empty()) {
            EXPECT_EQ(json_of(result)["active"], c.active) << c.url;
        } else {
            EXPECT_EQ(error_of(result), c.error) << c.url;
        }
        EXPECT_EQ(app.settings().active, c.active) << c.url;
        EXPECT_EQ(app.saved()->active, c.active) << c.url;
    }
}

TEST(SelectServer, RefusesWhenTheSettingsLockIsPoisoned) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    app.context().state.settings.poison();
    EXPECT_EQ(error_of(app.command("select_server", R"({"url":"https://b.example:8443/"})")),
              MSG_SETTINGS_UNAVAILABLE);
    EXPECT_EQ(error_of(app.command("set_auto_open", R"({"enabled":false})")),
              MSG_SETTINGS_UNAVAILABLE);
    EXPECT_EQ(error_of(app.command("remove_server", R"({"url":"https://a.example/"})")),
              MSG_SETTINGS_UNAVAILABLE);
    // Readers fall back to the defaults.
    EXPECT_EQ(json_of(app.command("desktop_state"))["servers"], Json::array());
}

TEST(RemoveServer, KeepsAnActiveServerWhileOneRemains) {
    Settings three;
    three.active = "https://b.example/";
    three.servers = {profile("https://a.example/"), profile("https://b.example/"),
                     profile("https://c.example/")};
    struct Case {
        const char* name;
        Settings start;
        std::string url;
        std::string active;
        std::vector<std::string> urls;
    };
    Settings last;
    last.active = "https://a.example/";
    last.servers = {profile("https://a.example/")};
    const std::vector<Case> cases = {
        {"active among three",
         three,
         "https://b.example/",
         "https://a.example/",
         {"https://a.example/", "https://c.example/"}},
        {"another than the active one",
         three,
         "C.EXAMPLE/path",
         "https://b.example/",
         {"https://a.example/", "https://b.example/"}},
        {"not in the list",
         three,
         "https://z.example/",
         "https://b.example/",
         {"https://a.example/", "https://b.example/", "https://c.example/"}},
        {"not validating, no such entry",
         three,
         "http://",
         "https://b.example/",
         {"https://a.example/", "https://b.example/", "https://c.example/"}},
        {"the last one", last, "https://a.example/", "", {}},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(c.start, true, {}, {}));
        Json state = json_of(app.command("remove_server", Json({{"url", c.url}}).dump()));
        std::vector<std::string> urls;
        for (const auto& server : state["servers"])
            urls.push_back(server["url"]);
        EXPECT_EQ(urls, c.urls) << c.name;
        EXPECT_EQ(state["active"], c.active) << c.name;
        EXPECT_EQ(app.saved()->active, c.active) << c.name;
        EXPECT_EQ(app.saved()->servers.size(), c.urls.size()) << c.name;
    }
}

TEST(RemoveServer, RemovesAMalformedEntryByItsExactText) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    // Stored entries are cleaned at load; one can still appear in memory
    // (for instance from another writer) and must be removable.
    ASSERT_TRUE(app.context()
                    .state.settings
                    .modify([](Settings& s) -> Result<void> {
                        s.servers.push_back(profile("https://bad host/"));
                        return {};
                    })
                    .ok());
    Json state = json_of(app.command("remove_server", R"({"url":"https://bad host/"})"));
    EXPECT_EQ(state["servers"].size(), 2u);
    EXPECT_EQ(state["active"], "https://a.example/");
}

TEST(SetAutoOpen, SavesTheChoice) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    EXPECT_EQ(json_of(app.command("set_auto_open", R"({"enabled":false})"))["auto_open"], false);
    EXPECT_FALSE(app.saved()->auto_open);
    EXPECT_EQ(json_of(app.command("set_auto_open", R"({"enabled":true})"))["auto_open"], true);
    EXPECT_TRUE(app.saved()->auto_open);
}

TEST(SettingsCommands, AFailedSaveKeepsTheChangeInMemory) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    std::filesystem::create_directory(app.config_dir() / SETTINGS_TMP_FILE);
    EXPECT_EQ(error_of(app.command("set_auto_open", R"({"enabled":false})")), MSG_NOT_SAVED);
    EXPECT_EQ(error_of(app.command("select_server", R"({"url":"b.example:8443"})")), MSG_NOT_SAVED);
    Json state = json_of(app.command("desktop_state"));
    EXPECT_EQ(state["auto_open"], false);
    EXPECT_EQ(state["active"], "https://b.example:8443/");
    EXPECT_TRUE(app.saved()->auto_open);
    EXPECT_EQ(app.saved()->active, "https://a.example/");
}

// --- Opening pages ------------------------------------------------------------

TEST(OpenPlatform, OpensTheNamedPage) {
    struct Case {
        std::string args;
        std::string error;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"{}", "", "https://a.example/lorvak/?tavo_app=lorvak"},
        {R"({"target":"check"})", "", "https://a.example/lorvak/controle/?tavo_app=lorvak"},
        {R"({"target":"files"})", "", "https://a.example/cloud/?tavo_app=lorvak"},
        {R"({"target":"Home"})", std::string(MSG_UNKNOWN_DESTINATION), ""},
        {R"({"target":""})", std::string(MSG_UNKNOWN_DESTINATION), ""},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(two_servers(), true, {}, {}));
        auto result = app.command("open_platform", c.args);
        if (c.error.empty()) {
            EXPECT_EQ(result.value_or("(failed)"), "null") << c.args;
            ASSERT_NE(app.shell.window("main"), nullptr) << c.args;
            EXPECT_EQ(app.shell.window("main")->url, c.url) << c.args;
            EXPECT_FALSE(app.shell.window("settings")->visible) << c.args;
        } else {
            EXPECT_EQ(error_of(result), c.error) << c.args;
            EXPECT_FALSE(app.shell.has_window("main")) << c.args;
        }
    }
}

TEST(OpenPlatform, ReturnsTheMessageOfOpening) {
    AppFixture app(app_setup({}, false, {}, {}));
    EXPECT_EQ(error_of(app.command("open_platform")), MSG_NO_SERVER);
    EXPECT_FALSE(app.shell.has_window("main"));
}

TEST(ModuleInfo, ListsThePagesAndThePublicServer) {
    const std::string pages = R"("pages":[["home","Lorvak émis"],["check","Contrôler un fichier"],)"
                              R"(["alerts","Alertes d'intégrité"],["office","Outils du bureau"],)"
                              R"x(["files","Mes fichiers (TAVO Cloud)"]])x";
    struct Case {
        std::string open_server;
        std::string json_value;
    };
    const std::vector<Case> cases = {
        {"", "null"},
        {" \t\n", "null"},
        {"https://comptes.example", R"("https://comptes.example")"},
        {" https://comptes.example ", R"(" https://comptes.example ")"},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup(two_servers(), true, c.open_server, {}));
        EXPECT_EQ(app.command("module_info").value_or(""),
                  R"({"name":"TAVO Lorvak","start":"/lorvak/",)" + pages + R"(,"open_server":)" +
                      c.json_value + "}");
    }
}

TEST(OpenSignup, NeedsAPublicServer) {
    {
        AppFixture app(app_setup(two_servers(), true, "  ", {}));
        EXPECT_EQ(error_of(app.command("open_signup")), MSG_NO_SIGNUP);
        EXPECT_FALSE(app.shell.has_window("main"));
    }
    {
        AppFixture app(app_setup(two_servers(), true, "https://comptes.example", {}));
        EXPECT_EQ(app.command("open_signup").value_or("(failed)"), "null");
        ASSERT_TRUE(app.shell.has_window("main"));
        EXPECT_EQ(app.shell.window("main")->url,
                  "https://a.example/inscription/?outil=lorvak&tavo_app=lorvak");
    }
}

// --- Probe commands -----------------------------------------------------------

TEST(CheckActive, WithoutServerRejectsWithoutRequest) {
    AppFixture app(app_setup({}, false, {}, {}));
    EXPECT_EQ(error_of(app.command("check_active")), MSG_NO_SERVER);
}

TEST(CheckActive, RecordsOnlyAFullSuccess) {
    DiscoveryServer good;
    DiscoveryServer backend_down{std::string(BACKEND_DOWN_DISCOVERY)};
    for (bool healthy : {true, false}) {
        const std::string address = healthy ? good.address() : backend_down.address();
        Settings settings;
        settings.active = address;
        settings.servers = {profile(address, "Mine", 7, 8, 9), profile("https://b.example/")};
        AppFixture app(app_setup(settings, true, {}, {}));
        Json diagnostic = json_of(app.command("check_active"));
        EXPECT_EQ(diagnostic["url"], address);
        EXPECT_EQ(diagnostic["address_ok"], true);
        EXPECT_EQ(diagnostic["web_ok"], true);
        EXPECT_EQ(diagnostic["backend_ok"], healthy);
        ServerProfile after = app.settings().servers.front();
        if (healthy) {
            EXPECT_GT(after.last_ok, 1'000'000'000u);
            EXPECT_EQ(after.last_latency_ms, diagnostic["latency_ms"].get<uint64_t>());
            EXPECT_EQ(app.saved()->servers.front(), after);
        } else {
            EXPECT_EQ(after, profile(address, "Mine", 7, 8, 9));
            EXPECT_EQ(app.saved()->servers.front(), after);
        }
        EXPECT_EQ(after.label, "Mine");
        EXPECT_EQ(after.last_opened, 9u);
        EXPECT_EQ(app.settings().servers[1], profile("https://b.example/"));
    }
    EXPECT_EQ(good.requests(), 1u);
    EXPECT_EQ(backend_down.requests(), 1u);
}

TEST(CheckActive, AFailedSaveStillAnswers) {
    DiscoveryServer good;
    Settings settings;
    settings.active = good.address();
    settings.servers = {profile(good.address())};
    AppFixture app(app_setup(settings, true, {}, {}));
    std::filesystem::create_directory(app.config_dir() / SETTINGS_TMP_FILE);
    Json diagnostic = json_of(app.command("check_active"));
    EXPECT_EQ(diagnostic["backend_ok"], true);
    EXPECT_GT(app.settings().servers.front().last_ok, 0u);
    EXPECT_EQ(app.saved()->servers.front().last_ok, 0u);
}

// The probe started with the application answers the run's first check of
// the same server, once; a second check, or one of another server, probes again.
TEST(CheckActive, TheFirstCheckTakesTheProbeMadeAtStartOnlyOnce) {
    DiscoveryServer active;
    DiscoveryServer other;
    Settings settings;
    settings.active = active.address();
    settings.servers = {profile(active.address(), "Actif"), profile(other.address(), "Autre")};
    struct Case {
        const char* name;
        bool switch_first;  // the user picks the other server before the first check
        std::size_t active_after_first, other_after_first;
    };
    const std::vector<Case> cases = {
        {"same server", false, 1, 0},
        {"changed active server", true, 1, 1},
    };
    for (const auto& c : cases) {
        const std::size_t active_before = active.requests();
        const std::size_t other_before = other.requests();
        AppSetup setup = app_setup(settings, true, {}, {});
        setup.probe_at_start = true;
        AppFixture app(std::move(setup));
        // Made at start, before the page asked anything.
        app.app().pool().wait_idle();
        EXPECT_EQ(active.requests() - active_before, 1u) << c.name;
        if (c.switch_first)
            (void)json_of(app.command("select_server", Json({{"url", other.address()}}).dump()));

        Json first = json_of(app.command("check_active"));
        EXPECT_EQ(first["backend_ok"], true) << c.name;
        EXPECT_EQ(first["url"], c.switch_first ? other.address() : active.address()) << c.name;
        EXPECT_EQ(active.requests() - active_before, c.active_after_first) << c.name;
        EXPECT_EQ(other.requests() - other_before, c.other_after_first) << c.name;
        // Recorded as a check of its own would be.
        EXPECT_GT(app.saved()->servers[c.switch_first ? 1 : 0].last_ok, 0u) << c.name;

        if (c.switch_first)
            (void)json_of(app.command("select_server", Json({{"url", active.address()}}).dump()));
        (void)json_of(app.command("check_active"));
        EXPECT_EQ(active.requests() - active_before, c.active_after_first + 1) << c.name;
    }
}

// The first check arrives while the server has not answered the probe made
// at start: it waits for that probe instead of sending another.
TEST(CheckActive, AFirstCheckWaitsForTheProbeMadeAtStart) {
    HttpsServer slow(shared_ca().leaf(), HttpsServerOptions{"127.0.0.1", 4});
    std::atomic<int> requests{0};
    slow.server().Get("/mobile/setup/", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        res.set_content(std::string(GOOD_DISCOVERY), "application/json");
    });
    slow.start();
    Settings settings;
    settings.active = slow.base_url();
    settings.servers = {profile(slow.base_url())};
    AppSetup setup = app_setup(settings, true, {}, {});
    setup.probe_at_start = true;
    AppFixture app(std::move(setup));
    Json first = json_of(app.command("check_active"));
    EXPECT_EQ(first["backend_ok"], true);
    EXPECT_EQ(requests.load(), 1);
}

// Once the probe made at start finds the active server reachable, the page
// the launcher is about to open loads ahead, with the very window the opening
// then asks for; never when the launcher will not open it by itself.
TEST(CheckActive, ThePlatformPageLoadsAheadOnlyWhenTheLauncherWillOpenIt) {
    DiscoveryServer good;
    DiscoveryServer broken("{}", 500);
    struct Case {
        const char* name;
        bool reachable;
        bool auto_open;
        std::vector<std::string> launch;
        bool preloaded;
    };
    const std::vector<Case> cases = {
        {"reachable, automatic opening", true, true, {}, true},
        {"automatic opening off", true, false, {}, false},
        {"server not answering", false, true, {}, false},
        {"a link opened the platform already",
         true,
         true,
         {"tavo-lorvak://open?path=/lorvak/"},
         false},
    };
    for (const auto& c : cases) {
        const std::string address = c.reachable ? good.address() : broken.address();
        Settings settings;
        settings.active = address;
        settings.servers = {profile(address)};
        settings.auto_open = c.auto_open;
        AppSetup setup = app_setup(settings, true, {}, c.launch);
        setup.probe_at_start = true;
        AppFixture app(std::move(setup));
        app.app().pool().wait_idle();
        app.shell.run_pending();
        auto ahead = app.shell.preloaded();
        ASSERT_EQ(ahead.has_value(), c.preloaded) << c.name;
        if (!ahead)
            continue;
        EXPECT_FALSE(app.shell.has_window("main")) << c.name;

        // Out of sight, nothing but allowing or refusing.
        app.shell.clear_calls();
        const auto& navigation = ahead->handlers.navigation;
        ASSERT_TRUE(navigation);
        const NavigationRequest foreign{"https://elsewhere.example/", Frame::Main, false, true};
        const NavigationRequest settings_route{
            address + std::string(SERVER_SETTINGS_ROUTE).substr(1), Frame::Main, false, true};
        const NavigationRequest own{address + "lorvak/autre/", Frame::Main, false, false};
        EXPECT_EQ(navigation(foreign), NavigationDecision::Cancel) << c.name;
        EXPECT_EQ(navigation(settings_route), NavigationDecision::Cancel) << c.name;
        EXPECT_EQ(navigation(own), NavigationDecision::Allow) << c.name;
        EXPECT_FALSE(ahead->handlers.new_window || ahead->handlers.title_changed ||
                     ahead->handlers.download_requested || ahead->handlers.media_requested)
            << c.name;
        app.shell.run_pending();
        EXPECT_TRUE(app.shell.calls().empty()) << c.name;

        // The launcher's opening asks for that very window.
        (void)json_of(app.command("open_platform", Json({{"target", "home"}}).dump()));
        const RecordedWindow* main = app.shell.window("main");
        ASSERT_NE(main, nullptr) << c.name;
        EXPECT_EQ(main->builder.url, ahead->url) << c.name;
        EXPECT_EQ(main->builder.main_frame_script, ahead->main_frame_script) << c.name;
    }
}

TEST(ProbeServer, InvalidAddressesResolveWithAFailureDiagnostic) {
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    struct Case {
        std::string address;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"http://a.example", MSG_ADDRESS_NOT_HTTPS},
        {"", MSG_ADDRESS_EMPTY},
        {"  ", MSG_ADDRESS_EMPTY},
        {"https://a.example/?", MSG_ADDRESS_NOT_HTTPS},
        {"https://", MSG_ADDRESS_INVALID},
    };
    for (const auto& c : cases) {
        auto result = app.command("probe_server", Json({{"address", c.address}}).dump());
        EXPECT_EQ(result.value_or(""),
                  Diagnostic::failure(c.address, std::string(c.message)).to_json())
            << c.address;
        // The same addresses make save_server reject.
        EXPECT_EQ(error_of(app.command("save_server", Json({{"address", c.address}}).dump())),
                  c.message)
            << c.address;
    }
    EXPECT_EQ(app.settings(), two_servers());
}

TEST(ProbeServer, ProbesWithoutTouchingTheSettings) {
    DiscoveryServer good;
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    std::string file_before = read_text(app.settings_file());
    auto write_time = std::filesystem::last_write_time(app.settings_file());
    Json diagnostic = json_of(
        app.command("probe_server", Json({{"address", " " + good.address() + "lorvak/"}}).dump()));
    EXPECT_EQ(diagnostic["url"], good.address());
    EXPECT_EQ(diagnostic["backend_ok"], true);
    EXPECT_EQ(app.settings(), two_servers());
    EXPECT_EQ(read_text(app.settings_file()), file_before);
    EXPECT_EQ(std::filesystem::last_write_time(app.settings_file()), write_time);
}

TEST(SaveServer, SavesATestedServerFirstAndActive) {
    DiscoveryServer good;
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    Json result = json_of(app.command(
        "save_server", Json({{"address", good.address()}, {"label", "  Siège  "}}).dump()));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin().key(), "diagnostic");  // order as sent
    EXPECT_EQ(result["diagnostic"]["backend_ok"], true);
    EXPECT_EQ(result["state"]["active"], good.address());
    EXPECT_EQ(result["state"]["servers"].size(), 3u);
    Settings saved = *app.saved();
    EXPECT_EQ(saved.active, good.address());
    ASSERT_EQ(saved.servers.size(), 3u);
    EXPECT_EQ(saved.servers[0].url, good.address());
    EXPECT_EQ(saved.servers[0].label, "Siège");
    EXPECT_GT(saved.servers[0].last_ok, 0u);
    EXPECT_EQ(saved.servers[0].last_latency_ms, result["diagnostic"]["latency_ms"].get<uint64_t>());
    EXPECT_EQ(saved.servers[1], two_servers().servers[0]);
    EXPECT_EQ(saved.servers[2], two_servers().servers[1]);
    // The raw text keeps the key order of the contract.
    auto raw = app.command("save_server", Json({{"address", good.address()}}).dump());
    EXPECT_TRUE(raw.value_or("").starts_with(R"({"diagnostic":{"url":)"));
    EXPECT_NE(raw.value_or("").find(R"(},"state":{"active":)"), std::string::npos);
}

TEST(SaveServer, LabelRules) {
    DiscoveryServer good;
    std::string host_label = "127.0.0.1:" + good.address().substr(good.address().rfind(':') + 1);
    host_label.pop_back();  // the final "/"
    std::string seventy(70, 'x');
    std::string accents;
    for (int i = 0; i < 70; ++i)
        accents += "é";
    std::string sixty_accents;
    for (int i = 0; i < 60; ++i)
        sixty_accents += "é";
    // Characters outside the Basic Multilingual Plane count one each, as in the page.
    auto emoji = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "\U0001F3DB";
        return text;
    };
    struct Case {
        std::optional<Json> label;  // nullopt: not sent
        std::string stored;
    };
    const std::vector<Case> cases = {
        {std::nullopt, host_label},
        {Json(nullptr), host_label},
        {"", host_label},
        {"   ", host_label},
        {"\u00a0\u2003 \t", host_label},
        {seventy, std::string(60, 'x')},
        {accents, sixty_accents},
        {emoji(45), emoji(45)},
        {emoji(61), emoji(60)},
        {" " + std::string(59, 'y') + "  z", std::string(59, 'y') + " "},
    };
    for (const auto& c : cases) {
        AppFixture app(app_setup({}, false, {}, {}));
        Json args = {{"address", good.address()}};
        if (c.label)
            args["label"] = *c.label;
        json_of(app.command("save_server", args.dump()));
        ASSERT_EQ(app.settings().servers.size(), 1u);
        EXPECT_EQ(app.settings().servers[0].label, c.stored) << args.dump();
    }
}

TEST(SaveServer, SavingAgainMovesToTheTopAndKeepsLastOpened) {
    DiscoveryServer good;
    Settings settings;
    settings.active = "https://a.example/";
    settings.servers = {profile("https://a.example/", "A"),
                        profile(good.address(), "Old", 1, 2, 12345),
                        profile("https://c.example/", "C")};
    AppFixture app(app_setup(settings, true, {}, {}));
    // Typed differently: upper-case host part and a page path.
    std::string typed = good.address() + "lorvak/controle/";
    json_of(app.command("save_server", Json({{"address", typed}, {"label", "New"}}).dump()));
    Settings after = app.settings();
    ASSERT_EQ(after.servers.size(), 3u);
    EXPECT_EQ(after.servers[0].url, good.address());
    EXPECT_EQ(after.servers[0].label, "New");
    EXPECT_EQ(after.servers[0].last_opened, 12345u);
    EXPECT_GT(after.servers[0].last_ok, 1u);
    EXPECT_EQ(after.servers[1].url, "https://a.example/");
    EXPECT_EQ(after.servers[2].url, "https://c.example/");
    EXPECT_EQ(after.active, good.address());
}

TEST(SaveServer, AThirteenthServerDropsTheLast) {
    DiscoveryServer good;
    Settings twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.servers.push_back(profile("https://s" + std::to_string(i) + ".example/"));
    twelve.active = "https://s1.example/";
    AppFixture app(app_setup(twelve, true, {}, {}));
    json_of(app.command("save_server", Json({{"address", good.address()}}).dump()));
    Settings after = *app.saved();
    ASSERT_EQ(after.servers.size(), 12u);
    EXPECT_EQ(after.servers.front().url, good.address());
    EXPECT_EQ(after.servers.back().url, "https://s11.example/");
    EXPECT_EQ(after.active, good.address());
}

TEST(SaveServer, AnIncompleteTestChangesNothing) {
    DiscoveryServer backend_down{std::string(BACKEND_DOWN_DISCOVERY)};
    DiscoveryServer not_tavo{R"({"service":"other"})"};
    for (const DiscoveryServer* server : {&backend_down, &not_tavo}) {
        AppFixture app(app_setup(two_servers(), true, {}, {}));
        std::string file_before = read_text(app.settings_file());
        Json result =
            json_of(app.command("save_server", Json({{"address", server->address()}}).dump()));
        EXPECT_EQ(result["diagnostic"]["backend_ok"], false);
        EXPECT_EQ(result["state"]["active"], "https://a.example/");
        EXPECT_EQ(result["state"]["servers"].size(), 2u);
        EXPECT_EQ(app.settings(), two_servers());
        EXPECT_EQ(read_text(app.settings_file()), file_before);
    }
}

TEST(SaveServer, AFailedSaveRejectsButKeepsTheChange) {
    DiscoveryServer good;
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    std::filesystem::create_directory(app.config_dir() / SETTINGS_TMP_FILE);
    EXPECT_EQ(error_of(app.command("save_server", Json({{"address", good.address()}}).dump())),
              MSG_NOT_SAVED);
    Json state = json_of(app.command("desktop_state"));
    EXPECT_EQ(state["active"], good.address());
    EXPECT_EQ(state["servers"][0]["url"], good.address());
    EXPECT_EQ(app.saved()->active, "https://a.example/");
}

TEST(SaveServer, RefusesWhenTheSettingsLockIsPoisoned) {
    DiscoveryServer good;
    AppFixture app(app_setup(two_servers(), true, {}, {}));
    app.context().state.settings.poison();
    EXPECT_EQ(error_of(app.command("save_server", Json({{"address", good.address()}}).dump())),
              MSG_SETTINGS_UNAVAILABLE);
    // check_active reads the defaults: no server.
    EXPECT_EQ(error_of(app.command("check_active")), MSG_NO_SERVER);
}

// Probe commands change the settings from worker threads while the local
// commands change them on the main thread: every change must survive.
TEST(Concurrency, ProbeAndLocalCommandsLoseNoUpdate) {
    DiscoveryServer good;
    Settings settings;
    settings.active = good.address();
    settings.servers = {profile(good.address(), "Mine")};
    AppFixture app(app_setup(settings, true, {}, {}));

    struct Pending {
        std::mutex mutex;
        int answered = 0;
        int failed = 0;
    };
    auto pending = std::make_shared<Pending>();
    auto collect = [pending](Result<std::string> result) {
        std::lock_guard lock(pending->mutex);
        ++pending->answered;
        if (!result.ok())
            ++pending->failed;
    };
    constexpr int ROUNDS = 40;
    int sent = 0;
    bool auto_open = true;
    for (int i = 0; i < ROUNDS; ++i) {
        app.shell.simulate_command({"settings", std::string(LOCAL_START_URL), "check_active", "{}"},
                                   collect);
        app.shell.simulate_command({"settings", std::string(LOCAL_START_URL), "save_server",
                                    Json({{"address", good.address()}, {"label", "Mine"}}).dump()},
                                   collect);
        sent += 2;
        auto_open = !auto_open;
        auto local = app.command("set_auto_open", Json({{"enabled", auto_open}}).dump());
        EXPECT_TRUE(local.ok());
        app.shell.run_pending();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        app.shell.run_pending();
        {
            std::lock_guard lock(pending->mutex);
            if (pending->answered == sent)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "deadlock or lost reply";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pending->failed, 0);
    app.app().pool().wait_idle();
    Settings after = app.settings();
    EXPECT_EQ(after.auto_open, auto_open);
    ASSERT_EQ(after.servers.size(), 1u);
    EXPECT_GT(after.servers[0].last_ok, 0u);
    EXPECT_EQ(after.active, good.address());
    EXPECT_EQ(*app.saved(), after);
}

}  // namespace
}  // namespace tavo::test
