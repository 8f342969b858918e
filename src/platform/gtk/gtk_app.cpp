#include "platform/gtk/gtk_app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "module/identity.h"
#include "platform/boundary.h"
#include "platform/gtk/instance_lock.h"

namespace tavo {

namespace {

using Clock = std::chrono::steady_clock;

// How long a later launch keeps trying while the running instance ends, and
// how often it asks again.
constexpr auto HAND_OVER_PATIENCE = std::chrono::seconds(60);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
// The answer of an instance that is ending to a later launch: try again.
constexpr int EXIT_ENDING = 75;
constexpr int HAND_OVER_TIMEOUT_MS = 30000;

constexpr const char* MSG_NO_DISPLAY = "Aucun affichage graphique disponible (ni X11 ni Wayland).";
constexpr const char* MSG_NOT_RESPONDING = "L’instance déjà ouverte de TAVO Lorvak ne répond pas.";
constexpr const char* MSG_UNEXPECTED = "Erreur inattendue au démarrage.";

struct AppRun {
    GtkAppCallbacks callbacks;
    GtkShellOptions options;
    std::unique_ptr<GtkShell> shell;
    InstanceLock* lock = nullptr;
    bool set_up = false;
    bool quitting = false;
    std::optional<std::string> failure;
    bool restart = false;
};

std::vector<std::string> arguments_after_program(GApplicationCommandLine* command_line) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    return args;
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
    auto* run = static_cast<AppRun*>(data);
    if (run->quitting) {
        return EXIT_ENDING;
    }
    std::vector<std::string> args = arguments_after_program(command_line);
    if (run->set_up) {
        if (run->callbacks.second_instance) {
            call_guarded([&] { run->callbacks.second_instance(args); });
        }
        return 0;
    }
    run->set_up = true;
    GtkShellOptions options = run->options;
    options.restart = [run, app] {
        run->restart = true;
        run->shell->quit();
        g_application_quit(app);
    };
    run->shell = std::make_unique<GtkShell>(GTK_APPLICATION(app), std::move(options));
    if (run->callbacks.setup) {
        Result<void> result = fail(std::string(MSG_UNEXPECTED));
        call_guarded([&] { result = run->callbacks.setup(*run->shell, args); });
        if (!result) {
            run->failure = result.error();
            run->shell->close_all();
            g_application_quit(app);
            return 1;
        }
    }
    return 0;
}

void on_activate(GApplication*, gpointer data) {
    auto* run = static_cast<AppRun*>(data);
    if (run->set_up && !run->quitting && run->callbacks.activate) {
        call_guarded(run->callbacks.activate);
    }
}

void on_shutdown(GApplication*, gpointer data) {
    auto* run = static_cast<AppRun*>(data);
    run->quitting = true;
    if (run->lock != nullptr) {
        run->lock->stop_listening();
    }
    if (run->set_up && run->callbacks.quitting) {
        call_guarded(run->callbacks.quitting);
    }
    // The windows' web engine goes too while the guard is held: once the guard
    // is free, this process has nothing left to do but exit.
    run->shell.reset();
}

GtkApplication* new_application(GApplicationFlags flags, AppRun* run) {
    GtkApplication* app = gtk_application_new(std::string(APP_ID).c_str(), flags);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), run);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), run);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), run);
    return app;
}

// The object path GApplication exports for an application identifier.
std::string object_path() {
    std::string path = "/" + std::string(APP_ID);
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        } else if (c == '-') {
            c = '_';
        }
    }
    return path;
}

bool name_has_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", std::string(APP_ID).c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Hands a launch's whole command line to the instance that owns the bus name,
// as GApplication's own remote launches do, but tells a refusal (the instance
// is ending or has just gone) from a delivery so that the launch can take over.
Result<HandOver> bus_hand_over(GDBusConnection* bus, const std::vector<std::string>& argv) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    for (const std::string& arg : argv) {
        g_variant_builder_add_value(&args, g_variant_new_bytestring(arg.c_str()));
    }
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    std::string path = object_path();
    std::string reply_path = path + "/HandOver";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, std::string(APP_ID).c_str(), path.c_str(), "org.gtk.Application", "CommandLine",
        g_variant_new("(oaaya{sv})", reply_path.c_str(), &args, &platform), G_VARIANT_TYPE("(i)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, HAND_OVER_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) {
        bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_error_free(error);
        if (timed_out) {
            return fail(std::string(MSG_NOT_RESPONDING));
        }
        return HandOver::Refused;
    }
    int status = 0;
    g_variant_get(reply, "(i)", &status);
    g_variant_unref(reply);
    return status == EXIT_ENDING ? HandOver::Refused : HandOver::Delivered;
}

// WebKit's sandbox binds UNIX sockets below the runtime folder, and a socket
// address holds about a hundred bytes: with a longer folder it cannot start
// its helpers and ends the process. Such a folder is replaced, for this
// process and its children, by a short private one made for the run and
// removed at its end.
constexpr std::size_t LONGEST_RUNTIME_DIR = 64;

