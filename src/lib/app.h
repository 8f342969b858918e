#pragma once

// The application: the states every part shares, start-up, deep-link routing
// and the second-launch handler. The window shell calls it on the main thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace tavo {

struct ShellContext;
class TaskPool;
class Pending;

struct AppOptions {
    // Where the settings live; unset means the user's configuration directory.
    std::optional<std::filesystem::path> config_dir;
    std::string open_server{OPEN_SERVER};
    // Test seam: a PEM file of extra trust anchors for the probe and the updater.
    std::string extra_ca_file;
    // Test seams: the update server asked instead of the one the build chooses,
    // and the key that verifies its packages instead of the build's.
    std::optional<std::string> update_server;
    std::optional<std::string> updater_public_key;
    // Test seam: the command run instead of the privilege prompt for the
    // system package tool.
    std::optional<std::vector<std::string>> elevation;
    // Delay of the first, silent update check.
    std::chrono::milliseconds update_check_delay{8000};
    // Probe the active server as soon as the settings are loaded, for the
    // launcher page's first check.
    bool probe_at_start = true;
};

// $XDG_CONFIG_HOME (or ~/.config) followed by the application identifier;
// nullopt when neither can be found.
std::optional<std::filesystem::path> default_config_dir();

// The options of the real application, with the test seams of the environment
// where the build allows them.
AppOptions options_from_environment();

// Arguments of a later launch that are deep links of our scheme (exact prefix).
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args);

class App {
public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs once, on the main thread, before any window is shown.
    Result<void> setup(WindowShell& shell, const std::vector<std::string>& launch_args);
    // A later launch handed its arguments to this instance.
    void second_instance(const std::vector<std::string>& args);
    // The desktop asked to bring the application forward (activation, a
    // notification click): the platform window when it is open, else the local screen.
    void activate();
    // Opens the platform window on the page a deep link names, or shows the local screen.
    void route_deep_link(std::string_view link);
    // The event loop has ended and the shell is about to go; the single-instance
    // guard is still held. Cancels the start-up check and the requests in flight,
    // waits for the worker pool to finish (an installation under way included),
    // then refuses every further settings change. Nothing reaches the shell after.
    void shutdown();

    // The shared parts; the context exists once setup has succeeded.
    ShellContext* context();
    TaskPool& pool();
    Pending& pending();

private:
    void cancel_delayed_check();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavo
