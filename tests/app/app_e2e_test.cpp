// The real application under a private X server and D-Bus session, against a
// loopback HTTPS stand-in of a TAVO platform whose throwaway authority is
// trusted only through the test seam.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "gui_session.h"
#include "module/identity.h"
#include "settings/settings.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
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

// A page that reports every key it receives, as "ctrl+shift+z" and the like.
constexpr std::string_view KEYS_PAGE = R"html(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Clavier</title></head>
<body><textarea id="text" autofocus>Texte de la page</textarea>
<script>
document.addEventListener("keydown", function (event) {
  if (event.key === "Control" || event.key === "Shift") return;
  var name = (event.ctrlKey ? "ctrl+" : "") + (event.shiftKey ? "shift+" : "") +
             event.key.toLowerCase();
  fetch("/keys?k=" + encodeURIComponent(name));
}, true);
window.addEventListener("load", function () {
  document.getElementById("text").focus();
  fetch("/keys?k=loaded");
});
</script></body></html>)html";

// A page whose title announces three unread items, then follows the page
// script's link back to the launcher's server settings.
constexpr std::string_view ALERTS_PAGE = R"html(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Alertes</title></head>
<body><h1>Alertes</h1><script>
window.addEventListener("load", function () {
  fetch("/keys?k=alertes");
  setTimeout(function () { document.title = "(3) Alertes"; }, 1000);
  setTimeout(function () { location.href = "/__tavo_desktop_server_settings__"; }, 4000);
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
        // Announces three unread items in its title a moment after it loads.
        server.Get("/lorvak/annonces/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
                "<title>Alertes</title></head><body><script>setTimeout(function () {"
                "document.title = \"(3) Alertes\"; }, 3000);</script></body></html>",
                "text/html; charset=utf-8");
        });
        server.Get("/lorvak/clavier/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(KEYS_PAGE), "text/html; charset=utf-8");
        });
        server.Get("/lorvak/alertes/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(ALERTS_PAGE), "text/html; charset=utf-8");
        });
        server.Get("/keys", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(m_mutex);
                m_keys.push_back(req.get_param_value("k"));
            }
            res.set_content("ok", "text/plain");
        });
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

    // What the keys page reported, in order.
    std::vector<std::string> keys() const {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    size_t count_keys(const std::string& key) const {
        auto all = keys();
        return static_cast<size_t>(std::count(all.begin(), all.end(), key));
    }

private:
    HttpsServer m_https;
    std::atomic<bool> m_answering{true};
    std::atomic<bool> m_follow_settings_link{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_requests;
    std::vector<Json> m_reports;
};

// A TCP server on loopback that takes connections and never says a word: a
// probe to it waits until its own time limit.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_fd, 64) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd waiting{m_fd, POLLIN, 0};
                if (poll(&waiting, 1, 50) != 1)
                    continue;
                int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    m_clients.push_back(client);
                    ++m_accepted;
                }
            }
        });
    }
    ~SilentServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int client : m_clients)
            close(client);
        close(m_fd);
    }
    std::string address() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int accepted() const { return m_accepted; }

private:
    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<int> m_clients;
    std::thread m_thread;
};

// The application's side of the session bus: who holds its name (the
// single-instance guard), and its actions and activation as desktops use them.
class AppBus {
public:
    AppBus() : m_bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~AppBus() { g_clear_object(&m_bus); }
    AppBus(const AppBus&) = delete;
    AppBus& operator=(const AppBus&) = delete;

