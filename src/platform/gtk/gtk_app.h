#pragma once

// The application runner: one GtkApplication per user session. The first
// launch runs `setup` and the event loop; a later launch hands its arguments
// to the first one and ends. The single-instance guard (the bus name, else a
// lock) is the first thing taken and the last released: `quitting` runs while
// it is still held.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace tavo {

struct GtkAppCallbacks {
    // Runs once, in the first instance, on the main thread, before any window
    // is shown; `launch_args` are the arguments after the program name. A
    // failure ends the application and is returned by run_gtk_app.
    std::function<Result<void>(WindowShell&, const std::vector<std::string>& launch_args)> setup;
    // Runs in the first instance, on the main thread, with the arguments
    // (after the program name) of each later launch.
    std::function<void(const std::vector<std::string>& args)> second_instance;
    // Runs in the first instance, on the main thread, when the desktop asks to
    // bring the application forward (D-Bus activation, a click on a notification).
    std::function<void()> activate;
    // Runs once, on the main thread, when the event loop has ended and the
    // windows are gone, before the guard is given up: whatever may still write
    // must end here. Later launches wait for the guard meanwhile.
    std::function<void()> quitting;
    // Where a last-resort lock file goes when neither the session bus nor the
    // runtime folder's socket can be used (the configuration folder).
    std::filesystem::path last_resort_lock_dir;
};

// Runs the application until its last window closes. Returns the exit status,
// or the French description of a failure that ends start-up (no display, a
// failed set-up, a running instance that cannot be reached, a restart that
// cannot be done) for the caller to report. Restarting replaces the process
// and does not return.
Result<int> run_gtk_app(int argc, char** argv, GtkAppCallbacks callbacks,
                        GtkShellOptions options = {});

}  // namespace tavo