class ShortRuntimeDir {
public:
    ShortRuntimeDir() {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        std::string current = runtime != nullptr && runtime[0] == '/'
                                  ? std::string(runtime)
                                  : std::string(g_get_user_cache_dir());
        if (current.size() <= LONGEST_RUNTIME_DIR) {
            return;
        }
        if (runtime != nullptr) {
            m_original = runtime;
        }
        std::string base = g_get_tmp_dir();
        if (base.size() > LONGEST_RUNTIME_DIR / 2) {
            base = "/tmp";
        }
        std::string pattern = base + "/tavo-lorvak-XXXXXX";
        if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
            return;
        }
        m_dir = pattern;
        g_setenv("XDG_RUNTIME_DIR", m_dir.c_str(), TRUE);
    }
    ~ShortRuntimeDir() { restore(); }
    ShortRuntimeDir(const ShortRuntimeDir&) = delete;
    ShortRuntimeDir& operator=(const ShortRuntimeDir&) = delete;

    // Puts the environment back (before the program replaces itself) and
    // removes the folder, which holds only what the run left in it.
    void restore() {
        if (m_dir.empty()) {
            return;
        }
        if (m_original) {
            g_setenv("XDG_RUNTIME_DIR", m_original->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        m_dir.clear();
    }

private:
    std::string m_dir;
    std::optional<std::string> m_original;
};

std::string resolve_executable() {
    char* path = realpath("/proc/self/exe", nullptr);
    if (path == nullptr) {
        return {};
    }
    std::string result(path);
    free(path);
    return result;
}

}  // namespace

Result<int> run_gtk_app(int argc, char** argv, GtkAppCallbacks callbacks, GtkShellOptions options) {
    // Taken now: an update may replace the application directory before a restart.
    const std::string executable = resolve_executable();
    std::vector<std::string> saved_args(argv, argv + argc);
    const std::vector<std::string> later_args(argv + std::min(argc, 1), argv + argc);

    g_set_prgname(std::string(APP_ID).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());
    // The instances of a user agree on where the fallback lock lies: the
    // folder is chosen from the environment they were given.
    const std::filesystem::path instance_dir = default_instance_dir();
    ShortRuntimeDir runtime_dir;

    // Checked quietly: GTK would print its own message and end the process.
    // A launch without a display may still hand its arguments over.
    const bool display = gtk_init_check(nullptr, nullptr) != FALSE;

    AppRun run;
    run.callbacks = std::move(callbacks);
    run.options = std::move(options);
    const auto deadline = Clock::now() + HAND_OVER_PATIENCE;
    GtkApplication* app = nullptr;
    std::unique_ptr<InstanceLock> lock;
    // Without a session bus GApplication quietly runs every launch as a first
    // instance; a lock file and a local socket take over its job then.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto finish = [&bus](auto result) {
        g_clear_object(&bus);
        return result;
    };

    if (bus != nullptr) {
        // The bus name is the guard; an instance that is ending keeps it until
        // its work is done, and this launch takes over once it is free.
        for (;;) {
            if (display) {
                app = new_application(G_APPLICATION_HANDLES_COMMAND_LINE, &run);
                GError* error = nullptr;
                if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
                    std::string reason = error != nullptr ? error->message : "";
                    g_clear_error(&error);
                    g_clear_object(&app);
                    return finish(Result<int>(
                        fail("Enregistrement de l’application impossible : " + reason)));
                }
                if (!g_application_get_is_remote(G_APPLICATION(app))) {
                    break;
                }
                g_clear_object(&app);
            } else if (!name_has_owner(bus)) {
                return finish(Result<int>(fail(std::string(MSG_NO_DISPLAY))));
            }
            Result<HandOver> handed = bus_hand_over(bus, saved_args);
            if (!handed) {
                return finish(Result<int>(fail(handed.error())));
            }
            if (*handed == HandOver::Delivered) {
                return finish(Result<int>(0));
            }
            if (Clock::now() >= deadline) {
                return finish(Result<int>(fail(std::string(MSG_NOT_RESPONDING))));
            }
            std::this_thread::sleep_for(RETRY_PAUSE);
        }
    } else {
        // WebKit's sandbox aborts when it cannot proxy a bus that the
        // environment names but that does not answer.
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        lock = std::make_unique<InstanceLock>(instance_dir);
        Result<InstanceRole> role = lock->acquire();
        if (!role && !run.callbacks.last_resort_lock_dir.empty()) {
            // No usable runtime folder: a lock alone still keeps one instance.
            lock = std::make_unique<InstanceLock>(run.callbacks.last_resort_lock_dir,
                                                  InstanceChannel::None);
            role = lock->acquire();
        }
        while (role && *role == InstanceRole::Secondary) {
            Result<HandOver> handed = lock->hand_over(later_args);
            if (!handed) {
                return fail(handed.error());
            }
            if (*handed == HandOver::Delivered) {
                return 0;
            }
            if (Clock::now() >= deadline) {
                return fail(std::string(MSG_NOT_RESPONDING));
            }
            std::this_thread::sleep_for(RETRY_PAUSE);
            role = lock->acquire();
        }
        if (!role) {
            return fail(role.error());
        }
        if (!display) {
            return fail(std::string(MSG_NO_DISPLAY));
        }
        app = new_application(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                             G_APPLICATION_NON_UNIQUE),
                              &run);
        run.lock = lock.get();
        lock->listen([&run](std::vector<std::string> args) {
            if (!run.set_up || run.quitting) {
                return false;
            }
            if (run.callbacks.second_instance) {
                call_guarded([&] { run.callbacks.second_instance(args); });
            }
            return true;
        });
    }

    int status = g_application_run(G_APPLICATION(app), argc, argv);
    run.shell.reset();
    g_object_unref(app);

    if (run.failure) {
        return finish(Result<int>(fail(*run.failure)));
    }
    if (run.restart) {
        if (lock) {
            lock->release();
        }
        if (bus != nullptr) {
            // Give up the application's bus name before the new process asks for it.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
        }
        runtime_dir.restore();
        std::vector<char*> exec_args;
        for (std::string& arg : saved_args) {
            exec_args.push_back(arg.data());
        }
        exec_args.push_back(nullptr);
        if (!executable.empty()) {
            execv(executable.c_str(), exec_args.data());
        }
        return finish(
            Result<int>(fail("Redémarrage impossible : " + std::string(std::strerror(errno)))));
    }
    return finish(Result<int>(status));
}

}  // namespace tavo
