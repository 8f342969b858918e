// Notifications through GNOME Shell's own interface, in a program of their
// own: GLib chooses an application's notification path once, at its first
// notification.

#include "gtk_fixture.h"
#include "notification_server.h"

namespace tavo::test {
namespace {

// GNOME Shell shows the body of its own interface as plain text: no escaping there.
TEST_F(ShellTest, NotificationsThroughGnomeShellStayPlainText) {
    RecordingNotificationServer gnome_shell({}, RecordingNotificationServer::Interface::GnomeShell);
    ASSERT_TRUE(gnome_shell.ready());
    // A freedesktop server that parses markup is there too; GLib prefers the Shell.
    RecordingNotificationServer freedesktop({"body", "body-markup"});
    ASSERT_TRUE(freedesktop.ready());
    shell->show_notification("TAVO — Appel entrant", "<b>Camille</b> & co\nOuvrez TAVO.");
    ASSERT_TRUE(wait_until([&] { return !gnome_shell.shown().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(gnome_shell.shown()[0].summary, "TAVO — Appel entrant");
    EXPECT_EQ(gnome_shell.shown()[0].body, "<b>Camille</b> & co\nOuvrez TAVO.");
    EXPECT_TRUE(freedesktop.shown().empty());
}

}  // namespace
}  // namespace tavo::test
