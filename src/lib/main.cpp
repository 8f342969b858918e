/*
 * Builds the App from the environment's options and connects its setup, second-launch, activation
 * and quitting handlers to the GTK runner. The runner's status becomes the exit code, or
 * EXIT_FAILURE with a message on stderr when it fails. Each callback captures app by reference;
 * app lives until main returns, after the runner.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "lib/app.h"
#include "platform/gtk/gtk_app.h"

int main(int argc, char** argv) {
    tavo::App app(tavo::options_from_environment());
    tavo::GtkAppCallbacks callbacks;
    callbacks.setup = [&app](tavo::WindowShell& shell,
                             const std::vector<std::string>& launch_args) {
        return app.setup(shell, launch_args);
    };
    callbacks.second_instance = [&app](const std::vector<std::string>& args) {
        app.second_instance(args);
    };
    callbacks.activate = [&app] { app.activate(); };
    // The shell goes away with the event loop; the guard only after this.
    callbacks.quitting = [&app] { app.shutdown(); };
    // The last-resort lock directory is set only when a configuration directory can be found;
    // otherwise it is left unset.
    if (auto config_dir = tavo::default_config_dir())
        callbacks.last_resort_lock_dir = *config_dir;
    auto status = tavo::run_gtk_app(argc, argv, std::move(callbacks));
    if (!status) {
        std::cerr << "Erreur pendant l’exécution de l’application TAVO dédiée: " << status.error()
                  << std::endl;
        return EXIT_FAILURE;
    }
    return *status;
}
