// Work done ahead of the first page, or put off until it has come.
//
// A web process takes a good part of the time to the platform's first page
// to start. When the launcher is about to open the platform by itself, a web
// view is started for that window at once, beside the launcher's, and the
// window takes it when it is created. Unused for a while, it is dropped.
//
// Once the platform's page is known to be wanted (the server answered the
// start-up check), it may even load in that view, out of sight: the window
// then shows it already loaded. Nothing of that page reaches the user before
// the window exists; a page that wanted more than to load is loaded anew.
//
// The French dictionary, on the other hand, is only needed once the user
// types in the platform. Loading it holds the main thread for tens of
// milliseconds: it waits until the first remote page has loaded in a window
// on screen, and a moment more for that window to draw it.

#include <utility>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_shell_private.h"

namespace tavo {

namespace {

// A view started ahead and never asked for gives its memory back after this.
constexpr guint SPARE_VIEW_SECONDS = 30;
// A page loaded ahead and never shown is dropped after this: the window that
// asks later loads a page of its time.
constexpr guint PRELOAD_SECONDS = 10;
// From a remote page loaded on screen to the dictionary: time for the window
// to draw it (and its launcher to step aside) first.
constexpr guint SPELLING_AFTER_PAGE_MS = 1000;

bool is_remote(const char* uri) {
    return uri != nullptr &&
           (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

}  // namespace

void add_page_script(WebKitWebView* view, const std::optional<std::string>& script) {
    if (!script) {
        return;
    }
    WebKitUserScript* user_script =
        webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                           user_script);
    webkit_user_script_unref(user_script);
}

WebKitWebView* GtkShell::new_web_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
#ifdef TAVO_TEST_SEAMS
    arm_startup_probe(content);
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    configure_media(view);
    if (m_render_path == RenderPath::Software) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return view;
}

void GtkShell::prepare_window(const std::string& label) {
    if (label.empty() || find(label) != nullptr || m_spare_view != nullptr) {
        return;
    }
    m_spare_label = label;
    m_spare_view = WEBKIT_WEB_VIEW(g_object_ref_sink(new_web_view()));
    // A script starts the web process without a navigation: the window's
    // history stays empty, and no page of ours ever reaches that process.
    webkit_web_view_evaluate_javascript(m_spare_view, "0", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    m_spare_timer = g_timeout_add_seconds(
        SPARE_VIEW_SECONDS, when_due<&GtkShell::m_spare_timer, &GtkShell::drop_spare_view>, this);
}

WebKitWebView* GtkShell::take_spare_view(const std::string& label) {
    if (label != m_spare_label) {
        return nullptr;
    }
    m_spare_label.clear();
    g_clear_handle_id(&m_spare_timer, g_source_remove);
    return std::exchange(m_spare_view, nullptr);
}

std::unique_ptr<GtkShell::Window> GtkShell::new_window_record(const WindowBuilder& builder) {
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = builder.label;
    // The view started ahead for this window if there is one: its web
    // process is already up.
    window->view = take_spare_view(builder.label);
    window->retry_cancelled_first_load = window->view != nullptr;
    if (window->view == nullptr) {
        window->view = WEBKIT_WEB_VIEW(g_object_ref_sink(new_web_view()));
    }
    add_page_script(window->view, builder.main_frame_script);
    connect_view(*window);
    return window;
}

void GtkShell::preload_window(WindowBuilder builder) {
    if (m_quitting || builder.label.empty() || find(builder.label) != nullptr) {
        return;
    }
    drop_preloaded();
    std::unique_ptr<Window> window = new_window_record(builder);
    window->preloading = true;
    window->preloaded_url = builder.url;
    window->preloaded_script = std::move(builder.main_frame_script);
    window->handlers.navigation = std::move(builder.handlers.navigation);
    // Not a sound before the window is there.
    webkit_web_view_set_is_muted(window->view, TRUE);
    m_preloaded = std::move(window);
    webkit_web_view_load_uri(m_preloaded->view, builder.url.c_str());
    m_preload_timer = g_timeout_add_seconds(
        PRELOAD_SECONDS, when_due<&GtkShell::m_preload_timer, &GtkShell::drop_preloaded>, this);
}

std::unique_ptr<GtkShell::Window> GtkShell::take_preloaded(const WindowBuilder& builder) {
    if (m_preloaded == nullptr || m_preloaded->label != builder.label) {
        return nullptr;
    }
    if (m_preloaded->spoiled || m_preloaded->preloaded_url != builder.url ||
        m_preloaded->preloaded_script != builder.main_frame_script) {
        drop_preloaded();
        return nullptr;
    }
    g_clear_handle_id(&m_preload_timer, g_source_remove);
    std::unique_ptr<Window> window = std::move(m_preloaded);
    window->preloading = false;
    webkit_web_view_set_is_muted(window->view, FALSE);
    return window;
}

void GtkShell::drop_preloaded() {
    g_clear_handle_id(&m_preload_timer, g_source_remove);
    if (m_preloaded == nullptr) {
        return;
    }
    // Its handlers are never on the stack here: they act on nothing but
    // this record, and nothing they do leads back to the shell.
    std::unique_ptr<Window> dropped = std::move(m_preloaded);
    g_signal_handlers_disconnect_by_data(dropped->view, dropped.get());
    webkit_web_view_terminate_web_process(dropped->view);
    g_object_unref(dropped->view);
}

WebKitWebView* GtkShell::preloaded_view() const {
    return m_preloaded != nullptr ? m_preloaded->view : nullptr;
}

void GtkShell::drop_spare_view() {
    m_spare_label.clear();
    g_clear_handle_id(&m_spare_timer, g_source_remove);
    if (m_spare_view != nullptr) {
        webkit_web_view_terminate_web_process(m_spare_view);
        g_clear_object(&m_spare_view);
    }
}

void GtkShell::enable_spelling() {
    if (webkit_web_context_get_spell_checking_enabled(m_context)) {
        return;
    }
    g_clear_handle_id(&m_spelling_timer, g_source_remove);
    // The platform's text fields are written in French (the Debian French
    // dictionary comes with the package).
    webkit_web_context_set_spell_checking_enabled(m_context, TRUE);
    const char* const languages[] = {"fr_FR", nullptr};
    webkit_web_context_set_spell_checking_languages(m_context, languages);
}

void GtkShell::page_load_changed(Window& window, WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        window.retry_cancelled_first_load = false;
    } else if (event == WEBKIT_LOAD_FINISHED && !window.preloading) {
        // A page loaded out of sight counts once its window shows it.
        spelling_after_page(window);
    }
}

void GtkShell::spelling_after_page(const Window& window) {
    if (m_spelling_soon || webkit_web_context_get_spell_checking_enabled(m_context) ||
        !is_remote(webkit_web_view_get_uri(window.view))) {
        return;
    }
    m_spelling_soon = true;
    g_clear_handle_id(&m_spelling_timer, g_source_remove);
    m_spelling_timer =
        g_timeout_add_full(G_PRIORITY_LOW, SPELLING_AFTER_PAGE_MS, spelling_due, this, nullptr);
}

// The first page of a view started ahead is sometimes cancelled by the engine
// itself, before any byte of it was asked for (it then shows its own error
// page instead): that page is asked for once more.
gboolean GtkShell::on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri,
                                  GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const bool retry =
        window->retry_cancelled_first_load && uri != nullptr &&
        (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
    window->retry_cancelled_first_load = false;
    if (!retry) {
        // Out of sight the page failed: shown, it is loaded anew and fails there.
        (void)window->wanted_more();
        return FALSE;
    }
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

}  // namespace tavo
