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
};

struct GtkShell::Download {
    GtkShell* shell;
    std::string url;
    WindowHandlers handlers;
    bool failed = false;
};

}  // namespace tavo
