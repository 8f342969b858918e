#pragma once

// What the window handlers of the platform window and its pop-ups need. The
// context is created once at start-up and outlives every window: the handlers
// that the builders attach keep a reference to it.

#include <functional>

#include "attention/attention.h"
#include "platform/shell.h"
#include "platform/tasks.h"
#include "shell/app_state.h"

namespace tavo {

struct ShellContext {
    WindowShell& shell;
    AppState& state;
    TaskPool& pool;
    Attention& attention;
    // Installs the update announced in the page banner. Set by the layer that
    // owns updates; may be empty.
    std::function<void()> install_pending_update;
};

}  // namespace tavo
