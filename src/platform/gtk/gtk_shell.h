#pragma once

// The WebKitGTK 4.1 / GTK 3 window shell: one GtkApplicationWindow holding one
// WebKitWebView per label, one web context shared by all windows, the local
// scheme for the embedded files, and the command bridge of local pages.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/notification_text.h"
#include "platform/render_path.h"
#include "platform/shell.h"
#include "platform/window_fit.h"

namespace tavo {

struct GtkShellOptions {
    // Where the bridge's web-process extension lies; empty: beside the
    // executable, in ../lib/tavo-lorvak/web-extensions.
    std::filesystem::path web_extensions_dir;
    // Website data (cookies, storage) and cache; empty: the user's data and
    // cache folders + the application id.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Called by restart(); without it restart() only ends the application.
    std::function<void()> restart;
};

// The drawing path for this run: the user's choice (RENDERING_VARIABLE), else
// what the machine's devices call for.
RenderPath detect_render_path();

class GtkShell final : public WindowShell {
public:
    // `app` must be registered (its start-up has run).
    explicit GtkShell(GtkApplication* app, GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    Result<void> create_window(WindowBuilder builder) override;
    void prepare_window(const std::string& label) override;
    void preload_window(WindowBuilder builder) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    Result<std::string> current_url(const std::string& label) const override;
    Result<void> navigate(const std::string& label, const std::string& url) override;
    Result<void> unminimize(const std::string& label) override;
    Result<void> show(const std::string& label) override;
    Result<void> hide(const std::string& label) override;
    Result<void> focus(const std::string& label) override;
    Result<bool> is_maximized(const std::string& label) const override;
    Result<bool> is_focused(const std::string& label) const override;
    Result<bool> is_visible(const std::string& label) const override;
    Result<double> scale_factor(const std::string& label) const override;
    Result<PhysicalSize> inner_size(const std::string& label) const override;
    Result<bool> was_resized(const std::string& label) const override;
    Result<void> set_zoom(const std::string& label, double factor) override;
    Result<void> set_title(const std::string& label, const std::string& title) override;
    void ask_permission(const std::string& label, const PermissionQuestion& question,
                        std::function<void(PermissionAnswer)> answer) override;
    void evaluate_script(const std::string& label, const std::string& script) override;

    void set_command_handler(CommandHandler handler) override;

    Result<void> set_menu_bar(std::vector<Submenu> menus,
                              std::function<void(const std::string& id)> on_activate) override;
    void set_badge(std::optional<int64_t> count) override;
    void request_attention(const std::string& label, AttentionLevel level) override;
    void show_notification(const std::string& title, const std::string& body) override;
    void launch_uri(const std::string& uri) override;
    void open_microphone_settings() override;
    std::optional<std::filesystem::path> download_dir() const override;
    void restart() override;
    void run_on_main(std::function<void()> task) override;

    // Asks to close a window as the user would (its close handler decides).
    void request_close(const std::string& label);
    // Quitting: runs every window's close handler as if the user closed it
    // (what it saves is saved), then destroys every window whatever it answered.
    void quit();
    // Destroys every window without asking.
    void close_all();

    // For tests and the start-up benchmark.
    GtkWindow* native_window(const std::string& label) const;
    WebKitWebView* web_view(const std::string& label) const;
    WebKitWebView* spare_view() const { return m_spare_view; }
    WebKitWebView* preloaded_view() const;
    WebKitWebContext* web_context() const { return m_context; }
    RenderPath render_path() const { return m_render_path; }
    GtkApplication* application() const { return m_app; }

    struct Window;
    struct Download;

private:
    GtkApplication* m_app;
    GtkShellOptions m_options;
    WebKitWebContext* m_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>> m_windows;
    CommandHandler m_command_handler;
    std::function<void(const std::string&)> m_on_menu;
    std::vector<std::string> m_menu_ids;
    std::vector<std::string> m_menu_actions;
    GTlsCertificate* m_test_ca = nullptr;
    RenderPath m_render_path = RenderPath::EngineDefault;
    bool m_quitting = false;  // in quit(): close handlers show nothing
    // The path GLib's notifications take, found at the first notification.
    std::optional<NotificationPath> m_notification_path;
    // Work done ahead or put off for the first page (gtk_shell_ahead.cpp).
    std::string m_spare_label;  // the window a web view is started ahead for
    WebKitWebView* m_spare_view = nullptr;
    guint m_spare_timer = 0;
    std::unique_ptr<Window> m_preloaded;  // a page loading ahead, out of sight
    guint m_preload_timer = 0;
    guint m_spelling_timer = 0;
    bool m_spelling_soon = false;  // a shown remote page has loaded: the timer is the short one

    Window* find(const std::string& label) const;
    Window* find(WebKitWebView* view) const;
    Window* active_window() const;
    void forget(Window* window);
    void add_standard_actions();
    void add_notification_action();
    void configure_media(WebKitWebView* view);
    WorkArea target_work_area() const;
    void place_on_screen(Window& window, LogicalSize size, std::optional<LogicalSize> min_size);
    void release_shown_only_accels();
    void arm_startup_probe(WebKitUserContentManager* content);
    WebKitWebView* new_web_view();
    WebKitWebView* take_spare_view(const std::string& label);
    void drop_spare_view();
    // A window's record and view (the one started ahead if any), its page
    // script added and its view's signals connected; no window yet.
    std::unique_ptr<Window> new_window_record(const WindowBuilder& builder);
    std::unique_ptr<Window> take_preloaded(const WindowBuilder& builder);
    void drop_preloaded();
    void connect_view(Window& window);
    void enable_spelling();
    // A remote page has loaded in `window`: once it is on screen, spell
    // checking starts a moment later.
    void spelling_after_page(const Window& window);
    // A one-shot GLib source of the shell, whose id is kept in `Id`: runs
    // `Run` once, the id already cleared (so that `Run` may clear it again).
    template <guint GtkShell::*Id, void (GtkShell::*Run)()>
    static gboolean when_due(gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        shell->*Id = 0;
        (shell->*Run)();
        return G_SOURCE_REMOVE;
    }
    static constexpr GSourceFunc spelling_due =
        when_due<&GtkShell::m_spelling_timer, &GtkShell::enable_spelling>;
    void page_load_changed(Window& window, WebKitLoadEvent event);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                   GError* error, gpointer data);
    // Giving a hidden page's memory back (gtk_shell_release.cpp).
    void arm_release(Window& window, std::optional<std::string> script);
    static bool hold_script(Window& window, const std::string& script);
    static void disarm_release(Window& window);
    void run_standard(StandardItem item);

    static void on_destroy(GtkWidget* widget, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void decide_navigation_now(Window* window, WebKitPolicyDecision* decision,
                                      const NavigationRequest& request);
    void check_frame_then_decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 NavigationRequest request);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
    static void on_title(GObject* view, GParamSpec* spec, gpointer data);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer data);
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
    static gboolean on_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                 GTlsCertificateFlags errors, gpointer data);
    static gboolean allow_test_ca(WebKitWebView* view, const char* uri,
                                  GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                  gpointer data);
    static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                    gpointer data);
    static void on_local_request(WebKitURISchemeRequest* request, gpointer data);
};

}  // namespace tavo
