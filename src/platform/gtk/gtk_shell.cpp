/*
 * Implements the GTK and WebKit window shell. The constructor builds one WebKit web context that
 * every view shares. That context holds the per-user data and cache folders, the cookie database,
 * the local scheme that serves the embedded launcher files, and the download hook. Each window is
 * a heap record kept in m_windows under its label, with a GtkApplicationWindow that owns one
 * WebKitWebView. Every GTK and WebKit signal receives the raw record pointer and forwards events
 * to the window's handlers. Navigation decisions may be deferred while a script asks the page what
 * is loading an address. Page commands arrive as user messages and are answered through
 * BridgeReply. Each download is tracked by a heap record that is freed when its finished signal
 * fires.
 */
#include "platform/gtk/gtk_shell.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <utility>

#include "module/identity.h"
#include "platform/boundary.h"
#include "platform/embedded/embedded.h"
#include "platform/gtk/gtk_shell_private.h"
#include "platform/gtk/menu_model.h"
#include "platform/gtk/startup_probe.h"
#include "platform/webext/bridge_protocol.h"
#include "platform/window_fit.h"

namespace tavo {

namespace {

// Prefix of the failure that every label-based accessor returns when find(label) yields null;
// no_window appends the label to it.
constexpr const char* NO_WINDOW = "Fenêtre introuvable : ";
// Spell checking starts shortly after the first remote page is on screen, or
// after this at most.
constexpr guint SPELLING_DELAY_SECONDS = 5;

// The one Failure value is returned from functions typed Result<void>, Result<bool>,
// Result<double> and so on, so it must convert to each of those result types.
Failure<std::string> no_window(const std::string& label) {
    return fail(NO_WINDOW + label);
}

// GTK titles and GVariant "s" strings need valid UTF-8. Valid text is returned unchanged.
// Otherwise g_utf8_make_valid replaces each invalid sequence with U+FFFD, so the output is always
// usable for those APIs.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return text;
    }
    // g_utf8_make_valid returns a newly allocated string, so it is copied into the std::string and
    // then freed.
    char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(fixed);
    g_free(fixed);
    return result;
}

// Resolves the running binary through /proc/self/exe. On failure it returns an empty path, so the
// default extension folder becomes the relative path "../lib/…" instead of an absolute one.
std::filesystem::path executable_dir() {
    char buffer[PATH_MAX];
    // readlink does not write a terminating NUL, so one byte is kept free for it, and a length of
    // zero or less counts as a failure.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path();
}

// One answer of the command bridge. The reply may come from any thread and is
// sent once, on the main thread; a call left unanswered is rejected rather
// than leaving the page's promise pending forever.
class BridgeReply {
public:
    // Takes its own reference on the message so the reply can still be sent after the signal
    // handler that received it has returned.
    explicit BridgeReply(WebKitUserMessage* message)
        : m_message(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    // Whichever comes first, send or destruction, wins the exchange. A reply that was never sent
    // is rejected with bridge::NO_ANSWER, so the page's promise always settles.
    ~BridgeReply() {
        if (!m_sent.exchange(true)) {
            post(false, bridge::NO_ANSWER);
        } else if (m_message != nullptr) {
            post_unref();
        }
    }
    BridgeReply(const BridgeReply&) = delete;
    BridgeReply& operator=(const BridgeReply&) = delete;

    void send(Result<std::string> result) {
        // Only the first call posts anything; later calls, even from other threads, return at once
        // because the atomic exchange has already set m_sent.
        if (m_sent.exchange(true)) {
            return;
        }
        if (result.ok()) {
            // Both success text and error text are sanitized, because g_variant_new with "(bs)"
            // requires valid UTF-8.
            post(true, valid_utf8(result.value()));
        } else {
            post(false, valid_utf8(result.error()));
        }
    }

private:
    // Carries the message reference, the outcome and the text to the main thread; the destroy
    // notify of the invoked source frees it.
    struct Pending {
        WebKitUserMessage* message;
        bool ok;
        std::string text;
    };
    // Owned reference to the page's message; it becomes null as soon as post or post_unref takes
    // it.
    WebKitUserMessage* m_message;
    // Atomic because send may run on a worker thread while the destructor runs on another thread.
    std::atomic<bool> m_sent{false};

    void post(bool ok, std::string text) {
        // std::exchange moves the message reference into Pending and leaves m_message null, so the
        // destructor cannot release it a second time.
        auto* pending = new Pending{std::exchange(m_message, nullptr), ok, std::move(text)};
        // With a null context this targets the default main context. The callback runs at once if
        // the calling thread owns that context, and is queued otherwise. The destroy notify always
        // drops the message reference and frees Pending, whether or not the callback ran.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<Pending*>(data);
                WebKitUserMessage* reply = webkit_user_message_new(
                    bridge::REPLY_MESSAGE,
                    g_variant_new("(bs)", pending->ok, pending->text.c_str()));
                webkit_user_message_send_reply(pending->message, reply);
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                g_object_unref(pending->message);
                delete pending;
            });
    }
    // Drops the message reference on the main thread by queuing a no-op source whose destroy
    // notify is g_object_unref.
    void post_unref() {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
            std::exchange(m_message, nullptr), g_object_unref);
    }
};

// The window's inner size in logical pixels.
std::pair<int, int> logical_size(const GtkShell::Window* window) {
    // Starts at 0 so the function still returns a size if GTK writes nothing.
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    return {width, height};
}

// Reads the Content-Disposition type case-insensitively. Only "attachment" counts: "inline", a
// missing header or a response without HTTP headers all give false.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) {
        return false;
    }
    char* disposition = nullptr;
    bool attachment = false;
    if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
    }
    return attachment;
}

// What WebKit says about a navigation action. WebKitGTK 4.1 asks for every
// frame's navigations alike and does not say which frame one targets (its
// frame name stays empty even for named frames): the frame is unknown, unless
// the page shows a frame element loading the address (see
// check_frame_then_decide).
NavigationRequest navigation_request(WebKitNavigationAction* action) {
    // Every request starts as Frame::Unknown; only check_frame_then_decide later sets Frame::Sub.
    NavigationRequest request;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without a URI becomes the empty string, so handlers never receive a null pointer.
    request.url = uri != nullptr ? uri : "";
    request.frame = Frame::Unknown;
    request.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    return request;
}

// Whether `url` may be handed to the desktop: a web address of another
// origin than the page `view` shows, or a mail or telephone address.
bool may_leave_page(WebKitWebView* view, const std::string& url) {
    GUri* target = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (target == nullptr) {
        return false;
    }
    const char* scheme = g_uri_get_scheme(target);
    bool leaves =
        g_ascii_strcasecmp(scheme, "mailto") == 0 || g_ascii_strcasecmp(scheme, "tel") == 0;
    if (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) {
        const char* page = webkit_web_view_get_uri(view);
        GUri* current = page != nullptr ? g_uri_parse(page, G_URI_FLAGS_NONE, nullptr) : nullptr;
        leaves = current == nullptr || g_uri_get_host(current) == nullptr ||
                 g_ascii_strcasecmp(scheme, g_uri_get_scheme(current)) != 0 ||
                 g_ascii_strcasecmp(g_uri_get_host(target), g_uri_get_host(current)) != 0 ||
                 g_uri_get_port(target) != g_uri_get_port(current);
        if (current != nullptr) {
            g_uri_unref(current);
        }
    }
    g_uri_unref(target);
    return leaves;
}

// Whether `url` names the reserved settings route, which a page's refresh
// must not reach.
bool names_settings_route(const std::string& url) {
    // G_URI_FLAGS_ENCODED keeps percent escapes, so the path is compared exactly as written. The
    // query and fragment are not part of the path, so "route?x" still matches, while a
    // trailing-slash variant does not.
    GUri* target = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (target == nullptr) {
        return false;
    }
    bool named = g_uri_get_path(target) == SERVER_SETTINGS_ROUTE;
    g_uri_unref(target);
    return named;
}

// Finds out, in the page, what is loading `url`: "frame" when a frame element
// of the page (or of its same-origin frames) is, "refresh" when the page's
// refresh instruction names it (a redirect the engine does not report as
// one), "" otherwise. Runs in a script world of its own, out of the page
// scripts' reach.
std::string page_loading_script(const std::string& url) {
    // g_strescape escapes quotes and backslashes so the URL can sit inside the double-quoted
    // string literal. The script walks iframe and frame elements recursively, skipping
    // cross-origin documents whose access throws. It then checks meta refresh targets, resolved
    // against document.baseURI, against the same URL. The frame test runs first, so an address
    // that matches both answers "frame".
    char* quoted = g_strescape(url.c_str(), nullptr);
    std::string script =
        std::string(
            "(function(u){function f(d){try{for(const e of "
            "d.querySelectorAll('iframe,frame')){if(e.src===u)return true;"
            "try{if(e.contentDocument&&f(e.contentDocument))return true;}catch(x){}}}"
            "catch(x){}return false;}"
            "function r(){for(const m of document.querySelectorAll('meta[http-equiv]')){"
            "if(m.httpEquiv.toLowerCase()!=='refresh')continue;"
            "const c=m.content,i=c.search(/url\\s*=/i);if(i<0)continue;"
            "const t=c.slice(i).replace(/^url\\s*=\\s*/i,'').trim().replace(/^['\"]|['\"]$/g,'');"
            "try{if(new URL(t,document.baseURI).href===u)return true;}catch(x){}}return false;}"
            "return f(document)?'frame':r()?'refresh':'';})(\"") +
        quoted + "\")";
    g_free(quoted);
    return script;
}

// The extension lists of the EGL devices of the machine, without opening a
// display or loading a driver; nullopt when EGL cannot list them.
std::optional<std::vector<std::string>> egl_devices() {
    // Device enumeration needs the client extension string on EGL_NO_DISPLAY. Without it, or
    // without the two entry points, nothing can be listed.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client == nullptr ||
        std::string_view(client).find("EGL_EXT_device_enumeration") == std::string_view::npos) {
        return std::nullopt;
    }
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLint count = 0;
    // The count is queried first and the array filled second. A count of zero also gives nullopt,
    // so "no devices" and "cannot list" look the same to the caller.
    if (query_devices == nullptr || query_string == nullptr ||
        query_devices(0, nullptr, &count) != EGL_TRUE || count <= 0) {
        return std::nullopt;
    }
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (query_devices(count, devices.data(), &count) != EGL_TRUE) {
        return std::nullopt;
    }
    std::vector<std::string> lists;
    for (EGLint i = 0; i < count; ++i) {
        // A device without an extension string is recorded as an empty string, so the list keeps
        // one entry per device in device order.
        const char* extensions = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
        lists.emplace_back(extensions != nullptr ? extensions : "");
    }
    return lists;
}

}  // namespace

// A choice in RENDERING_VARIABLE, or WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE, skips the EGL
// probe and leaves devices as nullopt. choose_render_path weighs whichever facts were gathered.
RenderPath detect_render_path() {
    RenderFacts facts;
    if (const char* choice = g_getenv(std::string(RENDERING_VARIABLE).c_str())) {
        facts.user_choice = choice;
    }
    facts.engine_variable_set = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr;
    if (!facts.user_choice && !facts.engine_variable_set) {
        facts.devices = egl_devices();
    }
    return choose_render_path(facts);
}

// m_render_path is computed in the member initializer, before the web context exists. Empty folder
// options fall back to APP_ID/webkit under the XDG data and cache folders.
GtkShell::GtkShell(GtkApplication* app, GtkShellOptions options)
    : m_app(app), m_options(std::move(options)), m_render_path(detect_render_path()) {
    // The shell keeps its own reference on the application; the destructor releases it last.
    g_object_ref(m_app);
    std::filesystem::path data_dir = m_options.data_dir;
    if (data_dir.empty()) {
        data_dir = std::filesystem::path(g_get_user_data_dir()) / std::string(APP_ID) / "webkit";
    }
    std::filesystem::path cache_dir = m_options.cache_dir;
    if (cache_dir.empty()) {
        cache_dir = std::filesystem::path(g_get_user_cache_dir()) / std::string(APP_ID) / "webkit";
    }
    // The context takes its own reference on the data manager, so the local reference is dropped
    // right after the context is created.
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    std::filesystem::path extensions = m_options.web_extensions_dir;
    if (extensions.empty()) {
        // The default extension folder is found relative to the binary and then normalized. For
        // example, /usr/bin/app gives /usr/lib/tavo-lorvak/web-extensions.
        extensions = executable_dir() / ".." / "lib" / "tavo-lorvak" / "web-extensions";
    }
    webkit_web_context_set_web_extensions_directory(m_context,
                                                    extensions.lexically_normal().c_str());
    webkit_web_context_set_sandbox_enabled(m_context, TRUE);
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

    WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(m_context);
    // The data folder is created private to the user (0700) before the cookie database is placed
    // inside it, so the SQLite file has a folder to open in.
    g_mkdir_with_parents(data_dir.c_str(), 0700);
    webkit_cookie_manager_set_persistent_storage(cookies, (data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    std::string scheme(LOCAL_SCHEME);
    // Every request on LOCAL_SCHEME from any view of this context is answered by on_local_request.
    webkit_web_context_register_uri_scheme(m_context, scheme.c_str(), on_local_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    // Registering the scheme as secure lets its pages count as a secure context. CORS-enabled lets
    // their fetches use the usual cross-origin rules instead of being refused outright.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Connected on the context rather than per view, so downloads from every view pass through
    // on_download_started; the destructor disconnects it by data.
    g_signal_connect(m_context, "download-started", G_CALLBACK(on_download_started), this);

    // The French dictionary takes tens of milliseconds to load: it waits for
    // the first page of the platform, or for this long at most.
    m_spelling_timer = g_timeout_add_seconds(SPELLING_DELAY_SECONDS, spelling_due, this);

#ifdef TAVO_TEST_SEAMS
    // Tests and demos only: trust one throwaway CA in the windows.
    if (const char* ca_file = g_getenv("TAVO_LORVAK_TEST_CA_FILE");
        ca_file != nullptr && *ca_file) {
        // A file that cannot be read leaves m_test_ca null, and allow_test_ca then refuses every
        // certificate error.
        m_test_ca = g_tls_certificate_new_from_file(ca_file, nullptr);
    }
#endif
    add_standard_actions();
    add_notification_action();
}

// Windows are destroyed first, while the context still exists. The spelling timer is removed so
// spelling_due cannot fire with a dangling this. The context's handlers are disconnected before
// the references are released, with the application last.
GtkShell::~GtkShell() {
    close_all();
    g_clear_handle_id(&m_spelling_timer, g_source_remove);
    g_signal_handlers_disconnect_by_data(m_context, this);
    g_clear_object(&m_test_ca);
    g_object_unref(m_context);
    g_object_unref(m_app);
}

GtkShell::Window* GtkShell::find(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

// Also matches the preloaded view, which is not in m_windows, so callbacks for a page being loaded
// ahead can still find their record. Otherwise it is a linear scan over the windows.
GtkShell::Window* GtkShell::find(WebKitWebView* view) const {
    if (m_preloaded != nullptr && m_preloaded->view == view) {
        return m_preloaded.get();
    }
    for (const auto& [label, window] : m_windows) {
        if (window->view == view) {
            return window.get();
        }
    }
    return nullptr;
}

// Null when no window is active or when the active window is not one of this shell's windows.
GtkShell::Window* GtkShell::active_window() const {
    GtkWindow* active = gtk_application_get_active_window(m_app);
    for (const auto& [label, window] : m_windows) {
        if (GTK_WINDOW(window->window) == active) {
            return window.get();
        }
    }
    return nullptr;
}

// An empty label and a label already in use are both rejected before anything is built, so nothing
// needs undoing on those failures.
Result<void> GtkShell::create_window(WindowBuilder builder) {
    if (builder.label.empty()) {
        return fail("Fenêtre sans nom.");
    }
    if (find(builder.label) != nullptr) {
        return fail("Une fenêtre porte déjà ce nom : " + builder.label);
    }
    // The page loaded ahead for this window, if it is this very page.
    std::unique_ptr<Window> window = take_preloaded(builder);
    const bool loaded_ahead = window != nullptr;
    if (!loaded_ahead) {
        window = new_window_record(builder);
    }
    // Handlers come from the builder in both cases, replacing any that a preloaded record carried.
    window->handlers = std::move(builder.handlers);

    window->window = gtk_application_window_new(m_app);
    GtkWindow* native = GTK_WINDOW(window->window);
    gtk_window_set_title(native, valid_utf8(builder.title).c_str());
    place_on_screen(*window, builder.inner_size, builder.min_inner_size);
    if (builder.maximized) {
        gtk_window_maximize(native);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    // From here the view lives only as long as its GTK window, so record->view must not be used
    // after the destroy signal.
    g_object_unref(window->view);  // the window holds it now

    Window* raw = window.get();
    // All three signals receive the raw record pointer. It stays valid until forget hands the
    // record to an idle callback after the window's destruction.
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);

    arm_release(*raw, std::move(builder.release_when_hidden));
    // The label is still intact in the builder, because only the handlers and release_when_hidden
    // were moved out of it.
    m_windows.emplace(builder.label, std::move(window));
    // Only a fresh view is told to load; a preloaded view already holds the page, and loading it
    // again would throw that page away. The load starts after the record is registered, so load
    // signals find it by label.
    if (!loaded_ahead) {
        webkit_web_view_load_uri(raw->view, builder.url.c_str());
    }
    gtk_widget_show_all(raw->window);
    // A preloaded page that has already finished will not report loading again, so
    // spelling_after_page is started here directly.
    if (loaded_ahead && !webkit_web_view_is_loading(raw->view)) {
        spelling_after_page(*raw);
    }
    // What the page loaded ahead named itself reaches the window now.
    if (loaded_ahead && webkit_web_view_get_title(raw->view) != nullptr) {
        // Titles that arrived while preloading were not passed on, so on_title is called here by
        // hand to replay the current one.
        on_title(G_OBJECT(raw->view), nullptr, raw);
    }
    return {};
}

// Every view signal receives the raw Window pointer; load-changed is forwarded to
// page_load_changed on the owning shell.
void GtkShell::connect_view(Window& window) {
    Window* raw = &window;
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(window.view, "notify::title", G_CALLBACK(on_title), raw);
    g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission_request), raw);
    g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_user_message), raw);
    g_signal_connect(window.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), raw);
    g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(window.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         window->shell->page_load_changed(*window, event);
                     }),
                     raw);
    // A crashed web process would leave a blank window: load the page again.
    g_signal_connect(window.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         // A process ended on purpose through the WebKit API is left alone; only
                         // crashes and other ends lead to a reload.
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             return;
                         }
                         // Out of sight it is simply loaded anew when shown.
                         if (window->wanted_more()) {
                             return;
                         }
                         // Once WebKit has finished with the dead process.
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer data) -> gboolean {
                                 webkit_web_view_reload(WEBKIT_WEB_VIEW(data));
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(view), g_object_unref);
                     }),
                     raw);
}

