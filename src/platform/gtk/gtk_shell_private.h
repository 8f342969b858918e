#pragma once

// Records shared by the two halves of the GTK shell.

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
};

struct GtkShell::Download {
    GtkShell* shell;
    std::string url;
    WindowHandlers handlers;
    bool failed = false;
};

}  // namespace tavo
