/*
 * Checks how notifications are sent. notification_path picks the freedesktop, GNOME Shell or
 * portal path from a forced name, sandboxing and the presence of GNOME Shell. body_needs_escaping
 * and escape_markup decide when and how body text is escaped for servers that parse markup.
 */
#include "platform/gtk/notification_text.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(NotificationPath, FollowsGlibsOrder) {
    using enum NotificationPath;
    struct Case {
        std::optional<std::string> forced;
        bool sandboxed;
        bool gnome_shell;
        NotificationPath path;
    };
    // Unforced, a sandbox always means Portal; otherwise GNOME Shell is used when present, else
    // freedesktop. A forced name wins only when its path is usable. "gtk" without GNOME Shell
    // falls back to freedesktop, and "portal" outside a sandbox falls back to the usual order, as
    // do unknown names.
    const Case cases[] = {
        {std::nullopt, false, false, Freedesktop}, {std::nullopt, false, true, GnomeShell},
        {std::nullopt, true, true, Portal},        {std::nullopt, true, false, Portal},
        {"freedesktop", true, true, Freedesktop},  {"gtk", true, true, GnomeShell},
        {"portal", false, true, GnomeShell},  // not available: the usual order
        {"gtk", false, false, Freedesktop},        {"unknown", false, true, GnomeShell},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notification_path({c.forced, c.sandboxed, c.gnome_shell}), c.path)
            << c.forced.value_or("-") << " " << c.sandboxed << " " << c.gnome_shell;
    }
}

TEST(NotificationBody, EscapedOnlyWhereMarkupIsParsed) {
    using Capabilities = std::optional<std::vector<std::string>>;
    EXPECT_TRUE(
        body_needs_escaping(NotificationPath::Freedesktop, Capabilities{{"body", "body-markup"}}));
    EXPECT_FALSE(body_needs_escaping(NotificationPath::Freedesktop, Capabilities{{"body"}}));
    // Unknown capabilities (nullopt) count as markup-parsing, so the body is escaped.
    EXPECT_TRUE(body_needs_escaping(NotificationPath::Freedesktop, std::nullopt));
    // GNOME Shell and the portal never need escaping, whatever capabilities are passed.
    EXPECT_FALSE(body_needs_escaping(NotificationPath::GnomeShell, std::nullopt));
    EXPECT_FALSE(
        body_needs_escaping(NotificationPath::Portal, Capabilities{{"body", "body-markup"}}));

    // Only <, > and & are replaced; quotes, the newline and the non-ASCII apostrophe pass through
    // unchanged.
    EXPECT_EQ(escape_markup("<a href=\"https://x.test/\">Cliquez</a> & <b>x</b>\nL’appel"),
              "&lt;a href=\"https://x.test/\"&gt;Cliquez&lt;/a&gt; &amp; &lt;b&gt;x&lt;/b&gt;\n"
              "L’appel");
    // Existing entities are not recognised: every & is escaped again, so "&amp;" becomes
    // "&amp;amp;".
    EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_markup(""), "");
}

}  // namespace
}  // namespace tavo