// Falls back in order: the active window's monitor, then the primary monitor, then the first
// monitor, then an empty WorkArea. The work area excludes panels and docks.
WorkArea GtkShell::target_work_area() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return {};
    }
    // New windows open where the user is working: beside the application's
    // active window, else on the primary monitor.
    GdkMonitor* monitor = nullptr;
    if (GtkWindow* active = gtk_application_get_active_window(m_app)) {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(active))) {
            monitor = gdk_display_get_monitor_at_window(display, gdk);
        }
    }
    if (monitor == nullptr) {
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return {};
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return WorkArea{static_cast<double>(area.x), static_cast<double>(area.y),
                    static_cast<double>(area.width), static_cast<double>(area.height)};
}

// Sizes are rounded to the nearest pixel, so 1279.6 becomes 1280. The rounded size is remembered
// in created_width and created_height for was_resized. A placement with a zero side sets no
// default size.
void GtkShell::place_on_screen(Window& window, LogicalSize size,
                               std::optional<LogicalSize> min_size) {
    GtkWindow* native = GTK_WINDOW(window.window);
    WindowPlacement placement = fit_window(size, min_size, target_work_area());
    if (placement.size.width > 0 && placement.size.height > 0) {
        window.created_width = static_cast<int>(placement.size.width + 0.5);
        window.created_height = static_cast<int>(placement.size.height + 0.5);
        gtk_window_set_default_size(native, window.created_width, window.created_height);
    }
    if (placement.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(placement.min_size->width + 0.5);
        geometry.min_height = static_cast<int>(placement.min_size->height + 0.5);
        gtk_window_set_geometry_hints(native, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // Only a window that fills the screen along one side needs a place of its
    // own (under the panels); the desktop places the others. Wayland
    // compositors place every window themselves and ignore this.
    if (placement.position) {
        gtk_window_move(native, static_cast<int>(placement.position->x),
                        static_cast<int>(placement.position->y));
    }
}

// The record is erased only if the map entry for its label is this very record, so a newer window
// under the same label is never removed. The preloaded record is not in the map and is left
// untouched.
void GtkShell::forget(Window* window) {
    auto it = m_windows.find(window->label);
    if (it != m_windows.end() && it->second.get() == window) {
        // Handlers may still be on the stack (a close handler that ran just
        // before the destruction): free the record once the loop is idle.
        Window* released = it->second.release();
        m_windows.erase(it);
        disarm_release(*released);
        // The record is deleted on the next idle pass, after every signal handler still on the
        // stack for it has returned.
        g_idle_add(
            [](gpointer data) -> gboolean {
                delete static_cast<Window*>(data);
                return G_SOURCE_REMOVE;
            },
            released);
    }
}

#ifdef TAVO_TEST_SEAMS
// Start-up benchmark only: every view reports the first frame of each of its
// documents into the file named by TAVO_LORVAK_TEST_BENCH_READY_FILE.
void GtkShell::arm_startup_probe(WebKitUserContentManager* content) {
    // The probe is armed only when the variable names a non-empty file.
    const char* file = g_getenv("TAVO_LORVAK_TEST_BENCH_READY_FILE");
    if (file != nullptr && *file != '\0') {
        arm_startup_probe_into(content, file);
    }
}
#endif

bool GtkShell::has_window(const std::string& label) const {
    return find(label) != nullptr;
}

// Returns copies, so callers can keep iterating while windows close and forget erases entries.
std::vector<std::string> GtkShell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : m_windows) {
        labels.push_back(label);
    }
    return labels;
}

Result<std::string> GtkShell::current_url(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    const char* uri = webkit_web_view_get_uri(window->view);
    // A view that has not loaded anything yet reports an empty string rather than a failure.
    return std::string(uri != nullptr ? uri : "");
}

Result<void> GtkShell::navigate(const std::string& label, const std::string& url) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    webkit_web_view_load_uri(window->view, url.c_str());
    return {};
}

Result<void> GtkShell::unminimize(const std::string& label) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
}

Result<void> GtkShell::show(const std::string& label) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    // While quit runs, close handlers that try to show another window are ignored; hide and focus
    // still work.
    if (!m_quitting) {
        gtk_widget_show(window->window);
    }
    return {};
}

Result<void> GtkShell::hide(const std::string& label) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    gtk_widget_hide(window->window);
    return {};
}

Result<void> GtkShell::focus(const std::string& label) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

Result<bool> GtkShell::is_maximized(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window->window)));
}

Result<bool> GtkShell::is_focused(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window->window)));
}

Result<bool> GtkShell::is_visible(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    return static_cast<bool>(gtk_widget_get_visible(window->window));
}

Result<double> GtkShell::scale_factor(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    // GTK's integer scale factor, for example 2 on a doubled display; fractional desktop scaling
    // is not reflected in it.
    return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

Result<PhysicalSize> GtkShell::inner_size(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    auto [width, height] = logical_size(window);
    // Widened to int64_t before multiplying, so for example 800×600 at scale 2 gives 1600×1200
    // without int overflow.
    int64_t scale = gtk_widget_get_scale_factor(window->window);
    return PhysicalSize{width * scale, height * scale};
}

Result<bool> GtkShell::was_resized(const std::string& label) const {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    auto [width, height] = logical_size(window);
    // Compares the current size with the rounded size set at creation. A window that is 1280×800
    // when made and then maximized reports true.
    return width != window->created_width || height != window->created_height;
}

Result<void> GtkShell::set_zoom(const std::string& label, double factor) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    // Written as !(factor > 0) so NaN is rejected along with zero and negative factors.
    if (!(factor > 0)) {
        return fail("Facteur de zoom invalide.");
    }
    webkit_web_view_set_zoom_level(window->view, factor);
    return {};
}

Result<void> GtkShell::set_title(const std::string& label, const std::string& title) {
    Window* window = find(label);
    if (window == nullptr) {
        return no_window(label);
    }
    gtk_window_set_title(GTK_WINDOW(window->window), valid_utf8(title).c_str());
    return {};
}

void GtkShell::evaluate_script(const std::string& label, const std::string& script) {
    Window* window = find(label);
    // An unknown label drops the script silently. When hold_script returns true, the script is
    // kept by hold_script and is not evaluated now.
    if (window == nullptr || hold_script(*window, script)) {
        return;
    }
    // Fire-and-forget in the page's main world: the result and any script error are discarded.
    webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::set_command_handler(CommandHandler handler) {
    m_command_handler = std::move(handler);
}

void GtkShell::request_close(const std::string& label) {
    if (Window* window = find(label)) {
        // gtk_window_close goes through delete-event, so the window's close_requested handler can
        // still cancel; an unknown label does nothing.
        gtk_window_close(GTK_WINDOW(window->window));
    }
}

void GtkShell::quit() {
    // A handler would bring a hidden window back (closing the platform shows
    // the launcher): nothing appears while the application ends.
    m_quitting = true;
    // Works from a snapshot of labels and looks each one up again, because a close handler may
    // close or replace windows. Each handler's decision is discarded, and close_all destroys every
    // window regardless.
    std::vector<std::string> labels = window_labels();
    for (const std::string& label : labels) {
        Window* window = find(label);
        if (window != nullptr && window->handlers.close_requested) {
            // A copy: the handler may change the window's handlers.
            auto handler = window->handlers.close_requested;
            call_guarded([&] { (void)handler(); });
        }
    }
    close_all();
    m_quitting = false;
}

void GtkShell::close_all() {
    // Widgets are collected first because each gtk_widget_destroy leads to on_destroy and forget,
    // which erase from m_windows during the loop.
    std::vector<GtkWidget*> widgets;
    for (const auto& [label, window] : m_windows) {
        widgets.push_back(window->window);
    }
    for (GtkWidget* widget : widgets) {
        gtk_widget_destroy(widget);
    }
    // Pages that were preloaded or held spare go away too, so no view outlives the windows.
    drop_preloaded();
    drop_spare_view();
}

GtkWindow* GtkShell::native_window(const std::string& label) const {
    Window* window = find(label);
    return window == nullptr ? nullptr : GTK_WINDOW(window->window);
}

WebKitWebView* GtkShell::web_view(const std::string& label) const {
    Window* window = find(label);
    return window == nullptr ? nullptr : window->view;
}

// Window events.

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->forget(window);
}

// Returning TRUE stops GTK from destroying the window. With no handler, or a handler that fails
// inside call_guarded, the decision stays Proceed and the window closes.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    CloseDecision decision = CloseDecision::Proceed;
    if (window->handlers.close_requested) {
        call_guarded([&] { decision = window->handlers.close_requested(); });
    }
    return decision == CloseDecision::Cancel ? TRUE : FALSE;
}

gboolean GtkShell::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    // Clears any attention request once the user focuses the window; FALSE lets GTK's own handling
    // continue.
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

void GtkShell::decide_navigation_now(Window* window, WebKitPolicyDecision* decision,
                                     const NavigationRequest& request) {
    // Without a navigation handler every navigation is allowed.
    bool allowed = true;
    if (window->handlers.navigation) {
        // A handler that fails keeps the page where it is.
        allowed = false;
        call_guarded(
            [&] { allowed = window->handlers.navigation(request) == NavigationDecision::Allow; });
    }
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
        // What the page wanted may have been the user's business: shown, it
        // is loaded anew and asks again.
        (void)window->wanted_more();
    }
}

void GtkShell::check_frame_then_decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       NavigationRequest request) {
    // Keeps its own reference on the decision so WebKit waits until the script answers; the
    // callback takes ownership of the whole record through unique_ptr.
    struct Pending {
        GtkShell* shell;
        WebKitPolicyDecision* decision;
        NavigationRequest request;
    };
    std::string script = page_loading_script(request.url);
    auto* pending =
        new Pending{this, WEBKIT_POLICY_DECISION(g_object_ref(decision)), std::move(request)};
    // Runs in the named world "tavo-frames", apart from the page's own scripts, with no
    // cancellable.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), "tavo-frames", nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            auto* view = WEBKIT_WEB_VIEW(source);
            // An evaluation error or a non-string result leaves loader empty, and the request is
            // decided as an unknown frame that is not a redirect.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
            std::string loader;
            if (value != nullptr && jsc_value_is_string(value)) {
                char* text = jsc_value_to_string(value);
                loader = text;
                g_free(text);
            }
            g_clear_object(&value);
            // "frame" marks a subframe load, and "refresh" marks a redirect; an empty answer also
            // clears any earlier redirect flag.
            pending->request.frame = loader == "frame" ? Frame::Sub : Frame::Unknown;
            pending->request.redirect = loader == "refresh";
            // The window may have closed meanwhile.
            if (Window* window = pending->shell->find(view)) {
                decide_navigation_now(window, pending->decision, pending->request);
            } else {
                webkit_policy_decision_ignore(pending->decision);
            }
            g_object_unref(pending->decision);
        },
        pending);
}