    // The process that owns the application's name, if any.
    std::optional<pid_t> guard_owner() const {
        GVariant* owner =
            call_bus("GetNameOwner", g_variant_new("(s)", std::string(APP_ID).c_str()), "(s)");
        if (!owner)
            return std::nullopt;
        const char* unique = nullptr;
        g_variant_get(owner, "(&s)", &unique);
        GVariant* pid = call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", unique), "(u)");
        g_variant_unref(owner);
        if (!pid)
            return std::nullopt;
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        g_variant_unref(pid);
        return static_cast<pid_t>(value);
    }
    // org.gtk.Actions.Activate, as a menu or a notification server sends it.
    bool activate_action(const std::string& action) const {
        GVariantBuilder parameter;
        g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
        GVariantBuilder platform;
        g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
        return call_app("org.gtk.Actions", "Activate",
                        g_variant_new("(sava{sv})", action.c_str(), &parameter, &platform));
    }
    // org.freedesktop.Application.Activate, what D-Bus activation sends.
    bool activate_application() const {
        GVariantBuilder platform;
        g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
        return call_app("org.freedesktop.Application", "Activate",
                        g_variant_new("(a{sv})", &platform));
    }

private:
    GVariant* call_bus(const char* method, GVariant* parameters, const char* type) const {
        return g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    bool call_app(const char* interface, const char* method, GVariant* parameters) const {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, std::string(APP_ID).c_str(), "/org/tavo/lorvak/desktop", interface, method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
        if (!reply)
            return false;
        g_variant_unref(reply);
        return true;
    }
    GDBusConnection* m_bus;
};

// A notification server of the kind GLib prefers (org.gtk.Notifications) on
// the private bus: it keeps what it is asked to show, and a click is what such
// a server does — it activates the notification's default action.
class NotificationServer {
public:
    struct Shown {
        std::string title;
        std::string default_action;
    };

