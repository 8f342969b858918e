// Giving a hidden page's memory back. While a window that asks for it is
// hidden, its page is asked to keep what it shows (the window's release
// script) and, once it has, a picture of it is taken and its web process
// ends. Shown again, the window shows that picture at once while it loads the
// page anew (the page takes its state up from its session storage, which
// outlives the process) and until the new page has drawn itself; scripts
// evaluated meanwhile run once it has loaded.

#include <algorithm>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_shell_private.h"

namespace tavo {

namespace {

// The page usually finishes what hid it (an opening, its reply) within this.
constexpr guint FIRST_ATTEMPT_MS = 1000;
// A page that was busy is asked again.
constexpr guint NEXT_ATTEMPT_MS = 3000;
// Set on the web view while its window record lives.
constexpr const char* WINDOW_KEY = "tavo-release-window";
// The picture gives way to the page after this at most (a page that never
// loads, or is hidden again before drawing).
constexpr guint LAST_LOOK_MS = 3000;
// Returns once the page has drawn a frame.
constexpr const char* DRAWN_SCRIPT =
    "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => "
    "done(true))));";

using Window = GtkShell::Window;

bool is_hidden(const Window& window) {
    return gtk_widget_get_visible(window.window) == FALSE;
}

void schedule_attempt(Window& window, guint delay_ms);

// Whether the window draws the picture in place of the page.
bool showing_last_look(const Window& window) {
    return window.last_look != nullptr && !window.released;
}

void drop_last_look(Window& window) {
    g_clear_handle_id(&window.last_look_timer, g_source_remove);
    if (window.last_look != nullptr) {
        cairo_surface_destroy(window.last_look);
        window.last_look = nullptr;
    }
}

// The page draws itself again.
void forget_last_look(Window& window) {
    bool shown = showing_last_look(window);
    drop_last_look(window);
    if (shown) {
        gtk_widget_queue_draw(GTK_WIDGET(window.view));
    }
}

// The page is kept: its picture is taken, then its process ends.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(source);
    cairo_surface_t* look = webkit_web_view_get_snapshot_finish(view, result, nullptr);
    auto* window = static_cast<Window*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY));
    if (window == nullptr || window->released || !is_hidden(*window)) {
        if (look != nullptr) {
            cairo_surface_destroy(look);
        }
        return;
    }
    drop_last_look(*window);
    window->last_look = look;  // none if the engine could not draw it: a blank wait then
    window->released = true;
    webkit_web_view_terminate_web_process(view);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!showing_last_look(*window)) {
        return FALSE;
    }
    // The picture spans the view's width, whatever device scale the engine
    // gave it.
    if (cairo_surface_get_type(window->last_look) == CAIRO_SURFACE_TYPE_IMAGE) {
        double scale_x = 1;
        double scale_y = 1;
        cairo_surface_get_device_scale(window->last_look, &scale_x, &scale_y);
        double width = cairo_image_surface_get_width(window->last_look) / scale_x;
        if (width > 0) {
            double factor = gtk_widget_get_allocated_width(widget) / width;
            cairo_scale(cr, factor, factor);
        }
    }
    cairo_set_source_surface(cr, window->last_look, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

void on_drawn(GObject* source, GAsyncResult* result, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr);
    g_clear_object(&value);
    if (auto* window = static_cast<Window*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY))) {
        forget_last_look(*window);
    }
}

void on_answer(GObject* source, GAsyncResult* result, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
    bool kept = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_clear_object(&value);
    auto* window = static_cast<Window*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY));
    if (window == nullptr || window->released || !is_hidden(*window)) {
        return;
    }
    if (!kept) {
        schedule_attempt(*window, NEXT_ATTEMPT_MS);
        return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, nullptr);
}

gboolean attempt(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->release_timer = 0;
    if (!window->released && is_hidden(*window)) {
        const std::string& script = *window->release_script;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_answer, nullptr);
    }
    return G_SOURCE_REMOVE;
}

void schedule_attempt(Window& window, guint delay_ms) {
    if (window.release_timer == 0) {
        window.release_timer = g_timeout_add(delay_ms, attempt, &window);
    }
}

void on_hidden(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->released) {
        schedule_attempt(*window, FIRST_ATTEMPT_MS);
    }
}

void on_shown(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->release_timer != 0) {
        g_source_remove(window->release_timer);
        window->release_timer = 0;
    }
    if (window->released) {
        window->released = false;
        window->reloading = true;
        if (window->last_look != nullptr) {
            g_clear_handle_id(&window->last_look_timer, g_source_remove);
            window->last_look_timer = g_timeout_add(
                LAST_LOOK_MS,
                [](gpointer data) -> gboolean {
                    auto* window = static_cast<Window*>(data);
                    window->last_look_timer = 0;
                    forget_last_look(*window);
                    return G_SOURCE_REMOVE;
                },
                window);
        }
        webkit_web_view_reload(window->view);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !window->reloading) {
        return;
    }
    window->reloading = false;
    if (showing_last_look(*window)) {
        webkit_web_view_call_async_javascript_function(view, DRAWN_SCRIPT, -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_drawn, nullptr);
    }
    std::vector<std::string> scripts = std::move(window->held_scripts);
    window->held_scripts.clear();
    for (const std::string& script : scripts) {
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace

void GtkShell::arm_release(Window& window, std::optional<std::string> script) {
    if (!script) {
        return;
    }
    window.release_script = std::move(script);
    // A page loaded anew in a fresh process must be drawn at once: drawn by
    // the processor it is (in a few hundred milliseconds, without a GL context
    // of its own), while on the hardware path the reloaded launcher stayed
    // blank in our runs when the platform window had just closed.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_object_set_data(G_OBJECT(window.view), WINDOW_KEY, &window);
    g_signal_connect(window.window, "hide", G_CALLBACK(on_hidden), &window);
    g_signal_connect(window.window, "show", G_CALLBACK(on_shown), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "draw", G_CALLBACK(on_draw), &window);
}

bool GtkShell::hold_script(Window& window, const std::string& script) {
    if (!window.released && !window.reloading) {
        return false;
    }
    // The page runs each kind of call once it is back (a refresh, the drawer).
    if (std::find(window.held_scripts.begin(), window.held_scripts.end(), script) ==
        window.held_scripts.end()) {
        window.held_scripts.push_back(script);
    }
    return true;
}

void GtkShell::disarm_release(Window& window) {
    if (!window.release_script) {
        return;
    }
    if (window.release_timer != 0) {
        g_source_remove(window.release_timer);
        window.release_timer = 0;
    }
    g_object_set_data(G_OBJECT(window.view), WINDOW_KEY, nullptr);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    drop_last_look(window);
    if (GTK_IS_WIDGET(window.window)) {
        g_signal_handlers_disconnect_by_data(window.window, &window);
    }
}

}  // namespace tavo
