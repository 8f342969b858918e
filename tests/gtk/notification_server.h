#pragma once

// A notification server on the private session bus of the window tests that
// records what it is sent: a freedesktop server announcing the capabilities
// it is given, or GNOME Shell's own notification interface.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace tavo::test {

class RecordingNotificationServer {
public:
    struct Shown {
        std::string summary;
        std::string body;
    };

    enum class Interface { Freedesktop, GnomeShell };

    explicit RecordingNotificationServer(std::vector<std::string> capabilities,
                                         Interface interface = Interface::Freedesktop);
    ~RecordingNotificationServer();
    RecordingNotificationServer(const RecordingNotificationServer&) = delete;
    RecordingNotificationServer& operator=(const RecordingNotificationServer&) = delete;

    // The server owns its name on the bus.
    bool ready() const { return m_owned; }
    const std::vector<Shown>& shown() const { return m_shown; }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    std::vector<std::string> m_capabilities;
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    guint m_object = 0;
    guint m_name = 0;
    bool m_owned = false;
    std::vector<Shown> m_shown;
};

}  // namespace tavo::test