    NotificationServer() : m_bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        static constexpr const char* XML =
            "<node><interface name='org.gtk.Notifications'>"
            "<method name='AddNotification'><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
            "<method name='RemoveNotification'><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>";
        m_info = g_dbus_node_info_new_for_xml(XML, nullptr);
        static const GDBusInterfaceVTable vtable{
            &NotificationServer::on_call, nullptr, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_bus, "/org/gtk/Notifications",
                                                           m_info->interfaces[0], &vtable, this,
                                                           nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gtk.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    ~NotificationServer() {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", "org.gtk.Notifications"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        g_dbus_connection_unregister_object(m_bus, m_registration);
        g_dbus_node_info_unref(m_info);
        g_object_unref(m_bus);
    }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    const std::vector<Shown>& shown() const { return m_shown; }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        if (g_strcmp0(method, "AddNotification") == 0) {
            GVariant* notification = g_variant_get_child_value(parameters, 2);
            Shown shown;
            const char* text = nullptr;
            if (g_variant_lookup(notification, "title", "&s", &text))
                shown.title = text;
            if (g_variant_lookup(notification, "default-action", "&s", &text))
                shown.default_action = text;
            g_variant_unref(notification);
            self->m_shown.push_back(shown);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* m_bus;
    GDBusNodeInfo* m_info = nullptr;
    unsigned m_registration = 0;
    std::vector<Shown> m_shown;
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
            TAVO_SKIP_UNLESS_REQUIRED("the application is not built: " << m_binary);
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
    // One saved server, the active one.
    void write_one_server(const std::string& address, bool auto_open, WindowState window = {}) {
        Settings settings;
        settings.active = address;
        settings.servers = {ServerProfile{address, "Stand-in", 0, 0, 0}};
        settings.auto_open = auto_open;
        settings.window = window;
        write_settings(settings);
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
    // Closes the local screen, the last window: the application ends normally.
    void close_last_window(ChildProcess& app) {
        auto local = windows_named("TAVO Lorvak", true);
        ASSERT_EQ(local.size(), 1u);
        ASSERT_TRUE(request_close(m_display, local[0].id));
        EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0)) << log();
    }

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

    // The launcher's check of the first saved server has been recorded.
    bool first_server_checked() const {
        auto now = saved();
        return now && !now->servers.empty() && now->servers.front().last_ok > 0;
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
    write_one_server(platform.address(), true, WindowState{1000, 700, false, 1.0});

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
    close_last_window(*app);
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

    close_last_window(*app);
}

TEST_F(AppEndToEnd, ALaunchDeepLinkOpensItsPage) {
    PlatformStandIn platform(*m_ca);
    write_one_server(platform.address(), false);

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

// Quitting with a probe in flight and launching again at once, twenty times:
// the quitting instance keeps the guard until its work is cut short, ends
// within a second (the median; a loaded machine may add a moment to one quit,
// never the probe's time limit), and the new launch is never lost — it becomes the next
// instance, with its window, only once the old one has gone.
TEST_F(AppEndToEnd, QuitAndRelaunchAtOnceNeverOverlap) {
    SilentServer silent;
    write_one_server(silent.address(), true);
    AppBus bus;

    auto app = launch();
    ASSERT_TRUE(app);
    std::vector<std::chrono::steady_clock::duration> quits;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        pid_t old_pid = app->pid();
        ASSERT_TRUE(wait_for([&] { return bus.guard_owner() == old_pid; }, 60s)) << log();
        // The launcher checks the silent server as soon as its page is up.
        int before = silent.accepted();
        ASSERT_TRUE(wait_for([&] { return silent.accepted() > before || cycle == 0; }, 30s));
        if (cycle == 0) {
            ASSERT_TRUE(wait_for([&] { return silent.accepted() > 0; }, 60s)) << log();
        }

        auto quit_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(bus.activate_action("std-quit"));
        auto next = launch();
        ASSERT_TRUE(next);

        // Until the old process has ended, the new one must not hold the guard
        // for longer than the old one's last instant of exiting.
        std::optional<std::chrono::steady_clock::time_point> taken_over;
        std::optional<std::chrono::steady_clock::time_point> ended;
        auto deadline = quit_at + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!app->running()) {
                ended = std::chrono::steady_clock::now();
                break;
            }
            if (!taken_over && bus.guard_owner() == next->pid())
                taken_over = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(ended) << "the quitting instance did not end\n" << log();
        EXPECT_EQ(app->wait_exit(0ms), std::optional<int>(0));
        quits.push_back(*ended - quit_at);
        EXPECT_LT(*ended - quit_at, 3s) << "the quit waited for the probe";
        if (taken_over) {
            EXPECT_LT(*ended - *taken_over, 250ms) << "two instances overlapped";
        }

        // The launch made meanwhile became the instance, with its window.
        ASSERT_TRUE(wait_for([&] { return bus.guard_owner() == next->pid(); }, 60s)) << log();
        EXPECT_TRUE(wait_for([&] { return local_screen_visible(); }, 60s)) << log();
        EXPECT_TRUE(next->running());
        app.emplace(std::move(*next));
    }
    ASSERT_TRUE(bus.activate_action("std-quit"));
    EXPECT_EQ(app->wait_exit(10s), std::optional<int>(0)) << log();
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    std::sort(quits.begin(), quits.end());
    EXPECT_LT(quits[quits.size() / 2], 1s);
}

// A private runtime folder whose path is too long for a UNIX socket address.
fs::path long_runtime_dir(const fs::path& base) {
    fs::path dir = base / std::string(60, 'r') / std::string(60, 'u');
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
}

// WebKit's sandbox keeps its sockets in the runtime folder; with a long path
// the application still starts, and its launcher page works.
TEST_F(AppEndToEnd, ALongRuntimeFolderPathStillOpensTheLauncher) {
    PlatformStandIn platform(*m_ca);
    write_one_server(platform.address(), false);
    ScopedEnv runtime("XDG_RUNTIME_DIR", long_runtime_dir(m_work->path()).string());

    auto app = launch();
    ASSERT_TRUE(app);
    // The launcher page runs (its check of the active server is recorded) and
    // the process lives.
    ASSERT_TRUE(wait_for([&] { return first_server_checked(); }, 60s)) << log();
    EXPECT_TRUE(wait_for([&] { return local_screen_visible(); }, 10s));
    EXPECT_TRUE(app->running()) << log();
    close_last_window(*app);
}

// Without a session bus and with a runtime folder whose socket cannot be
// used, a lock in the configuration folder still keeps one instance: a second
// launch says in French that the application is already open, and fails.
TEST_F(AppEndToEnd, WithoutBusOrRuntimeSocketALockStillKeepsOneInstance) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    ScopedEnv runtime("XDG_RUNTIME_DIR", long_runtime_dir(m_work->path()).string());

