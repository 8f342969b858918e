// The real application under a private X server and D-Bus session, against a
// loopback HTTPS stand-in of a TAVO platform whose throwaway authority is
// trusted only through the test seam.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "desktop.h"
#include "gui_session.h"
#include "module/identity.h"
#include "settings/settings.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every page reports, once the page script had its chance to add the link,
// what it sees of the desktop shell; the "controle" page then tries to leave
// the dedicated pages, and a page told so follows the "Connexion serveur…" link.
constexpr std::string_view PAGE = R"html(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Page du sceau</title></head>
<body><details open><summary>Compte</summary>
<div class="tavo-app__menu-panel"><a href="/lorvak/">Profil</a><a href="/logout/">Quitter</a></div>
</details><main><h1>Lorvak</h1></main>
<script>
window.addEventListener("load", function () {
  setTimeout(function () {
    var shell = window.TAVODesktopShell || null;
    var link = document.getElementById("tavo-desktop-server");
    var seen = {
      page: location.pathname + location.search,
      shell: shell && { version: shell.version, os: shell.os, settingsRoute: shell.settingsRoute,
                        frozen: Object.isFrozen(shell) },
      link: link && { text: link.textContent, href: link.getAttribute("href"),
                      in_panel: !!link.closest(".tavo-app__menu-panel") }
    };
    fetch("/report?d=" + encodeURIComponent(JSON.stringify(seen))).then(function (response) {
      return response.text();
    }).then(function (answer) {
      if (answer === "follow-settings-link" && link) link.click();
      else if (location.pathname === "/lorvak/controle/") location.href = "/admin/";
    });
  }, 300);
});
</script></body></html>)html";

// Types keys as a user does, through the X server's test extension.
constexpr const char* XDOTOOL = "/usr/bin/xdotool";

class PlatformStandIn {
public:
    explicit PlatformStandIn(const TestCa& ca) : m_https(ca.leaf()) {
        auto& server = m_https.server();
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::string target = req.path;
            char separator = '?';
            for (const auto& [name, value] : req.params) {
                if (req.path == "/report")
                    break;
                target += separator + name + "=" + value;
                separator = '&';
            }
            std::lock_guard lock(m_mutex);
            m_requests.push_back(target);
        });
        server.Get("/mobile/setup/", [this](const httplib::Request&, httplib::Response& res) {
            if (!m_answering) {
                res.status = 503;
                return;
            }
            res.set_content(R"({"service":"tavo-web","reachable":true,"backend_reachable":true})",
                            "application/json");
        });
        for (const char* path : {"/lorvak/", "/lorvak/controle/", "/admin/"}) {
            server.Get(path, [](const httplib::Request&, httplib::Response& res) {
                res.set_content(std::string(PAGE), "text/html; charset=utf-8");
            });
        }
        server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
            Json seen = Json::parse(req.get_param_value("d"), nullptr, false);
            {
                std::lock_guard lock(m_mutex);
                m_reports.push_back(seen);
            }
            res.set_content(m_follow_settings_link.exchange(false) ? "follow-settings-link" : "ok",
                            "text/plain");
        });
        m_https.start();
    }

    std::string address() const { return m_https.base_url(); }
    // While not answering, the discovery request fails with 503.
    void set_answering(bool answering) { m_answering = answering; }
    // The next page to report follows the "Connexion serveur…" link.
    void follow_settings_link_once() { m_follow_settings_link = true; }
    std::size_t count(const std::string& target) const {
        auto all = requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), target));
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    bool requested(const std::string& target) const {
        auto all = requests();
        return std::find(all.begin(), all.end(), target) != all.end();
    }
    // The report of the page `page` (path and query), if it came.
    std::optional<Json> report(const std::string& page) const {
        std::lock_guard lock(m_mutex);
        for (const auto& seen : m_reports) {
            if (seen.is_object() && seen.value("page", "") == page)
                return seen;
        }
        return std::nullopt;
    }

