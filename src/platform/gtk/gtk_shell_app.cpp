// The application-wide half of the GTK shell: menu bar, standard items,
// badge, attention, notifications and hand-overs to the desktop.

#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "module/identity.h"
#include "platform/boundary.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_shell_private.h"
#include "platform/gtk/menu_model.h"
#include "platform/gtk/notification_text.h"

namespace tavo {

namespace {

// Every standard item in one fixed list. Both add_standard_actions and release_shown_only_accels
// walk it, so an item left out here gets no action and keeps any binding GTK made for it.
constexpr std::array<StandardItem, 14> ALL_STANDARD_ITEMS{
    StandardItem::About,
    StandardItem::Hide,
    StandardItem::HideOthers,
    StandardItem::Quit,
    StandardItem::Undo,
    StandardItem::Redo,
    StandardItem::Cut,
    StandardItem::Copy,
    StandardItem::Paste,
    StandardItem::SelectAll,
    StandardItem::ToggleFullScreen,
    StandardItem::Minimize,
    StandardItem::Zoom,
    StandardItem::CloseWindow,
};

// Name of the application action that a notification click activates. add_notification_action
// registers it, and send_notification refers to it as "app." plus this name.
constexpr const char* NOTIFICATION_ACTION = "bring-forward";

// Closure data for one standard action's activate handler: the shell to call back and the item to
// run. One is allocated per action and deleted by the destroy notify given to
// g_signal_connect_data.
struct StandardAction {
    GtkShell* shell;
    StandardItem item;
};

}  // namespace

// Registers one "app." action for each standard item that standard_item_spec describes. Items it
// gives nothing for get no action, and set_menu_bar skips them the same way. These actions are
// added once, apart from the menu bar, so rebuilding the menu bar leaves them in place.
void GtkShell::add_standard_actions() {
    for (StandardItem item : ALL_STANDARD_ITEMS) {
        auto spec = standard_item_spec(item);
        if (!spec) {
            continue;
        }
        std::string name(spec->action);
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                auto* standard = static_cast<StandardAction*>(data);
                // The handler runs run_standard through call_guarded, as the other callbacks from
                // GLib in this file do.
                call_guarded([&] { standard->shell->run_standard(standard->item); });
            }),
            new StandardAction{this, item},
            [](gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); },
            GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(action));
        // The action map holds its own reference, so dropping ours leaves the application as the
        // action's only owner.
        g_object_unref(action);
    }
}

// "app.bring-forward": what a click on one of our notifications asks for. It
// activates the application, whose handler brings the right window forward.
void GtkShell::add_notification_action() {
    GSimpleAction* action = g_simple_action_new(NOTIFICATION_ACTION, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         g_application_activate(G_APPLICATION(data));
                     }),
                     m_app);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(action));
    g_object_unref(action);
}

// Acts on the window that active_window reports. When none is active, the editing, fullscreen,
// minimize, zoom and close items do nothing, while About still opens, with no parent window. Hide
// hides every window in m_windows, not only the active one.
void GtkShell::run_standard(StandardItem item) {
    Window* active = active_window();
    GtkWindow* native = active != nullptr ? GTK_WINDOW(active->window) : nullptr;
    // Editing items go to the active window's web view as WebKit editing commands, so they act in
    // the page, not on GTK widgets.
    auto edit = [&](const char* command) {
        if (active != nullptr) {
            webkit_web_view_execute_editing_command(active->view, command);
        }
    };
    switch (item) {
        case StandardItem::About: {
            std::string version(PACKAGE_VERSION);
            std::string name(PRODUCT_NAME);
            std::string icon(APP_ID);
            // Without an installed icon the dialog would show a broken image.
            bool has_icon = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str());
            // The property list ends with nullptr. Passing nullptr as logo-icon-name leaves the
            // dialog without a logo.
            gtk_show_about_dialog(native, "program-name", name.c_str(), "version", version.c_str(),
                                  "logo-icon-name", has_icon ? icon.c_str() : nullptr, nullptr);
            break;
        }
        case StandardItem::Hide:
            for (const auto& [label, window] : m_windows) {
                gtk_widget_hide(window->window);
            }
            break;
        case StandardItem::HideOthers:
            break;
        case StandardItem::Quit:
            quit();
            break;
        case StandardItem::Undo:
            edit(WEBKIT_EDITING_COMMAND_UNDO);
            break;
        case StandardItem::Redo:
            edit(WEBKIT_EDITING_COMMAND_REDO);
            break;
        case StandardItem::Cut:
            edit(WEBKIT_EDITING_COMMAND_CUT);
            break;
        case StandardItem::Copy:
            edit(WEBKIT_EDITING_COMMAND_COPY);
            break;
        case StandardItem::Paste:
            edit(WEBKIT_EDITING_COMMAND_PASTE);
            break;
        case StandardItem::SelectAll:
            edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case StandardItem::ToggleFullScreen:
            if (native != nullptr) {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
                // The state is read from the GdkWindow. A window not yet realized has none and
                // counts as not fullscreen, so the toggle then asks for fullscreen.
                bool fullscreen = gdk != nullptr &&
                                  (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                if (fullscreen) {
                    gtk_window_unfullscreen(native);
                } else {
                    gtk_window_fullscreen(native);
                }
            }
            break;
        case StandardItem::Minimize:
            if (native != nullptr) {
                gtk_window_iconify(native);
            }
            break;
        case StandardItem::Zoom:
            if (native != nullptr) {
                if (gtk_window_is_maximized(native)) {
                    gtk_window_unmaximize(native);
                } else {
                    gtk_window_maximize(native);
                }
            }
            break;
        case StandardItem::CloseWindow:
            if (native != nullptr) {
                gtk_window_close(native);
            }
            break;
    }
}