    auto app = launch();
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 60s)) << log();

    fs::path second_log = m_work->path() / "second.log";
    auto second = ChildProcess::spawn({m_binary.string()}, second_log);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(30s), std::optional<int>(1));
    EXPECT_EQ(read_text(second_log),
              "Erreur pendant l’exécution de l’application TAVO dédiée: TAVO Lorvak est déjà "
              "ouvert.\n");
    EXPECT_TRUE(app->running());
    EXPECT_EQ(windows_named("TAVO Lorvak", true).size(), 1u);

    close_last_window(*app);
}

// Without a display the real program says so in French on its error stream
// and fails, with or without a session bus.
TEST_F(AppEndToEnd, WithoutADisplayTheProgramFailsWithTheFrenchMessage) {
    struct Case {
        std::string name;
        std::optional<std::string> bus;
    };
    const Case cases[] = {
        {"session bus", std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))},
        {"no session bus", std::string("unix:path=/nonexistent/bus")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
        ScopedEnv display("DISPLAY", std::nullopt);
        ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        ScopedEnv backend("GDK_BACKEND", std::nullopt);
        fs::path output = m_work->path() / "no-display.log";
        fs::remove(output);
        auto app = ChildProcess::spawn({m_binary.string()}, output);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->wait_exit(30s), std::optional<int>(1));
        EXPECT_EQ(read_text(output),
                  "Erreur pendant l’exécution de l’application TAVO dédiée: Aucun affichage "
                  "graphique disponible (ni X11 ni Wayland).\n");
    }
}

// What desktops send to bring the application forward — D-Bus activation and
// a click on one of its notifications — brings the platform window forward
// when it is open, else the local screen, without a warning.
TEST_F(AppEndToEnd, ActivationAndNotificationClicksBringTheRightWindowForward) {
    NotificationServer notifications;
    PlatformStandIn platform(*m_ca);
    write_one_server(platform.address(), false);
    AppBus bus;
    DecoyWindow decoy(m_display);
    auto focused = [&](const std::vector<X11Window>& windows) {
        auto now = focused_top_level(m_display);
        return windows.size() == 1 && now == windows[0].id;
    };

    auto app = launch({"tavo-lorvak://open?path=%2Florvak%2Fannonces%2F"});
    ASSERT_TRUE(app);
    const std::string alerts_title = "Alertes — TAVO Lorvak";
    ASSERT_TRUE(wait_for([&] { return !windows_named(alerts_title, true).empty(); }, 60s)) << log();
    decoy.take_focus();

    // Three unread items in the background: a notification whose click
    // brings the platform window forward.
    ASSERT_TRUE(wait_until([&] { return !notifications.shown().empty(); }, 60s)) << log();
    EXPECT_EQ(notifications.shown()[0].default_action, "app.bring-forward");
    ASSERT_EQ(focused_top_level(m_display), std::optional<unsigned long>(decoy.id()));
    std::string action = notifications.shown()[0].default_action.substr(4);
    ASSERT_TRUE(bus.activate_action(action));
    auto platform_window = [&] { return windows_named("(3) Alertes — TAVO Lorvak", true); };
    EXPECT_TRUE(wait_for([&] { return focused(platform_window()); }, 20s));

    decoy.take_focus();
    ASSERT_TRUE(bus.activate_application());
    EXPECT_TRUE(wait_for([&] { return focused(platform_window()); }, 20s));

    // Without the platform window, the local screen comes forward instead.
    auto current = platform_window();
    ASSERT_EQ(current.size(), 1u);
    ASSERT_TRUE(request_close(m_display, current[0].id));
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 20s));
    auto local = [&] { return windows_named("TAVO Lorvak", true); };
    for (bool through_notification : {false, true}) {
        decoy.take_focus();
        ASSERT_TRUE(through_notification ? bus.activate_action(action)
                                         : bus.activate_application());
        EXPECT_TRUE(wait_for([&] { return focused(local()); }, 20s));
    }
    EXPECT_TRUE(app->running());
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    EXPECT_EQ(log().find("CRITICAL"), std::string::npos) << log();
}

