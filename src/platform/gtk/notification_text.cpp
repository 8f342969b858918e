/*
 * Chooses the notification path GLib is expected to take and whether the body must be escaped for
 * markup on it.
 */
#include "platform/gtk/notification_text.h"

#include <algorithm>

namespace tavo {

// A forced backend wins only when it can apply: "portal" needs a sandbox, "gtk" needs GNOME Shell,
// and "freedesktop" always applies. Otherwise the default order runs, so a forced "gtk" without
// GNOME Shell but sandboxed gives Portal.
NotificationPath notification_path(const NotificationFacts& facts) {
    if (facts.forced) {
        if (*facts.forced == "portal" && facts.sandboxed)
            return NotificationPath::Portal;
        if (*facts.forced == "gtk" && facts.gnome_shell)
            return NotificationPath::GnomeShell;
        if (*facts.forced == "freedesktop")
            return NotificationPath::Freedesktop;
    }
    if (facts.sandboxed)
        return NotificationPath::Portal;
    if (facts.gnome_shell)
        return NotificationPath::GnomeShell;
    return NotificationPath::Freedesktop;
}

// An answered but empty capability list means no escaping.
bool body_needs_escaping(NotificationPath path,
                         const std::optional<std::vector<std::string>>& capabilities) {
    if (path != NotificationPath::Freedesktop)
        return false;
    if (!capabilities)
        return true;
    return std::find(capabilities->begin(), capabilities->end(), "body-markup") !=
           capabilities->end();
}

// Each character is handled once, so "a<b&c" becomes "a&lt;b&amp;c" with no double escaping.
// Quotes stay as written.
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tavo