// Returning TRUE tells WebKit that the decision is taken here, now or later; FALSE keeps WebKit's
// default.
gboolean GtkShell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            NavigationRequest request = navigation_request(action);
            // A page's frames load other sites without any gesture (embedded
            // players, maps), and its refresh instruction may name the
            // settings route: ask the page what is loading the address.
            if (window->handlers.navigation && !request.user_gesture && !request.redirect &&
                (may_leave_page(view, request.url) || names_settings_route(request.url))) {
                window->shell->check_frame_then_decide(view, decision, std::move(request));
                return TRUE;
            }
            decide_navigation_now(window, decision, request);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            NavigationRequest request = navigation_request(action);
            // The web view never opens windows itself.
            webkit_policy_decision_ignore(decision);
            // The new-window handler is called only if the window is not asking to be reloaded
            // when shown.
            if (!window->wanted_more() && window->handlers.new_window) {
                call_guarded([&] { window->handlers.new_window(request); });
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response =
                webkit_response_policy_decision_get_response(response_decision);
            // A MIME type the view cannot show, or an explicit attachment, turns into a download,
            // which then passes through on_download_started.
            if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
                is_attachment(response)) {
                webkit_policy_decision_download(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // window.open() arrives here without a new-window decision. A view
    // returned from here would have to share the opener's process; the
    // application opens pop-ups itself, as ordinary windows, instead.
    if (!window->wanted_more() && window->handlers.new_window) {
        call_guarded([&] { window->handlers.new_window(navigation_request(action)); });
    }
    return nullptr;
}

void GtkShell::on_title(GObject* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Out of sight the title waits: the window is given it when shown.
    if (window->handlers.title_changed && !window->preloading) {
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        std::string text = title != nullptr ? title : "";
        call_guarded([&] { window->handlers.title_changed(text); });
    }
}

gboolean GtkShell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Messages with other names return FALSE so other handlers may take them.
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::COMMAND_MESSAGE) != 0) {
        return FALSE;
    }
    // Shared so that every copy of the reply callback keeps it alive. When the last copy is
    // destroyed unanswered, BridgeReply's destructor rejects the call.
    auto reply = std::make_shared<BridgeReply>(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // A missing or mistyped payload, or no command handler, is answered at once with
    // bridge::UNAVAILABLE.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")) ||
        !window->shell->m_command_handler) {
        reply->send(fail(bridge::UNAVAILABLE));
        return TRUE;
    }
    const char* name = nullptr;
    const char* args = nullptr;
    const char* page = nullptr;
    // The "&s" format borrows the strings from the variant instead of copying them. The tuple
    // order is name, arguments, page, and CommandCall takes label, page, name, arguments.
    g_variant_get(parameters, "(&s&s&s)", &name, &args, &page);
    CommandCall call{window->label, page, name, args};
    // A handler that fails answers nothing; the reply's owner rejects the call.
    call_guarded([&] {
        window->shell->m_command_handler(
            call, [reply](Result<std::string> result) { reply->send(std::move(result)); });
    });
    return TRUE;
}

gboolean GtkShell::on_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags flags, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A TRUE result tells WebKit the error is handled; with FALSE the load fails as usual.
    gboolean handled = allow_test_ca(view, uri, certificate, flags, data);
    // Out of sight the page fails: shown, it is loaded anew and fails there.
    if (!handled) {
        (void)window->wanted_more();
    }
    return handled;
}