// "Quitter TAVO Lorvak" (Ctrl+Q) closes the platform window the way the user
// would: its new size is in the settings file once the program has ended.
TEST_F(AppEndToEnd, QuittingWithCtrlQKeepsThePlatformWindowSize) {
    PlatformStandIn platform(*m_ca);
    write_one_server(platform.address(), false, WindowState{1000, 700, false, 1.0});

    auto app = launch({"tavo-lorvak://open?path=%2Florvak%2F"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(
        wait_for([&] { return !windows_named(std::string(PLATFORM_TITLE), true).empty(); }, 60s))
        << log();
    auto windows = windows_named(std::string(PLATFORM_TITLE), true);
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(resize_window(m_display, windows[0].id, 1120, 780));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(press_keys(windows[0].id, {"ctrl+q"}));
    EXPECT_EQ(app->wait_exit(20s), std::optional<int>(0)) << log();
    auto now = saved();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->window.width, 1120);
    EXPECT_EQ(now->window.height, 780);
    EXPECT_FALSE(now->window.maximized);
}

TEST_F(AppEndToEnd, EditingKeysReachThePageAndTheApplicationKeysStillWork) {
    PlatformStandIn platform(*m_ca);
    Settings settings;
    settings.active = platform.address();
    settings.servers = {ServerProfile{platform.address(), "Stand-in", 0, 0, 0}};
    settings.auto_open = false;
    write_settings(settings);

    auto app = launch({"tavo-lorvak://open?path=/lorvak/clavier/"});
    ASSERT_TRUE(app);
    const std::string title = "Clavier — TAVO Lorvak";
    ASSERT_TRUE(wait_for([&] { return platform.count_keys("loaded") == 1; }, 60s)) << log();
    ASSERT_TRUE(wait_for([&] { return !windows_named(title, true).empty(); }));
    unsigned long window = windows_named(title, true)[0].id;

    // The editing shortcuts the menu shows go to the page first.
    const std::vector<std::string> editing{"ctrl+a", "ctrl+c", "ctrl+v",
                                           "ctrl+x", "ctrl+z", "ctrl+shift+z"};
    ASSERT_TRUE(press_keys(window, editing));
    EXPECT_TRUE(wait_for([&] { return platform.keys().size() >= 1 + editing.size(); }, 10s));
    std::vector<std::string> expected{"loaded"};
    expected.insert(expected.end(), editing.begin(), editing.end());
    EXPECT_EQ(platform.keys(), expected);

    // The application's own shortcuts still work: zoom (saved), reload, quit.
    auto zoom_saved = [&](double zoom) {
        return wait_for(
            [&] {
                auto now = saved();
                return now && std::abs(now->window.zoom - zoom) < 1e-9;
            },
            10s);
    };
    ASSERT_TRUE(press_keys(window, {"ctrl+equal"}));
    EXPECT_TRUE(zoom_saved(1.1)) << read_text(m_config_dir / SETTINGS_FILE);
    ASSERT_TRUE(press_keys(window, {"ctrl+minus"}));
    EXPECT_TRUE(zoom_saved(1.0)) << read_text(m_config_dir / SETTINGS_FILE);
    ASSERT_TRUE(press_keys(window, {"ctrl+r"}));
    EXPECT_TRUE(wait_for([&] { return platform.count_keys("loaded") == 2; }, 20s))
        << Json(platform.keys()).dump();
    ASSERT_TRUE(wait_for([&] { return !windows_named(title, true).empty(); }));
    ASSERT_TRUE(press_keys(windows_named(title, true)[0].id, {"ctrl+q"}));
    EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << log();
}

// Opened by hand from the launcher while an automatic opening still waited
// for the server, then the server settings reached from the platform page:
// the launcher knows the platform is open, refuses to switch servers under it,
// and neither re-targets it when the server answers again nor reopens it once
// the user closed it.
TEST_F(AppEndToEnd, TheLauncherKnowsThePlatformItOpenedItself) {
    if (!fs::exists(XDOTOOL))
        TAVO_SKIP_UNLESS_REQUIRED(XDOTOOL << " is not installed");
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

namespace tavo::test {
namespace {

// What reaches the private session bus from the application: notifications
// (a stand-in notification server) and launcher-entry badge signals. It runs
// its own main loop on a thread of its own, as a desktop's services would.
class SessionBusWatcher {
public:
    SessionBusWatcher() {
        m_thread = std::thread([this] { run(); });
        wait_for([this] { return m_ready.load(); }, 10s);
    }
    ~SessionBusWatcher() {
        if (m_loop != nullptr) {
            g_main_context_invoke(
                m_context,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                m_loop);
        }
        m_thread.join();
    }
    SessionBusWatcher(const SessionBusWatcher&) = delete;
    SessionBusWatcher& operator=(const SessionBusWatcher&) = delete;

    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(m_mutex);
        return m_notifications;
    }
    std::vector<std::string> badges() const {
        std::lock_guard lock(m_mutex);
        return m_badges;
    }

private:
    void run() {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            gui_session().bus_address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus == nullptr) {
            m_ready = true;
            return;
        }
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        GDBusInterfaceVTable table{};
        table.method_call = [](GDBusConnection*, const char*, const char*, const char*,
                               const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<SessionBusWatcher*>(data);
            if (g_strcmp0(method, "Notify") == 0) {
                const char* summary = nullptr;
                const char* body = nullptr;
                g_variant_get_child(parameters, 3, "&s", &summary);
                g_variant_get_child(parameters, 4, "&s", &body);
                std::lock_guard lock(self->m_mutex);
                self->m_notifications.emplace_back(summary, body);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            } else {
                const char* caps[] = {"body", nullptr};
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            }
        };
        guint object =
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &table, this, nullptr, nullptr);
        guint name = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                                  G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                  nullptr, nullptr);
        guint signal = g_dbus_connection_signal_subscribe(
            bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* parameters, gpointer data) {
                auto* self = static_cast<SessionBusWatcher*>(data);
                char* text = g_variant_print(parameters, FALSE);
                std::lock_guard lock(self->m_mutex);
                self->m_badges.emplace_back(text);
                g_free(text);
            },
            this, nullptr);
        GSource* ready = g_idle_source_new();
        g_source_set_callback(
            ready,
            [](gpointer data) -> gboolean {
                static_cast<SessionBusWatcher*>(data)->m_ready = true;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(ready, m_context);
        g_source_unref(ready);
        g_main_loop_run(m_loop);
        g_dbus_connection_signal_unsubscribe(bus, signal);
        g_bus_unown_name(name);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(info);
        g_object_unref(bus);
        g_main_context_pop_thread_default(m_context);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_notifications;
    std::vector<std::string> m_badges;
};

// A headless Wayland compositor (weston) for the application; the test
// process itself keeps talking to the private X server.
class WestonSession {
public:
    explicit WestonSession(const fs::path& work) : m_work(work) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || !fs::exists("/usr/bin/weston"))
            return;
        m_socket = "tavo-wayland-" + std::to_string(getpid());
        fs::create_directories(m_work);
        auto weston = ChildProcess::spawn(
            {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + m_socket,
             "--use-pixman", "--width=1280", "--height=800", "--idle-time=0",
             // Lets weston-screenshooter take pictures of the output.
             "--debug"},
            m_work / "weston.log");
        if (weston)
            m_weston = std::make_unique<ChildProcess>(std::move(*weston));
        m_ok = m_weston && wait_for([&] { return fs::exists(fs::path(runtime) / m_socket); }, 20s);
    }
    bool ok() const { return m_ok; }
    const std::string& socket() const { return m_socket; }

    // The whole output as a PNG file.
    bool screenshot(const fs::path& png) {
        fs::path shots = m_work / "shots";
        fs::remove_all(shots);
        fs::create_directories(shots);
        std::string command = "cd '" + shots.string() + "' && WAYLAND_DISPLAY='" + m_socket +
                              "' weston-screenshooter >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return false;
        for (const auto& entry : fs::directory_iterator(shots)) {
            fs::create_directories(png.parent_path());
            fs::copy_file(entry.path(), png, fs::copy_options::overwrite_existing);
            return true;
        }
        return false;
    }

private:
    fs::path m_work;
    std::string m_socket;
    std::unique_ptr<ChildProcess> m_weston;
    bool m_ok = false;
};

