/*
 * Runs a fake notification service on the test session's private D-Bus. The constructor connects
 * to that bus and registers one object for one of two interfaces, described by inline
 * introspection XML. It then claims the matching well-known name and waits up to ten seconds for
 * it. on_call records each summary and body into m_shown and answers every method call, so the
 * sending client gets a reply. The destructor releases the name, object, introspection data and
 * connection in the reverse order of their creation. If the connection fails, every later step is
 * skipped and ready() stays false.
 */
#include "notification_server.h"

#include "gui_session.h"

namespace tavo::test {

using namespace std::chrono_literals;

RecordingNotificationServer::RecordingNotificationServer(std::vector<std::string> capabilities,
                                                         Interface interface)
    : m_capabilities(std::move(capabilities)) {
    // GNOME Shell's interface: AddNotification takes an application id, a notification id and a
    // dictionary of fields; RemoveNotification takes the two ids.
    static const char* gnome_shell_xml =
        "<node><interface name='org.gtk.Notifications'>"
        "<method name='AddNotification'><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
        "<method name='RemoveNotification'><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/></method>"
        "</interface></node>";
    // Notify's arguments follow the freedesktop notification signature: application name, replaced
    // id, icon, summary, body, actions, hints and timeout. Summary and body sit at child indices 3
    // and 4, which on_call reads.
    static const char* freedesktop_xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    // Connects by address to the session that gui_session() started, not to the user's own session
    // bus. MESSAGE_BUS_CONNECTION registers with the bus daemon so the connection can own names.
    // Errors are discarded; a null connection is the only sign of failure.
    m_bus = g_dbus_connection_new_for_address_sync(
        gui_session().bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // With no connection, nothing is registered; the destructor returns early on the same null
    // check.
    if (m_bus == nullptr) {
        return;
    }
    bool freedesktop = interface == Interface::Freedesktop;
    // Parse errors are not reported; interfaces[0] is the single interface each XML string
    // declares.
    m_info = g_dbus_node_info_new_for_xml(freedesktop ? freedesktop_xml : gnome_shell_xml, nullptr);
    // Only method_call is set: neither interface declares properties, so the get and set handlers
    // stay null.
    GDBusInterfaceVTable table{};
    table.method_call = &RecordingNotificationServer::on_call;
    // this is passed as user data and cast back in on_call, which is why the header deletes
    // copying. The object path matches the chosen interface.
    m_object = g_dbus_connection_register_object(
        m_bus, freedesktop ? "/org/freedesktop/Notifications" : "/org/gtk/Notifications",
        m_info->interfaces[0], &table, this, nullptr, nullptr);
    // The acquired callback sets m_owned. No lost-name handler is given, so m_owned stays false if
    // another connection keeps the name.
    m_name = g_bus_own_name_on_connection(
        m_bus, freedesktop ? "org.freedesktop.Notifications" : "org.gtk.Notifications",
        G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<RecordingNotificationServer*>(data)->m_owned = true;
        },
        nullptr, this, nullptr);
    // The result of wait_until is discarded; the constructor returns either way, and callers check
    // ready().
    wait_until([&] { return m_owned; }, 10s);
}

RecordingNotificationServer::~RecordingNotificationServer() {
    if (m_bus == nullptr) {
        return;
    }
    // The name goes first, so no new call is routed here after the object is gone.
    g_bus_unown_name(m_name);
    g_dbus_connection_unregister_object(m_bus, m_object);
    g_dbus_node_info_unref(m_info);
    g_object_unref(m_bus);
    // Pumps the main loop for 200 ms so the bus can process the release before a later server
    // claims the same name.
    pump_for(200ms);
}

void RecordingNotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*,
                                          const char* method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingNotificationServer*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
        const char* summary = nullptr;
        const char* body = nullptr;
        // "&s" borrows the string from parameters. The push_back below copies it into std::string
        // while parameters is still alive.
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        self->m_shown.push_back({summary, body});
        // Every Notify gets the same notification id, 1.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (g_strcmp0(method, "AddNotification") == 0) {
        // The third child is the a{sv} field dictionary; this call returns a new reference,
        // released after the lookups.
        GVariant* notification = g_variant_get_child_value(parameters, 2);
        // g_variant_lookup leaves these untouched when a key is missing, so absent fields are
        // recorded as empty strings.
        const char* title = "";
        const char* body = "";
        g_variant_lookup(notification, "title", "&s", &title);
        g_variant_lookup(notification, "body", "&s", &body);
        self->m_shown.push_back({title, body});
        g_variant_unref(notification);
        // A null value sends an empty reply, matching AddNotification's lack of out-arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const std::string& capability : self->m_capabilities) {
            g_variant_builder_add(&list, "s", capability.c_str());
        }
        // Announces exactly the capabilities given to the constructor, so each test chooses
        // whether the client sees body-markup.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        // Fixed server information: four strings, as the declared signature requires.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "t", "t", "1", "1.2"));
    } else {
        // Every other method, such as CloseNotification or RemoveNotification, gets an empty reply
        // without being recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace tavo::test