// Each Action item becomes its own app action named "menu-N", where N is its index in m_menu_ids,
// and m_on_menu receives that item's id when the action fires. The previous menu bar's actions are
// removed before new ones are added, so N starts again at 0 on every call.
Result<void> GtkShell::set_menu_bar(std::vector<Submenu> menus,
                                    std::function<void(const std::string& id)> on_activate) {
    // Validate everything first: a bad item leaves the previous menu bar alone.
    std::vector<std::vector<std::string>> accelerators;
    // accelerators gets one entry per item of every submenu, in walk order, including separators
    // and standard items (with an empty list). That lets the second pass index it with one running
    // counter.
    for (const Submenu& submenu : menus) {
        for (const MenuItem& item : submenu.items) {
            std::vector<std::string> accels;
            if (item.kind == MenuItem::Kind::Action) {
                if (item.id.empty() || item.label.empty()) {
                    return fail("Élément de menu incomplet dans « " + submenu.title + " ».");
                }
                if (!item.accelerator.empty()) {
                    // gtk_accelerator converts the caller's notation into GTK's. The parse below
                    // then rejects any string GTK does not know, which leaves key at 0.
                    auto accel = gtk_accelerator(item.accelerator);
                    if (!accel) {
                        return fail(accel.error());
                    }
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(accel->c_str(), &key, &mods);
                    if (key == 0) {
                        return fail("Raccourci clavier inconnu : " + item.accelerator);
                    }
                    accels.push_back(*accel);
                }
            }
            accelerators.push_back(std::move(accels));
        }
    }

    // Only the previous menu bar's actions are removed. The standard and notification actions stay
    // registered.
    for (const std::string& action : m_menu_actions) {
        g_action_map_remove_action(G_ACTION_MAP(m_app), action.c_str());
    }
    m_menu_actions.clear();
    m_menu_ids.clear();
    m_on_menu = std::move(on_activate);

    GMenu* bar = g_menu_new();
    size_t item_index = 0;
    for (const Submenu& submenu : menus) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        // Separators split the items into sections. An empty section is dropped rather than
        // appended, for example after two separators in a row or a separator at the start or end.
        // Each call puts a fresh GMenu in section, so the next items have somewhere to go.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            }
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const MenuItem& item : submenu.items) {
            const std::vector<std::string>& accels = accelerators[item_index++];
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    close_section();
                    break;
                case MenuItem::Kind::Action: {
                    // Names are numbered from m_menu_ids.size() before the push. The third action
                    // item overall therefore becomes "menu-2", and its id sits at m_menu_ids[2].
                    std::string name = "menu-" + std::to_string(m_menu_ids.size());
                    m_menu_ids.push_back(item.id);
                    m_menu_actions.push_back(name);
                    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
                    g_signal_connect_data(
                        action, "activate",
                        G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                            auto* shell = static_cast<GtkShell*>(data);
                            std::string action_name = g_action_get_name(G_ACTION(action));
                            // Recovers the index by skipping the five-character "menu-" prefix, so
                            // "menu-12" gives 12. Nothing runs if the index is past m_menu_ids or
                            // no handler was set.
                            size_t index = std::stoul(action_name.substr(5));
                            if (index < shell->m_menu_ids.size() && shell->m_on_menu) {
                                // A copy: the handler may rebuild the menu bar.
                                std::string id = shell->m_menu_ids[index];
                                auto handler = shell->m_on_menu;
                                call_guarded([&] { handler(id); });
                            }
                        }),
                        this, nullptr, GConnectFlags(0));
                    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(action));
                    g_object_unref(action);
                    std::string detailed = "app." + name;
                    g_menu_append(section, item.label.c_str(), detailed.c_str());
                    // GTK takes a nullptr-terminated array of accelerator strings. An item without
                    // an accelerator gets only the terminator, which clears any binding left on
                    // that reused action name by an earlier menu bar.
                    std::vector<const char*> list;
                    for (const std::string& accel : accels) {
                        list.push_back(accel.c_str());
                    }
                    list.push_back(nullptr);
                    gtk_application_set_accels_for_action(m_app, detailed.c_str(), list.data());
                    break;
                }
                // Standard items reuse the actions from add_standard_actions, so only a menu entry
                // is built here.
                case MenuItem::Kind::Standard: {
                    auto spec = standard_item_spec(item.standard);
                    if (!spec) {
                        break;  // nothing to offer on this desktop
                    }
                    std::string detailed = "app." + std::string(spec->action);
                    GMenuItem* entry =
                        g_menu_item_new(std::string(spec->label).c_str(), detailed.c_str());
                    if (!spec->accelerator.empty()) {
                        // Bound accelerators become real application bindings. Other accelerators
                        // are set only as the entry's "accel" attribute, so the menu displays
                        // them.
                        if (spec->use == AcceleratorUse::Bound) {
                            std::string accel(spec->accelerator);
                            const char* list[] = {accel.c_str(), nullptr};
                            gtk_application_set_accels_for_action(m_app, detailed.c_str(), list);
                        } else {
                            g_menu_item_set_attribute(entry, "accel", "s",
                                                      std::string(spec->accelerator).c_str());
                        }
                    }
                    g_menu_append_item(section, entry);
                    g_object_unref(entry);
                    break;
                }
            }
        }
        close_section();
        g_object_unref(section);
        g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(menu));
        g_object_unref(menu);
    }
    gtk_application_set_menubar(m_app, G_MENU_MODEL(bar));
    g_object_unref(bar);
    // Runs after gtk_application_set_menubar, because the bindings it removes come from the
    // "accel" attributes of the model just installed.
    release_shown_only_accels();
    return {};
}

