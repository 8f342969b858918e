#pragma once

// Records shared by the two halves of the GTK shell.

#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.h"

namespace tavo {

struct GtkShell::Window {
    GtkShell* shell;
    std::string label;
    GtkWidget* window;
    WebKitWebView* view;
    WindowHandlers handlers;
    // The inner size it was given at creation, once fitted to the screen.
    int created_width = 0;
    int created_height = 0;
    // Giving the page's memory back while hidden (gtk_shell_release.cpp).
    std::optional<std::string> release_script;
    guint release_timer = 0;
    bool released = false;                  // its web process was ended; shown again, it reloads
    bool reloading = false;                 // reloading after a release, until the load ends
    std::vector<std::string> held_scripts;  // evaluated while released or reloading
    // What the page showed when released: drawn in its place once shown
    // again (no longer released), until the page loaded anew has drawn itself.
    cairo_surface_t* last_look = nullptr;
    guint last_look_timer = 0;
    // A view started ahead may see its first page cancelled by the engine:
    // that page is asked for once more (gtk_shell_ahead.cpp).
    bool retry_cancelled_first_load = false;
    // Loading ahead, out of sight, without a window yet (gtk_shell_ahead.cpp):
    // the page needed more than the navigations it was allowed, and must be
    // loaded anew when shown.
    bool preloading = false;
    bool spoiled = false;
    // The page asked for more than to load. Out of sight, that spoils it;
    // returns whether it was out of sight (and must not act).
    bool wanted_more() {
        spoiled = spoiled || preloading;
        return preloading;
    }
    std::string preloaded_url;
    std::optional<std::string> preloaded_script;
};

struct GtkShell::Download {
    GtkShell* shell;
    std::string url;
    WindowHandlers handlers;
    bool failed = false;
};

// Adds a script run at the start of every main-frame document of the view.
void add_page_script(WebKitWebView* view, const std::optional<std::string>& script);

}  // namespace tavo
