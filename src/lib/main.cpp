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
        // The shell goes away with the event loop; worker tasks may outlive both.
        if (auto* gtk = dynamic_cast<tavo::GtkShell*>(&shell)) {
            g_signal_connect_swapped(gtk->application(), "shutdown",
                                     G_CALLBACK(+[](tavo::App* ending) { ending->shutdown(); }),
                                     &app);
        }
        return app.setup(shell, launch_args);
    };
    callbacks.second_instance = [&app](const std::vector<std::string>& args) {
        app.second_instance(args);
    };
    auto status = tavo::run_gtk_app(argc, argv, std::move(callbacks));
    if (!status) {
        std::cerr << "Erreur pendant l’exécution de l’application TAVO dédiée: " << status.error()
                  << std::endl;
        return EXIT_FAILURE;
    }
    return *status;
}