// GtkApplication turns every "accel" attribute of the menu bar into a real
// binding, which the window would activate before the web view sees the key.
// The editing shortcuts must reach the page first (web editors handle undo,
// select-all and the clipboard themselves; the web view does the rest), so
// their bindings are dropped again: the menu keeps showing them.
void GtkShell::release_shown_only_accels() {
    // Walks every standard item, not only those in the current menu, so each ShownOnly action
    // loses its binding whether or not it appears in this menu bar.
    for (StandardItem item : ALL_STANDARD_ITEMS) {
        auto spec = standard_item_spec(item);
        if (spec && spec->use == AcceleratorUse::ShownOnly) {
            std::string detailed = "app." + std::string(spec->action);
            const char* none[] = {nullptr};
            gtk_application_set_accels_for_action(m_app, detailed.c_str(), none);
        }
    }
}

// Emits the launcher-entry Update signal on the application's D-Bus connection; with no
// connection, nothing is sent. nullopt hides the badge by sending count 0 with count-visible
// false. A value is always shown, even 0.
void GtkShell::set_badge(std::optional<int64_t> count) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_app));
    if (bus == nullptr) {
        return;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    // The launcher entry is addressed by the desktop file, whose name is APP_ID plus ".desktop".
    std::string app_uri = "application://" + std::string(APP_ID) + ".desktop";
    g_dbus_connection_emit_signal(bus, nullptr, "/org/tavo/lorvak/desktop",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
}

void GtkShell::request_attention(const std::string& label, AttentionLevel) {
    // X11 knows one kind of attention request: both levels mark the window as
    // urgent and never take the focus. GTK 3 has no urgency request on
    // Wayland, where this does nothing: the notification and the badge carry
    // the attention there.
    if (Window* window = find(label)) {
        if (!gtk_window_is_active(GTK_WINDOW(window->window))) {
            gtk_window_set_urgency_hint(GTK_WINDOW(window->window), TRUE);
        }
    }
}

namespace {

// Sends with a null id, so the notification has no id by which it could later be replaced or
// withdrawn.
void send_notification(GApplication* app, const std::string& title, const std::string& body) {
    GNotification* notification = g_notification_new(title.c_str());
    g_notification_set_body(notification, body.c_str());
    // A click brings the application forward instead of doing nothing.
    g_notification_set_default_action(notification,
                                      ("app." + std::string(NOTIFICATION_ACTION)).c_str());
    g_application_send_notification(app, nullptr, notification);
    g_object_unref(notification);
}

// What GLib looks at when it chooses its notification path (once per run, as
// GLib does).
NotificationFacts notification_facts() {
    NotificationFacts facts;
    // facts.forced stays unset unless GNOTIFICATION_BACKEND is set and non-empty.
    if (const char* forced = g_getenv("GNOTIFICATION_BACKEND"); forced != nullptr && *forced) {
        facts.forced = forced;
    }
    // Any one of a flatpak info file, a SNAP variable or GTK_USE_PORTAL=1 counts as sandboxed.
    facts.sandboxed = g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) ||
                      g_getenv("SNAP") != nullptr ||
                      g_strcmp0(g_getenv("GTK_USE_PORTAL"), "1") == 0;
    // gnome_shell is true only when some process owns org.gtk.Notifications on the session bus;
    // otherwise GetNameOwner fails and returns null. With no session bus, gnome_shell keeps its
    // default. These calls block, and show_notification computes the path from them only once.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", "org.gtk.Notifications"), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        facts.gnome_shell = owner != nullptr;
        if (owner != nullptr) {
            g_variant_unref(owner);
        }
        g_object_unref(bus);
    }
    return facts;
}