private:
    HttpsServer m_https;
    std::atomic<bool> m_answering{true};
    std::atomic<bool> m_follow_settings_link{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<Json> m_reports;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AppEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TAVO_REQUIRE_GUI();
        m_binary = fs::path(std::getenv("TAVO_BUILD_DIR") ? std::getenv("TAVO_BUILD_DIR") : ".") /
                   "bin" / "tavo-lorvak";
        if (!fs::exists(m_binary))
            GTEST_SKIP() << "the application is not built: " << m_binary;
        m_work = std::make_unique<TempDir>("tavo-e2e");
        m_ca = std::make_unique<TestCa>(TestCa::create(m_work->path()));
        setenv("TAVO_LORVAK_TEST_CA_FILE", m_ca->ca_file().c_str(), 1);
        unsetenv("TAVO_APP_URL");
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        ASSERT_NE(config_home, nullptr);
        m_config_dir = fs::path(config_home) / std::string(APP_ID);
        fs::remove_all(m_config_dir);
        install_fake_browser();
        m_display = gui_session().display();
    }

    // The desktop's default web browser, for this session only: it writes down
    // the addresses it is asked to open.
    void install_fake_browser() {
        m_opened_file = m_work->path() / "opened.txt";
        fs::path script = m_work->path() / "browser.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_opened_file.string()
                              << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(data_home && config_home);
        fs::create_directories(fs::path(data_home) / "applications");
        std::ofstream(fs::path(data_home) / "applications" / "tavo-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Navigateur de test\nExec="
            << script.string() << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        fs::create_directories(config_home);
        std::ofstream(fs::path(config_home) / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=tavo-test-browser.desktop\n"
               "x-scheme-handler/http=tavo-test-browser.desktop\n";
    }

    void write_settings(const Settings& settings) {
        ASSERT_TRUE(save_settings(m_config_dir, settings).ok());
    }

    std::optional<ChildProcess> launch(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{m_binary.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess::spawn(argv, m_work->path() / "app.log");
    }

    std::string log() const { return read_text(m_work->path() / "app.log"); }

    // Windows of the application by title: the local screen is titled with the
    // product name alone, platform pages with "<page title> — TAVO Lorvak".
    // (GTK's hidden client-leader window also carries the product name.)
    std::vector<X11Window> windows_named(const std::string& name, bool viewable_only) const {
        std::vector<X11Window> found;
        for (const auto& window : top_level_windows(m_display)) {
            if (window.name == name && (window.viewable || !viewable_only))
                found.push_back(window);
        }
        return found;
    }
    bool local_screen_visible() const { return !windows_named("TAVO Lorvak", true).empty(); }

    // Types keys into the window as a user would (XTest through xdotool).
    bool press_keys(unsigned long window, const std::vector<std::string>& keys) const {
        std::vector<std::string> argv{XDOTOOL, "windowfocus", "--sync", std::to_string(window)};
        for (const auto& key : keys) {
            argv.insert(argv.end(), {"key", "--delay", "150", key});
        }
        auto tool = ChildProcess::spawn(argv, m_work->path() / "xdotool.log");
        return tool && tool->wait_exit(30s) == std::optional<int>(0);
    }

    std::optional<Settings> saved() const {
        return parse_settings(read_text(m_config_dir / SETTINGS_FILE));
    }

    fs::path m_binary;
    std::unique_ptr<TempDir> m_work;
    std::unique_ptr<TestCa> m_ca;
    fs::path m_config_dir;
    fs::path m_opened_file;
    std::string m_display;
};

constexpr std::string_view PLATFORM_TITLE = "Page du sceau — TAVO Lorvak";

TEST_F(AppEndToEnd, OpensThePlatformAndFollowsDeepLinksUntilTheLastWindowCloses) {
    PlatformStandIn platform(*m_ca);
    Settings settings;
    settings.active = platform.address();
    settings.servers = {ServerProfile{platform.address(), "Stand-in", 0, 0, 0}};
    settings.auto_open = true;
    settings.window.width = 1000;
    settings.window.height = 700;
    write_settings(settings);

    auto app = launch();
    ASSERT_TRUE(app);

    // The launcher checks the server, then opens the platform on the start page.
    const std::string first_page = "/lorvak/?tavo_app=lorvak";
    ASSERT_TRUE(wait_for([&] { return platform.report(first_page).has_value(); }, 60s))
        << "requests: " << Json(platform.requests()).dump() << "\n"
        << log();
    auto requests = platform.requests();
    auto probe = std::find(requests.begin(), requests.end(), "/mobile/setup/");
    auto page = std::find(requests.begin(), requests.end(), first_page);
    EXPECT_LT(probe, page) << Json(requests).dump();

    Json seen = *platform.report(first_page);
    EXPECT_EQ(seen["shell"], Json({{"version", "1.0.0"},
                                   {"os", "linux"},
                                   {"settingsRoute", "/__tavo_desktop_server_settings__"},
                                   {"frozen", true}}));
    EXPECT_EQ(seen["link"], Json({{"text", "Connexion serveur…"},
                                  {"href", "/__tavo_desktop_server_settings__"},
                                  {"in_panel", true}}));

    // The platform window replaced the local screen.
    ASSERT_TRUE(
        wait_for([&] { return !windows_named(std::string(PLATFORM_TITLE), true).empty(); }));
    EXPECT_TRUE(wait_for([&] { return !local_screen_visible(); }, 10s));
    EXPECT_GT(saved()->servers.at(0).last_opened, 0u);
    EXPECT_GT(saved()->servers.at(0).last_ok, 0u);

    // A second launch hands its deep link over and ends; the same window moves on.
    auto second = launch({"tavo-lorvak://open?path=/lorvak/controle/"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << log();
    ASSERT_TRUE(wait_for([&] { return platform.report("/lorvak/controle/").has_value(); }))
        << Json(platform.requests()).dump() << "\n"
        << log();
    EXPECT_EQ(windows_named(std::string(PLATFORM_TITLE), false).size(), 1u);
    EXPECT_TRUE(app->running());

    // That page then tries to leave the dedicated pages: the address goes to
    // the default browser and never loads in the window.
    const std::string outside = platform.address() + "admin/";
    EXPECT_TRUE(
        wait_for([&] { return read_text(m_opened_file).find(outside) != std::string::npos; }, 20s))
        << read_text(m_opened_file) << "\n"
        << log();
    EXPECT_FALSE(platform.requested("/admin/"));

    // Closing the platform window keeps its size and brings the local screen back.
    auto platform_windows = windows_named(std::string(PLATFORM_TITLE), true);
    ASSERT_EQ(platform_windows.size(), 1u);
    ASSERT_TRUE(resize_window(m_display, platform_windows[0].id, 1100, 760));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(request_close(m_display, platform_windows[0].id));
    ASSERT_TRUE(wait_for([&] {
        auto now = saved();
        return now && now->window.width == 1100 && now->window.height == 760;
    })) << read_text(m_config_dir / SETTINGS_FILE);
    EXPECT_FALSE(saved()->window.maximized);
    EXPECT_TRUE(wait_for([&] { return local_screen_visible(); }, 10s));
    EXPECT_TRUE(
        wait_for([&] { return windows_named(std::string(PLATFORM_TITLE), false).empty(); }));
    EXPECT_TRUE(app->running());

    // Closing the local screen, the last window, ends the application.
    auto local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_TRUE(request_close(m_display, local[0].id));
    EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << log();
}

TEST_F(AppEndToEnd, AFirstStartShowsOnlyTheLocalScreen) {
    auto app = launch();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 30s)) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(windows_named(std::string(PLATFORM_TITLE), false).empty());
    EXPECT_TRUE(app->running());
    // Nothing is written until the user changes something.
    EXPECT_FALSE(fs::exists(m_config_dir / SETTINGS_FILE));

    // A second launch without arguments only brings the local screen forward.
    auto second = launch();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << log();
    EXPECT_EQ(windows_named("TAVO Lorvak", true).size(), 1u);

    auto local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_TRUE(request_close(m_display, local[0].id));
    EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << log();
}

TEST_F(AppEndToEnd, ALaunchDeepLinkOpensItsPage) {
    PlatformStandIn platform(*m_ca);
    Settings settings;
    settings.active = platform.address();
    settings.servers = {ServerProfile{platform.address(), "Stand-in", 0, 0, 0}};
    settings.auto_open = false;
    write_settings(settings);

    auto app = launch({"tavo-lorvak://open?path=%2Florvak%2Fcontrole%2F"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_for(
        [&] { return platform.report("/lorvak/controle/?tavo_app=lorvak").has_value(); }, 60s))
        << Json(platform.requests()).dump() << "\n"
        << log();
    EXPECT_FALSE(platform.requested("/lorvak/?tavo_app=lorvak"));
    EXPECT_TRUE(wait_for([&] { return !local_screen_visible(); }, 10s));
    EXPECT_EQ(windows_named(std::string(PLATFORM_TITLE), false).size(), 1u);
}

// Opened by hand from the launcher while an automatic opening still waited
// for the server, then the server settings reached from the platform page:
// the launcher knows the platform is open, refuses to switch servers under it,
// and neither re-targets it when the server answers again nor reopens it once
// the user closed it.
TEST_F(AppEndToEnd, TheLauncherKnowsThePlatformItOpenedItself) {
    if (!fs::exists(XDOTOOL))
        GTEST_SKIP() << XDOTOOL << " is not installed";
    PlatformStandIn platform(*m_ca);
    PlatformStandIn other(*m_ca);
    platform.set_answering(false);
    Settings settings;
    settings.active = platform.address();
    settings.servers = {ServerProfile{platform.address(), "Stand-in", 0, 0, 0},
                        ServerProfile{other.address(), "Autre", 0, 0, 0}};
    settings.auto_open = true;
    write_settings(settings);

    auto app = launch();
    ASSERT_TRUE(app);
    // The automatic check fails: the launcher waits for the server, on its home view.
    ASSERT_TRUE(wait_for([&] { return platform.count("/mobile/setup/") == 1; }, 60s)) << log();
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 30s)) << log();
    std::this_thread::sleep_for(1s);
    auto local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);

    // Opened by hand; the page then follows "Connexion serveur…".
    platform.follow_settings_link_once();
    ASSERT_TRUE(press_keys(local[0].id, {"ctrl+o"}));
    const std::string first_page = "/lorvak/?tavo_app=lorvak";
    ASSERT_TRUE(wait_for([&] { return platform.report(first_page).has_value(); }, 60s))
        << Json(platform.requests()).dump() << "\n"
        << log();
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 30s))
        << "the server settings did not bring the launcher forward\n"
        << log();
    platform.set_answering(true);
    std::this_thread::sleep_for(1500ms);  // the drawer slides in and takes the focus

    // From the address field, three steps back reach "Utiliser" on the other
    // server (its remove and edit buttons come first).
    local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_TRUE(press_keys(local[0].id, {"shift+Tab", "shift+Tab", "shift+Tab", "Return"}));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(other.count("/mobile/setup/"), 0u) << "the other server was made active";
    if (auto now = saved()) {
        EXPECT_EQ(now->active, platform.address());
    }

    // The retry after 15 s succeeds: the platform window stays where it is.
    const std::size_t pages = platform.count(first_page);
    ASSERT_TRUE(wait_for([&] { return platform.count("/mobile/setup/") >= 2; }, 40s)) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(platform.count(first_page), pages) << Json(platform.requests()).dump();

    // Closing the platform brings the launcher back, and nothing reopens it.
    auto platform_windows = windows_named(std::string(PLATFORM_TITLE), true);
    ASSERT_EQ(platform_windows.size(), 1u);
    ASSERT_TRUE(request_close(m_display, platform_windows[0].id));
    ASSERT_TRUE(
        wait_for([&] { return windows_named(std::string(PLATFORM_TITLE), false).empty(); }));
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 10s));
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(windows_named(std::string(PLATFORM_TITLE), false).empty());
    EXPECT_EQ(platform.count(first_page), pages);

    // The same keys now switch servers: they did reach "Utiliser" before.
    local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_TRUE(press_keys(local[0].id, {"Escape", "Return"}));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(press_keys(local[0].id, {"shift+Tab", "shift+Tab", "shift+Tab", "Return"}));
    EXPECT_TRUE(wait_for([&] { return other.count("/mobile/setup/") >= 1; }, 20s)) << log();
    EXPECT_TRUE(wait_for([&] {
        auto now = saved();
        return now && now->active == other.address();
    }));
}

}  // namespace
}  // namespace tavo::test
