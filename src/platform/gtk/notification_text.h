#pragma once

// Which notification path GLib takes, and what its body must be for the text
// to show as written. Plain C++: the GTK shell gathers the facts.
//
// GLib sends a GNotification through the first path that is available, in
// this order (GNOTIFICATION_BACKEND names one to try first): the desktop
// portal inside a sandbox, GNOME Shell's own interface when its name is on
// the session bus, else the freedesktop notification server. The first two
// take plain text; a freedesktop server that announces "body-markup" parses
// the body as markup, so there the body is escaped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

enum class NotificationPath { Portal, GnomeShell, Freedesktop };

struct NotificationFacts {
    std::optional<std::string> forced;  // GNOTIFICATION_BACKEND: "portal", "gtk", "freedesktop"
    bool sandboxed = false;             // the portal is available
    bool gnome_shell = false;           // "org.gtk.Notifications" has an owner
};

NotificationPath notification_path(const NotificationFacts& facts);

// Whether the body must be escaped on `path`, given the capabilities of the
// freedesktop server (unknown when it did not answer: escape, to be safe).
bool body_needs_escaping(NotificationPath path,
                         const std::optional<std::vector<std::string>>& capabilities);

// "&", "<" and ">" as entities, so that markup shows as the text written.
std::string escape_markup(std::string_view text);

}  // namespace tavo
