#include "lib/app.h"

#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "attention/attention.h"
#include "lib/commands.h"
#include "lib/menu.h"
#include "lib/shell_gate.h"
#include "module/identity.h"
#include "platform/http/http.h"
#include "platform/tasks.h"
#include "platform/url/url.h"
#include "settings/settings.h"
#include "shell/app_state.h"
#include "shell/context.h"
#include "shell/platform_window.h"
#include "update/install.h"
#include "update/update.h"

namespace tavo {

namespace {

constexpr std::string_view MSG_NO_CONFIG_DIR = "Répertoire de configuration introuvable.";
constexpr std::string_view MSG_NO_THREAD = "Impossible de démarrer la recherche de mise à jour.";

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    std::filesystem::path path(value);
    // Relative values are invalid for the XDG variables and for HOME alike.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_from_env("HOME"))
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

// The first update check waits on its own thread so that start-up never
// blocks on it; the application can end meanwhile, which cancels it.
struct DelayedCheck {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
};

}  // namespace

std::optional<std::filesystem::path> default_config_dir() {
    std::optional<std::filesystem::path> base = absolute_from_env("XDG_CONFIG_HOME");
    if (!base) {
        auto home = home_dir();
        if (!home)
            return std::nullopt;
        base = *home / ".config";
    }
    return *base / std::string(APP_ID);
}

AppOptions options_from_environment() {
    AppOptions options;
#ifdef TAVO_TEST_SEAMS
    if (const char* ca = std::getenv("TAVO_LORVAK_TEST_CA_FILE"); ca && *ca)
        options.extra_ca_file = ca;
    if (const char* key = std::getenv("TAVO_LORVAK_TEST_UPDATER_PUBKEY"); key && *key)
        options.updater_public_key = key;
    if (const char* elevation = std::getenv("TAVO_LORVAK_TEST_ELEVATION"); elevation && *elevation)
        options.elevation = std::vector<std::string>{elevation};
#endif
    return options;
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args) {
    std::string prefix = std::string(DEEP_LINK_SCHEME) + "://";
    std::vector<std::string> links;
    for (const auto& arg : args) {
        if (arg.starts_with(prefix))
            links.push_back(arg);
    }
    return links;
}

struct App::Impl {
    explicit Impl(AppOptions app_options)
        : options(std::move(app_options)), cancel(std::make_shared<HttpCancel>()) {
        command_options.open_server = options.open_server;
        command_options.probe.extra_ca_file = options.extra_ca_file;
        command_options.probe.cancel = cancel;
        if (options.probe_at_start)
            command_options.startup_probe = std::make_shared<StartupProbe>();
    }

    AppOptions options;
    // Cancelled when the application ends: every request in flight stops at once.
    std::shared_ptr<HttpCancel> cancel;
    CommandOptions command_options;
    std::unique_ptr<ShellGate> gate;
    Attention attention;
    Pending pending;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ShellContext> context;
    std::unique_ptr<UpdateContext> update;
    std::shared_ptr<DelayedCheck> delayed_check = std::make_shared<DelayedCheck>();
    // Last, so that it is destroyed first: no task outlives the states it uses.
    TaskPool pool;