struct PendingNotification {
    GApplication* app;
    std::string title;
    std::string body;
};

// The freedesktop server said whether it parses body markup: send the body
// so that it shows as written.
void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
    // Takes ownership of the data passed to g_dbus_connection_call, so it is freed on every path
    // when this returns.
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    std::optional<std::vector<std::string>> capabilities;
    // If the call fails or times out, capabilities stays nullopt. body_needs_escaping can then
    // tell no answer apart from an answer that lists no capabilities.
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr)) {
        GVariantIter* iter = nullptr;
        const char* capability = nullptr;
        g_variant_get(reply, "(as)", &iter);
        capabilities.emplace();
        while (g_variant_iter_next(iter, "&s", &capability)) {
            capabilities->emplace_back(capability);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    std::string body = body_needs_escaping(NotificationPath::Freedesktop, capabilities)
                           ? escape_markup(pending->body)
                           : pending->body;
    send_notification(pending->app, pending->title, body);
    // Drops the reference show_notification took, which kept the application alive while the call
    // was pending.
    g_object_unref(pending->app);
}

}  // namespace

// The path is computed on the first notification and cached in m_notification_path. Only the
// freedesktop path asks the server for its capabilities. It does so for each notification,
// asynchronously, with a 5000 ms timeout, and on_capabilities then sends the notification.
void GtkShell::show_notification(const std::string& title, const std::string& body) {
    if (!m_notification_path) {
        m_notification_path = notification_path(notification_facts());
    }
    GDBusConnection* bus = nullptr;
    if (*m_notification_path == NotificationPath::Freedesktop) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    if (bus == nullptr) {
        // Plain text paths, or no bus at all (nothing can show it then).
        send_notification(G_APPLICATION(m_app), title, body);
        return;
    }
    // The application is referenced here and released in on_capabilities. Title and body are held
    // by value in the record, so they outlive the caller's strings until the reply arrives.
    auto* pending = new PendingNotification{G_APPLICATION(g_object_ref(m_app)), title, body};
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           on_capabilities, pending);
    g_object_unref(bus);
}

void GtkShell::launch_uri(const std::string& uri) {
    // No callback is given, so a failure to open the URI is not reported.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::open_microphone_settings() {
    // Does nothing if gnome-control-center is not on PATH. Otherwise it is started on its privacy
    // panel with its standard output discarded, and the child is not waited for.
    char* program = g_find_program_in_path("gnome-control-center");
    if (program == nullptr) {
        return;
    }
    char* argv[] = {program, const_cast<char*>("privacy"), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                  nullptr);
    g_free(program);
}

// Prefers the XDG download directory. Failing that, it uses $HOME/Downloads only when HOME is
// absolute, so "/home/u" gives "/home/u/Downloads". Otherwise it returns nullopt.
std::optional<std::filesystem::path> GtkShell::download_dir() const {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        dir != nullptr && *dir) {
        return std::filesystem::path(dir);
    }
    if (const char* home = g_getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / "Downloads";
    }
    return std::nullopt;
}

void GtkShell::restart() {
    // A restart hook in the options takes the place of quitting; without one, restart just quits.
    if (m_options.restart) {
        m_options.restart();
        return;
    }
    quit();
}

// Queues task to run once on the GLib main loop at default priority. The heap copy of the function
// is deleted by the destroy notify, both after it runs and if the source is removed before
// running.
void GtkShell::run_on_main(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            call_guarded(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tavo