// Points the application (started after it) at the compositor, and only
// there: no X display to fall back to.
class WaylandEnvironment {
public:
    explicit WaylandEnvironment(const std::string& socket) {
        if (const char* display = std::getenv("DISPLAY"))
            m_display = display;
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        setenv("GDK_BACKEND", "wayland", 1);
        unsetenv("DISPLAY");
    }
    ~WaylandEnvironment() {
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        if (m_display)
            setenv("DISPLAY", m_display->c_str(), 1);
    }

private:
    std::optional<std::string> m_display;
};

TEST_F(AppEndToEnd, RunsNativelyUnderWayland) {
    WestonSession weston(m_work->path() / "weston");
    if (!weston.ok())
        TAVO_SKIP_UNLESS_REQUIRED("weston's headless backend is not available");
    SessionBusWatcher bus;
    PlatformStandIn platform(*m_ca);
    Settings settings;
    settings.active = platform.address();
    settings.servers = {ServerProfile{platform.address(), "Stand-in", 0, 0, 0}};
    settings.auto_open = true;
    write_settings(settings);
    const char* build_dir = std::getenv("TAVO_BUILD_DIR");
    fs::path shots = fs::path(build_dir ? build_dir : ".") / "wayland-screenshots";

    WaylandEnvironment wayland(weston.socket());
    auto app = launch();
    ASSERT_TRUE(app);

    // The launcher checks the server and opens the platform from there.
    ASSERT_TRUE(
        wait_for([&] { return platform.report("/lorvak/?tavo_app=lorvak").has_value(); }, 60s))
        << Json(platform.requests()).dump() << "\n"
        << log();
    EXPECT_TRUE(platform.requested("/mobile/setup/"));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(weston.screenshot(shots / "platform.png"));

    // A page in the background raises the badge and a notification.
    auto second = launch({"tavo-lorvak://open?path=/lorvak/alertes/"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << log();
    ASSERT_TRUE(wait_for([&] { return platform.count_keys("alertes") == 1; }, 30s)) << log();
    const std::string badge =
        "('application://org.tavo.lorvak.desktop.desktop', {'count': <int64 3>, "
        "'count-visible': <true>})";
    EXPECT_TRUE(wait_for(
        [&] {
            auto all = bus.badges();
            return std::find(all.begin(), all.end(), badge) != all.end();
        },
        20s))
        << Json(bus.badges()).dump();
    const std::pair<std::string, std::string> note{
        "TAVO", "3 nouvel(s) élément(s) : notifications TAVO (3 non lu(s) au total)."};
    EXPECT_TRUE(wait_for(
        [&] {
            auto all = bus.notifications();
            return std::find(all.begin(), all.end(), note) != all.end();
        },
        20s))
        << Json(bus.notifications()).dump();

    // The page then asks for the server settings: the launcher comes forward.
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(weston.screenshot(shots / "launcher.png"));
    EXPECT_GT(fs::file_size(shots / "platform.png"), 10000u);
    EXPECT_NE(read_text(shots / "platform.png"), read_text(shots / "launcher.png"));
    EXPECT_TRUE(app->running()) << log();
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// The WebKit web processes among `root`'s descendants.
std::size_t web_processes_under(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::string stat = read_text(entry.path() / "stat");
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        names[pid] = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(pid);
    }
    std::size_t count = 0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        // The kernel keeps 15 characters of a process name.
        if (names[pid] == "WebKitWebProces")
            ++count;
        for (pid_t child : children[pid])
            todo.push_back(child);
    }
    return count;
}

// Hidden behind the platform window, the launcher gives its web process back;
// brought forward again it shows what it showed: here the server drawer with
// an address typed into it, which Return then submits.
TEST_F(AppEndToEnd, TheHiddenLauncherGivesItsMemoryBackAndComesBackAsItWas) {
    if (!fs::exists(XDOTOOL))
        TAVO_SKIP_UNLESS_REQUIRED(XDOTOOL << " is not installed");
    PlatformStandIn platform(*m_ca);
    PlatformStandIn other(*m_ca);
    write_one_server(platform.address(), false);

    auto app = launch();
    ASSERT_TRUE(app);
    // The launcher has its state once it has checked the server (the probe
    // may come before, at start; the check records its success).
    ASSERT_TRUE(wait_for([&] { return platform.count("/mobile/setup/") == 1; }, 60s)) << log();
    ASSERT_TRUE(wait_for([&] { return first_server_checked(); }, 30s)) << log();
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 30s)) << log();
    auto local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    // "Connexion serveur…" opens the drawer, whose address field takes the focus.
    ASSERT_TRUE(press_keys(local[0].id, {"ctrl+comma"}));
    std::this_thread::sleep_for(1500ms);
    auto typing =
        ChildProcess::spawn({XDOTOOL, "windowfocus", "--sync", std::to_string(local[0].id), "type",
                             "--delay", "40", other.address()},
                            m_work->path() / "xdotool.log");
    ASSERT_TRUE(typing && typing->wait_exit(30s) == std::optional<int>(0));
    EXPECT_EQ(web_processes_under(app->pid()), 1u);

    // The platform opens in front of the launcher, which lets its web process go.
    auto opening = launch({"tavo-lorvak://open?path=/lorvak/"});
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->wait_exit(20s), std::optional<int>(0)) << log();
    ASSERT_TRUE(
        wait_for([&] { return platform.report("/lorvak/?tavo_app=lorvak").has_value(); }, 60s))
        << log();
    ASSERT_TRUE(wait_for([&] { return !local_screen_visible(); }, 10s));
    EXPECT_TRUE(wait_for([&] { return web_processes_under(app->pid()) == 1u; }, 30s))
        << "the hidden launcher kept its web process";

    // A link that opens nothing brings the launcher back.
    auto second = launch({"tavo-lorvak://open?path=//ailleurs"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << log();
    ASSERT_TRUE(wait_for([&] { return local_screen_visible(); }, 10s)) << log();
    EXPECT_TRUE(wait_for([&] { return web_processes_under(app->pid()) == 2u; }, 30s));
    std::this_thread::sleep_for(2s);
    local = windows_named("TAVO Lorvak", true);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(other.count("/mobile/setup/"), 0u);
    ASSERT_TRUE(press_keys(local[0].id, {"Return"}));
    // Saving probes the typed server (and the page then checks it as the active one).
    EXPECT_TRUE(wait_for([&] { return other.count("/mobile/setup/") >= 1; }, 20s))
        << "the typed address did not survive\n"
        << log();
}

}  // namespace
}  // namespace tavo::test