    void check_for_update(CheckMode mode) {
        if (update)
            tavo::check_for_update(*update, mode);
    }
    void install_pending_update() {
        if (update)
            tavo::install_pending_update(*update);
    }
};

App::App(AppOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

App::~App() {
    cancel_delayed_check();
}

void App::cancel_delayed_check() {
    {
        std::lock_guard lock(m_impl->delayed_check->mutex);
        m_impl->delayed_check->cancelled = true;
    }
    m_impl->delayed_check->wake.notify_all();
}

void App::shutdown() {
    Impl& app = *m_impl;
    cancel_delayed_check();
    if (app.gate)
        app.gate->close();
    // The single-instance guard is still held: the network work is cut short,
    // an installation already under way ends (or rolls back) in its task, and
    // only then may the next instance start and read the settings.
    app.cancel->cancel();
    app.pool.wait_idle();
    if (app.state)
        app.state->settings.close();
}

ShellContext* App::context() {
    return m_impl->context.get();
}

TaskPool& App::pool() {
    return m_impl->pool;
}

Pending& App::pending() {
    return m_impl->pending;
}

Result<void> App::setup(WindowShell& real_shell, const std::vector<std::string>& launch_args) {
    Impl& app = *m_impl;
    app.gate = std::make_unique<ShellGate>(real_shell);
    WindowShell& shell = *app.gate;

    // The menu and the command bridge are registered before anything can use them;
    // their handlers reach the application only once its states exist.
    MenuActions actions{[&app] { app.check_for_update(CheckMode::Interactive); }};
    auto menu = shell.set_menu_bar(build_menu(), [&app, actions](const std::string& id) {
        if (app.context)
            handle_menu_event(*app.context, actions, id);
    });
    if (!menu)
        return fail(menu.error());
    shell.set_command_handler([&app](const CommandCall& call, CommandReply reply) {
        if (!app.context) {
            reply(fail(std::string(MSG_LOCAL_WINDOW_UNAVAILABLE)));
            return;
        }
        handle_command(*app.context, app.command_options, call, app.gate->guard(std::move(reply)));
    });

    auto config_dir = app.options.config_dir ? app.options.config_dir : default_config_dir();
    if (!config_dir)
        return fail(std::string(MSG_NO_CONFIG_DIR));
    Settings settings = load_settings(*config_dir);
    app.state = std::make_unique<AppState>(*config_dir, std::move(settings));
    app.context = std::make_unique<ShellContext>(ShellContext{
        shell, *app.state, app.pool, app.attention, [&app] { app.install_pending_update(); }});
    UpdaterConfig updater;
    updater.extra_ca_file = app.options.extra_ca_file;
    updater.cancel = app.cancel;
    updater.server_override = app.options.update_server;
    if (app.options.updater_public_key)
        updater.public_key = *app.options.updater_public_key;
    if (app.options.elevation)
        updater.elevation = *app.options.elevation;
    // Resolved now: once an update has replaced the executable, the link names the new file.
    if (auto executable = running_executable())
        updater.executable = *executable;
    app.update = std::make_unique<UpdateContext>(
        UpdateContext{shell, app.pool, [&app] { return app.state->settings.snapshot(); },
                      app.pending, std::move(updater)});

    // The launcher page will ask about the active server as soon as it has
    // loaded: the answer is sought now, while the windows start.
    start_startup_probe(*app.context, app.command_options);

    WindowBuilder local;
    local.label = std::string(LOCAL_SCREEN_LABEL);
    local.url = std::string(LOCAL_START_URL);
    local.title = std::string(PRODUCT_NAME);
    local.inner_size = {980, 680};
    local.min_inner_size = LogicalSize{420, 560};
    // Hidden behind the platform window, the launcher gives its web process
    // back; the page keeps what it shows and takes it up when shown again.
    local.release_when_hidden = "window.keepLauncherState?window.keepLauncherState():false";
    local.handlers.navigation = [&app](const NavigationRequest& request) {
        if (request.url == "about:blank")
            return NavigationDecision::Allow;
        auto parsed = Url::parse(request.url);
        if (!parsed || !is_local_page(*parsed))
            return NavigationDecision::Cancel;
        // The update banner may be shown in the launcher too; its button leads
        // here, on the local origin, and must install rather than load a page.
        if (parsed->pathname() == UPDATE_INSTALL_ROUTE) {
            if (request.frame != Frame::Sub && !request.redirect && request.user_gesture)
                app.install_pending_update();
            return NavigationDecision::Cancel;
        }
        return NavigationDecision::Allow;
    };
    local.handlers.close_requested = [&shell] {
        // While the platform window is open the launcher only steps aside.
        if (shell.has_window(std::string(PLATFORM_WINDOW_LABEL))) {
            (void)shell.hide(std::string(LOCAL_SCREEN_LABEL));
            return CloseDecision::Cancel;
        }
        return CloseDecision::Proceed;
    };
    auto created = shell.create_window(std::move(local));
    if (!created)
        return fail(created.error());
    // The launcher page opens the platform by itself once its check has
    // answered: that window's web engine starts meanwhile.
    if (Settings now = app.state->settings.snapshot(); now.auto_open && !now.active.empty())
        shell.prepare_window(std::string(PLATFORM_WINDOW_LABEL));

    for (const auto& link : deep_link_arguments(launch_args))
        route_deep_link(link);

    try {
        std::thread([&app, delayed = app.delayed_check, delay = app.options.update_check_delay] {
            std::unique_lock lock(delayed->mutex);
            if (delayed->wake.wait_for(lock, delay, [&] { return delayed->cancelled; }))
                return;
            // Still under the lock: the application cannot end while the check is handed over.
            app.check_for_update(CheckMode::Silent);
        }).detach();
    } catch (const std::system_error&) {
        return fail(std::string(MSG_NO_THREAD));
    }
    return {};
}

void App::route_deep_link(std::string_view link) {
    ShellContext& context = *m_impl->context;
    auto path = parse_deep_link(link);
    if (!path || !open_platform_window(context, *path))
        show_local_screen(context, ServerSettings::Keep);
}

void App::second_instance(const std::vector<std::string>& args) {
    ShellContext* context = m_impl->context.get();
    if (!context)
        return;
    auto links = deep_link_arguments(args);
    if (links.empty()) {
        activate();
        return;
    }
    for (const auto& link : links)
        route_deep_link(link);
}

void App::activate() {
    ShellContext* context = m_impl->context.get();
    if (!context)
        return;
    std::string main_label(PLATFORM_WINDOW_LABEL);
    if (context->shell.has_window(main_label))
        (void)bring_forward(context->shell, main_label);
    else
        show_local_screen(*context, ServerSettings::Keep);
}

}  // namespace tavo
