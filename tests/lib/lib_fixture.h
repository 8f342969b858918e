#pragma once

// The application started on a RecordingShell with a temporary configuration
// directory, plus loopback HTTPS stand-ins for TAVO servers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/app.h"
#include "lib/commands.h"
#include "module/identity.h"
#include "platform/recording_shell.h"
#include "platform/tasks.h"
#include "settings/settings.h"
#include "shell/context.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo::test {

inline constexpr std::string_view GOOD_DISCOVERY =
    R"({"service":"tavo-web","reachable":true,"backend_reachable":true})";
inline constexpr std::string_view BACKEND_DOWN_DISCOVERY =
    R"({"service":"tavo-web","reachable":true,"backend_reachable":false})";

// One CA for the whole test program: making one takes a few openssl runs.
inline const TestCa& shared_ca() {
    static TempDir dir("tavo-lib-ca");
    static TestCa ca = TestCa::create(dir.path());
    return ca;
}

// A TAVO server stand-in answering the discovery request.
class DiscoveryServer {
public:
    explicit DiscoveryServer(std::string body = std::string(GOOD_DISCOVERY), int status = 200)
        : m_https(shared_ca().leaf(), HttpsServerOptions{"127.0.0.1", 4}) {
        m_https.server().Get("/mobile/setup/",
                             [body, status](const httplib::Request&, httplib::Response& res) {
                                 res.status = status;
                                 res.set_content(body, "application/json");
                             });
        m_https.start();
    }
    // The normalised address: "https://127.0.0.1:PORT/".
    std::string address() const { return m_https.base_url(); }
    std::size_t requests() const { return m_https.request_count(); }

private:
    HttpsServer m_https;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline ServerProfile profile(std::string url, std::string label = {}, uint64_t last_ok = 0,
                             uint64_t latency = 0, uint64_t last_opened = 0) {
    return ServerProfile{std::move(url), std::move(label), last_ok, latency, last_opened};
}

struct AppSetup {
    Settings settings;                // written to the file before start
    bool write_settings = true;       // false: no settings file at all
    std::string open_server;          // the built-in public server of this run
    std::vector<std::string> launch;  // launch arguments
    // The update server, its key, and the delay of the start-up check.
    std::optional<std::string> update_server;
    std::optional<std::string> updater_public_key;
    std::chrono::milliseconds update_check_delay = std::chrono::hours(1);
    bool probe_at_start = false;
};

inline AppSetup app_setup(Settings settings, bool write_settings = true,
                          std::string open_server = {}, std::vector<std::string> launch = {}) {
    AppSetup setup;
    setup.settings = std::move(settings);
    setup.write_settings = write_settings;
    setup.open_server = std::move(open_server);
    setup.launch = std::move(launch);
    return setup;
}

// Options of an application whose settings live in `config_dir`.
inline AppOptions test_options(const std::filesystem::path& config_dir) {
    AppOptions options;
    options.config_dir = config_dir;
    options.open_server = "";
    options.extra_ca_file = shared_ca().ca_file().string();
    // The start-up update check is not what most tests look at.
    options.update_check_delay = std::chrono::hours(1);
    // Most settings name servers that do not exist; tests of it turn it on.
    options.probe_at_start = false;
    return options;
}

class AppFixture {
public:
    explicit AppFixture(AppSetup setup = {}) : m_home("tavo-lib") {
        unsetenv("TAVO_APP_URL");
        m_config_dir = m_home.path() / "config" / std::string(APP_ID);
        if (setup.write_settings) {
            auto saved = save_settings(m_config_dir, setup.settings);
            EXPECT_TRUE(saved.ok());
        }
        AppOptions options = test_options(m_config_dir);
        options.open_server = setup.open_server;
        options.update_server = setup.update_server;
        options.updater_public_key = setup.updater_public_key;
        options.update_check_delay = setup.update_check_delay;
        options.probe_at_start = setup.probe_at_start;
        m_app = std::make_unique<App>(std::move(options));
        auto started = m_app->setup(shell, setup.launch);
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    }
    ~AppFixture() {
        // Worker tasks may still queue replies on the shell; let them finish first.
        if (m_app) {
            m_app->pool().wait_idle();
            shell.run_pending();
        }
    }

    App& app() { return *m_app; }
    // Ends the application as the process would.
    void end() {
        m_app->pool().wait_idle();
        shell.run_pending();
        m_app.reset();
    }
    ShellContext& context() { return *m_app->context(); }
    const std::filesystem::path& config_dir() const { return m_config_dir; }
    std::filesystem::path settings_file() const { return m_config_dir / SETTINGS_FILE; }
    Settings settings() { return context().state.settings.snapshot(); }
    // The settings as the file holds them.
    std::optional<Settings> saved() { return parse_settings(read_text(settings_file())); }

    // Sends a command as a page would, and waits for its answer (worker-pool
    // commands answer from another thread, some through the main-thread queue).
    Result<std::string> command(const std::string& name, const std::string& args = "{}",
                                const std::string& label = "settings",
                                const std::string& page_url = std::string(LOCAL_START_URL)) {
        auto state = std::make_shared<ReplyState>();
        bool handled = shell.simulate_command(CommandCall{label, page_url, name, args},
                                              [state](Result<std::string> result) {
                                                  std::lock_guard lock(state->mutex);
                                                  state->result.emplace(std::move(result));
                                                  state->done.notify_all();
                                              });
        EXPECT_TRUE(handled);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock lock(state->mutex);
        while (!state->result) {
            lock.unlock();
            shell.run_pending();
            lock.lock();
            if (state->result)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no answer to " << name;
                return fail(std::string("no answer"));
            }
            state->done.wait_for(lock, std::chrono::milliseconds(5));
        }
        return std::move(*state->result);
    }

    RecordingShell shell;

private:
    struct ReplyState {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::string>> result;
    };

    TempDir m_home;
    std::filesystem::path m_config_dir;
    std::unique_ptr<App> m_app;
};

}  // namespace tavo::test
