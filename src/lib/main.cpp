#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "lib/app.h"
#include "platform/gtk/gtk_app.h"

int main(int argc, char** argv) {
    tavo::App app(tavo::options_from_environment());
    std::optional<std::string> setup_error;
    tavo::GtkAppCallbacks callbacks;
    callbacks.setup = [&](tavo::WindowShell& shell,
                          const std::vector<std::string>& launch_args) -> tavo::Result<void> {
        auto done = app.setup(shell, launch_args);
        if (!done)
            setup_error = done.error();
        return done;
    };
    callbacks.second_instance = [&](const std::vector<std::string>& args) {
        app.second_instance(args);
    };
    int status = tavo::run_gtk_app(argc, argv, std::move(callbacks));
    if (setup_error) {
        std::cerr << "Erreur pendant l’exécution de l’application TAVO dédiée: " << *setup_error
                  << std::endl;
        return EXIT_FAILURE;
    }
    return status;
}
