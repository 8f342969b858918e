#pragma once

// The GTK-free half of the menu bar: accelerator notation and the standard
// items' actions, labels and shortcuts on this desktop.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/shell.h"

namespace tavo {

// "CmdOrCtrl+Shift+K" → "<Control><Shift>k". Fails on an empty key, an
// unknown modifier or a key GTK cannot name.
Result<std::string> gtk_accelerator(std::string_view notation);

// Editing shortcuts stay with the web view, which handles them itself (and lets
// pages see the key events); the menu only shows them.
enum class AcceleratorUse { Bound, ShownOnly };

struct StandardItemSpec {
    std::string_view action;  // name of the application action, without "app."
    std::string_view label;
    std::string_view accelerator;  // GTK notation, may be empty
    AcceleratorUse use = AcceleratorUse::Bound;
};

// nullopt for items that have no meaning on this desktop (hide others: there is
// no "other applications" window set to hide on Linux desktops).
std::optional<StandardItemSpec> standard_item_spec(StandardItem item);

}  // namespace tavo