// Accepts a certificate only when m_test_ca exists and the certificate verifies against it with no
// flags. It then allows that certificate for the URI's host on the shared context and loads the
// URI again.
gboolean GtkShell::allow_test_ca(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                 GTlsCertificateFlags, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GTlsCertificate* ca = window->shell->m_test_ca;
    if (ca == nullptr || certificate == nullptr) {
        return FALSE;
    }
    if (g_tls_certificate_verify(certificate, nullptr, ca) != 0) {
        return FALSE;
    }
    // A URI without a host cannot have an exception, so it is refused.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr || g_uri_get_host(parsed) == nullptr) {
        if (parsed != nullptr) {
            g_uri_unref(parsed);
        }
        return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(window->shell->m_context, certificate,
                                                      g_uri_get_host(parsed));
    g_uri_unref(parsed);
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

// Downloads.

namespace {

void download_failed(WebKitDownload*, GError*, gpointer data) {
    // Only marks the failure; download_finished reports it and frees the record.
    static_cast<GtkShell::Download*>(data)->failed = true;
}

// WebKit reports a transfer that the server cut short as finished. With the
// length announced (and no content coding, whose length is another one), a
// shorter file is a failed download.
bool cut_short(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (response == nullptr) {
        return false;
    }
    guint64 announced = webkit_uri_response_get_content_length(response);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* coding =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    if (announced == 0 || (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0)) {
        return false;
    }
    return webkit_download_get_received_data_length(download) < announced;
}

// WebKit emits finished after failed as well, so the record is freed only here. The handler
// reports success only when failed never fired and the file is not short.
void download_finished(WebKitDownload* download, gpointer data) {
    auto* record = static_cast<GtkShell::Download*>(data);
    if (record->handlers.download_finished) {
        DownloadFinished finished;
        finished.url = record->url;
        finished.success = !record->failed && !cut_short(download);
        if (const char* destination = webkit_download_get_destination(download)) {
            char* path = g_filename_from_uri(destination, nullptr, nullptr);
            // The destination is a file URI. It is turned into a local path, or kept as written if
            // it cannot be converted.
            finished.destination = path != nullptr ? path : destination;
            g_free(path);
        }
        call_guarded([&] { record->handlers.download_finished(finished); });
    }
    // Disconnected before deletion so no later signal from the download can reach the freed
    // record.
    g_signal_handlers_disconnect_by_data(download, record);
    delete record;
}

// Always returns TRUE, because the destination is decided here, and cancelling counts as a
// decision. The handler's answer must be an absolute path: "" or "downloads/a.pdf" cancels the
// download, while "/tmp/a.pdf" is used.
gboolean download_decide_destination(WebKitDownload* download, const char* suggested,
                                     gpointer data) {
    auto* record = static_cast<GtkShell::Download*>(data);
    std::string destination;
    if (record->handlers.download_requested) {
        call_guarded([&] {
            destination = record->handlers.download_requested(
                DownloadRequested{record->url, suggested != nullptr ? suggested : ""});
        });
    }
    if (destination.empty() || destination.front() != '/') {
        webkit_download_cancel(download);
        return TRUE;
    }
    char* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The application reserved this name (an empty file) before answering.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

}  // namespace

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // The view may belong to no known record, for example a view that has already closed, and
    // window is then null.
    Window* window = shell->find(webkit_download_get_web_view(download));
    // Nothing is saved for a page nobody has seen yet.
    if (window != nullptr && window->wanted_more()) {
        webkit_download_cancel(download);
        return;
    }
    // Freed by download_finished. Handlers are copied rather than referenced, so the download
    // outlives its window safely.
    auto* record = new Download{shell, {}, {}, false};
    if (WebKitURIRequest* request = webkit_download_get_request(download)) {
        record->url = webkit_uri_request_get_uri(request);
    }
    // A download whose view is unknown keeps empty handlers. decide-destination then gets no path
    // and cancels it.
    if (window != nullptr) {
        record->handlers = window->handlers;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(download_decide_destination),
                     record);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), record);
    g_signal_connect(download, "finished", G_CALLBACK(download_finished), record);
}

// The local scheme: the embedded launcher files.

void GtkShell::on_local_request(WebKitURISchemeRequest* request, gpointer) {
    const EmbeddedFile* file = nullptr;
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), std::string(LOCAL_HOST).c_str()) == 0) {
        // Percent escapes are decoded, so "%20" in a name matches a space; a null result falls
        // through to the 404 answer.
        char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
        if (path != nullptr) {
            std::string_view relative(path);
            while (!relative.empty() && relative.front() == '/') {
                relative.remove_prefix(1);
            }
            file = find_embedded_file(relative.empty() ? std::string_view("index.html") : relative);
            g_free(path);
        }
    }
    if (uri != nullptr) {
        g_uri_unref(uri);
    }

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    WebKitURISchemeResponse* response = nullptr;
    if (file == nullptr) {
        static constexpr std::string_view body = "Introuvable.";
        // The stream reads the bytes without copying them (no destroy notify). This works because
        // the body is a static string, and embedded files are likewise not freed while the stream
        // exists.
        GInputStream* stream =
            g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
        response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    } else {
        GInputStream* stream = g_memory_input_stream_new_from_data(
            file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
        response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        std::string type(file->mime_type);
        // Text types get an explicit charset, so "text/css" is served as "text/css;
        // charset=utf-8".
        if (type.starts_with("text/")) {
            type += "; charset=utf-8";
        }
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // The content security policy is attached only to documents served as text/html.
        if (file->mime_type == "text/html") {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        std::string(LOCAL_CSP).c_str());
        }
    }
    // Every answer, including 404, forbids caching, so each request reaches the embedded files
    // again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace tavo
