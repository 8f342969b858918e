// A tiny application on run_gtk_app for the single-instance tests: it logs
// its set-up and every hand-over to $PROBE_LOG, and obeys "quit" and
// "restart" arguments of later launches.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "module/identity.h"
#include "platform/gtk/gtk_app.h"

namespace {

// Appends one line per event to the file named in PROBE_LOG: the kind, then each argument after a
// '|' separator. For example, kind "second" with arguments {"quit"} writes "second|quit". Without
// PROBE_LOG nothing is written, so the probe also runs outside the tests.
void log_line(const std::string& kind, const std::vector<std::string>& args) {
    const char* path = std::getenv("PROBE_LOG");
    if (path == nullptr) {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << kind;
    for (const std::string& arg : args) {
        out << '|' << arg;
    }
    out << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    tavo::GtkShell* shell = nullptr;
    tavo::GtkAppCallbacks callbacks;
    callbacks.setup = [&](tavo::WindowShell& given,
                          const std::vector<std::string>& args) -> tavo::Result<void> {
        log_line("setup", args);
        // PROBE_FAIL makes set-up return an error before any window exists, which drives the
        // runner's failure path and the message printed at the end of main.
        if (std::getenv("PROBE_FAIL") != nullptr) {
            return tavo::fail("Échec voulu.");
        }
        // Kept for second_instance, which needs the shell to act on "quit" and "restart" from
        // later launches.
        shell = dynamic_cast<tavo::GtkShell*>(&given);
        tavo::WindowBuilder builder;
        builder.label = "settings";
        builder.url = std::string(tavo::LOCAL_START_URL);
        builder.title = "TAVO Lorvak";
        builder.inner_size = {400, 300};
        return given.create_window(builder);
    };
    // Each argument of a later launch is checked in order after the hand-over is logged, so the
    // log line is written even when the argument then ends or restarts this instance.
    callbacks.second_instance = [&](const std::vector<std::string>& args) {
        log_line("second", args);
        for (const std::string& arg : args) {
            if (arg == "quit") {
                shell->close_all();
            } else if (arg == "restart") {
                shell->restart();
            }
        }
    };
    // An error result is printed to stderr and exits with 1; otherwise the runner's own status
    // becomes the exit code.
    tavo::Result<int> status = tavo::run_gtk_app(argc, argv, callbacks);
    if (!status) {
        std::fprintf(stderr, "Erreur pendant l’exécution de l’application TAVO dédiée: %s\n",
                     status.error().c_str());
        return 1;
    }
    return *status;
}
