#include "platform/gtk/gtk_app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "module/identity.h"
#include "platform/gtk/instance_lock.h"

namespace tavo {

namespace {

struct AppRun {
    GtkAppCallbacks callbacks;
    GtkShellOptions options;
    std::unique_ptr<GtkShell> shell;
    bool set_up = false;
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
    std::vector<std::string> args = arguments_after_program(command_line);
    if (run->set_up) {
        if (run->callbacks.second_instance) {
            run->callbacks.second_instance(args);
        }
        return 0;
    }
    run->set_up = true;
    GtkShellOptions options = run->options;
    options.restart = [run, app] {
        run->restart = true;
        run->shell->close_all();
        g_application_quit(app);
    };
    run->shell = std::make_unique<GtkShell>(GTK_APPLICATION(app), std::move(options));
    if (run->callbacks.setup) {
        Result<void> result = run->callbacks.setup(*run->shell, args);
        if (!result) {
            run->failure = result.error();
            run->shell->close_all();
            g_application_quit(app);
            return 1;
        }
    }
    return 0;
}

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

    std::string app_id(APP_ID);
    g_set_prgname(app_id.c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    // Without a session bus GApplication quietly runs every launch as a first
    // instance; a lock file and a local socket take over its job then.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::unique_ptr<InstanceLock> lock;
    if (bus == nullptr) {
        // WebKit's sandbox aborts when it cannot proxy a bus that the
        // environment names but that does not answer.
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        lock = std::make_unique<InstanceLock>(default_instance_dir());
        Result<InstanceRole> role = lock->acquire();
        if (role && *role == InstanceRole::Secondary) {
            Result<void> handed = lock->hand_over({argv + std::min(argc, 1), argv + argc});
            if (!handed) {
                return fail(handed.error());
            }
            return 0;
        }
        if (!role) {
            lock.reset();  // no guard at all is better than no application
        }
    }

    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (bus == nullptr ? G_APPLICATION_NON_UNIQUE : 0));
    GtkApplication* app = gtk_application_new(app_id.c_str(), flags);
    AppRun run{std::move(callbacks), std::move(options), nullptr, false, std::nullopt, false};
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &run);
    if (lock) {
        lock->listen([&run](std::vector<std::string> args) {
            if (run.set_up && run.callbacks.second_instance) {
                run.callbacks.second_instance(args);
            }
        });
    }

    int status = g_application_run(G_APPLICATION(app), argc, argv);
    run.shell.reset();
    g_object_unref(app);

    if (run.failure) {
        if (bus != nullptr) {
            g_object_unref(bus);
        }
        return fail(*run.failure);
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
        std::vector<char*> exec_args;
        for (std::string& arg : saved_args) {
            exec_args.push_back(arg.data());
        }
        exec_args.push_back(nullptr);
        if (!executable.empty()) {
            execv(executable.c_str(), exec_args.data());
        }
        return fail("Redémarrage impossible : " + std::string(std::strerror(errno)));
    }
    if (bus != nullptr) {
        g_object_unref(bus);
    }
    return status;
}

}  // namespace tavo
