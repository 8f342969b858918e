// The application's own requests take the proxy the desktop names, as the
// web views do: GNOME's proxy settings, held here in GIO's memory settings
// backend, reach the probe and the update check through GIO's resolver.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/system_proxy.h"
#include "probe/probe.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "update/update_fixture.h"
#include "update/updater.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

const std::string GOOD = R"({"service":"tavo-web","reachable":true,"backend_reachable":true})";

// Every proxy variable libcurl would read by itself points at a port that
// refuses: a request that still goes through it did not take GIO's answer.
void point_the_environment_at(const std::string& dead_proxy) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, dead_proxy.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"})
        unsetenv(name);
}

// Sets GNOME's proxy settings and lets the resolver hear of the change.
void set_desktop_proxy(const std::string& mode, int https_port = 0,
                       std::vector<std::string> ignore_hosts = {}) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* https = g_settings_get_child(proxy, "https");
    std::vector<const char*> ignored;
    for (const auto& host : ignore_hosts)
        ignored.push_back(host.c_str());
    ignored.push_back(nullptr);
    g_settings_set_strv(proxy, "ignore-hosts", ignored.data());
    g_settings_set_string(https, "host", https_port != 0 ? "127.0.0.1" : "");
    g_settings_set_int(https, "port", https_port);
    g_settings_set_string(proxy, "mode", mode.c_str());
    g_settings_sync();
    // Change notices reach the resolver through the default main context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(https);
    g_object_unref(proxy);
}

class SystemProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before GIO reads them: the desktop is GNOME, its settings live in memory.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
    }

    SystemProxyTest() {
        m_server.server().Get("/mobile/setup/",
                              [](const httplib::Request&, httplib::Response& res) {
                                  res.set_content(GOOD, "application/json");
                              });
        m_server.server().Get(
            R"(/api/v1/apps/updates/.*)",
            [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        m_server.start();
        point_the_environment_at("http://127.0.0.1:" + std::to_string(m_dead.port()));
    }

    Diagnostic probe() const {
        return probe_address(*Url::parse(m_server.base_url()), 5s,
                             ProbeOptions{m_ca.ca_file().string(), std::nullopt});
    }

    Result<std::optional<UpdateOffer>> check_for_update() const {
        UpdaterOptions options;
        options.public_key = m_keys.public_key_base64();
        options.endpoint = m_server.base_url() +
                           "api/v1/apps/updates/lorvak/{{target}}/{{arch}}/{{current_version}}/";
        options.current_version = "1.1.0";
        options.timeout = 5000ms;
        options.extra_ca_file = m_ca.ca_file().string();
        options.download_dir = m_dir.subdir("cache");
        auto updater = Updater::configure(options);
        if (!updater)
            return Failure{updater.error()};
        return updater->check();
    }

    test::TempDir m_dir;
    test::TestCa m_ca = test::TestCa::create(m_dir.path());
    test::MinisignKeys m_keys{m_dir.subdir("keys")};
    test::HttpsServer m_server{m_ca.leaf()};
    test::RefusedPort m_dead;
};

TEST_F(SystemProxyTest, TheProbeAndTheUpdateCheckTakeTheDesktopProxy) {
    test::ConnectProxy proxy;
    set_desktop_proxy("manual", proxy.port());
    const std::string server = "127.0.0.1:" + std::to_string(m_server.port());

    const auto result = probe();
    EXPECT_TRUE(result.backend_ok) << result.message;
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{server});

    const auto checked = check_for_update();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(*checked);
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{server, server}));
}

TEST_F(SystemProxyTest, DirectBypassesEveryProxy) {
    test::ConnectProxy proxy;
    struct Case {
        std::string name;
        std::string mode;
        std::vector<std::string> ignore_hosts;
    };
    const std::vector<Case> cases = {
        {"mode none", "none", {}},
        {"an address the desktop excludes", "manual", {"127.0.0.0/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_desktop_proxy(c.mode, proxy.port(), c.ignore_hosts);
        const auto result = probe();
        EXPECT_TRUE(result.backend_ok) << result.message;
        const auto checked = check_for_update();
        EXPECT_TRUE(checked) << checked.error();
    }
    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_EQ(m_server.request_count(), 4u);
}

TEST_F(SystemProxyTest, ADesktopProxyThatIsDownLeavesTheServerUnreached) {
    set_desktop_proxy("manual", m_dead.port());
    const auto result = probe();
    EXPECT_EQ(result.message,
              "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.");
    EXPECT_EQ(result.latency_ms, 0u);
    EXPECT_FALSE(check_for_update());
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST(CurlProxyFrom, MapsGioProxiesToLibcurl) {
    struct Case {
        std::vector<std::string> gio;
        std::optional<std::string> curl;
    };
    const std::vector<Case> cases = {
        {{"direct://"}, ""},
        {{"http://proxy.example:3128"}, "http://proxy.example:3128"},
        {{"http://agent:s3cret@proxy.example:3128"}, "http://agent:s3cret@proxy.example:3128"},
        {{"https://proxy.example:443"}, "https://proxy.example:443"},
        {{"socks5://proxy.example:1080"}, "socks5h://proxy.example:1080"},
        {{"socks://proxy.example:1080"}, "socks5h://proxy.example:1080"},
        {{"socks4a://proxy.example:1080"}, "socks4a://proxy.example:1080"},
        {{"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
        {{"ftp://proxy.example:21", "http://proxy.example:3128"}, "http://proxy.example:3128"},
        {{"ftp://proxy.example:21"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gio.empty() ? "(none)" : c.gio.front());
        EXPECT_EQ(curl_proxy_from(c.gio), c.curl);
    }
}

}  // namespace
}  // namespace tavo
