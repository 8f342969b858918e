#pragma once

// An in-memory window shell for tests. It keeps windows by label with the
// builder they were made from, records every call in order, lets a test make
// any operation fail, and plays the events a real shell would deliver (close
// requests, navigations, new windows, titles, downloads, commands, menu
// activations) through the handlers the windows were built with.
//
// Handlers always run without the shell's lock held, so they may call back
// into the shell. run_on_main() is thread-safe; the queued tasks run when the
// test calls run_pending().

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tavo {

struct RecordedWindow {
    WindowBuilder builder;  // as created, handlers included
    std::string url;        // the page it shows
    std::string page_title;
    std::string title;  // the native window title
    bool visible = true;
    bool focused = true;
    bool maximized = false;
    bool minimized = false;
    double zoom = 1.0;
    double scale_factor = 1.0;
    PhysicalSize inner_size;    // physical pixels
    PhysicalSize created_size;  // inner_size at creation
};

// One call made on the shell. `op` is the method's name ("show",
// "evaluate_script", ...); `detail` is its main argument as text (the script,
// the address, the count...). `failed` is set when the call returned a failure.
struct ShellCall {
    std::string op;
    std::string label;
    std::string detail;
    bool failed = false;
    friend bool operator==(const ShellCall&, const ShellCall&) = default;
};

struct RecordedNotification {
    std::string title;
    std::string body;
    friend bool operator==(const RecordedNotification&, const RecordedNotification&) = default;
};

struct RecordedAttention {
    std::string label;
    AttentionLevel level;
    friend bool operator==(const RecordedAttention&, const RecordedAttention&) = default;
};

class RecordingShell : public WindowShell {
public:
    RecordingShell();

    // WindowShell.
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

    // Failures. `op` is a method name as recorded in calls(); an empty label
    // makes the operation fail for every window. Failures last until cleared.
    void fail_on(const std::string& op, const std::string& label = {},
                 std::string message = "Opération refusée par le système de fenêtres.");
    void clear_failures();

    // The window, or nullptr. Tests may change its fields (focus, scale, size...).
    RecordedWindow* window(const std::string& label);
    // Removes a window without asking its close handler (as a crash of its view would).
    void destroy_window(const std::string& label);
    void set_download_dir(std::optional<std::filesystem::path> dir);

    // Events.
    // The user asks to close the window: runs its close handler and removes the
    // window when it proceeds (or has no handler). Proceed when there is no window.
    CloseDecision request_close(const std::string& label);
    // A navigation of the window's web view; an allowed main-frame navigation
    // changes the window's page. Allow when the window has no handler; nullopt
    // when there is no such window.
    std::optional<NavigationDecision> simulate_navigation(const std::string& label,
                                                          const NavigationRequest& request);
    // The same for a navigation the user caused (a click) in the main frame or a sub-frame.
    std::optional<NavigationDecision> simulate_navigation(const std::string& label,
                                                          const std::string& url,
                                                          bool main_frame = true);
    void simulate_new_window(const std::string& label, const NavigationRequest& request);
    // A new-window request the user caused (a click).
    void simulate_new_window(const std::string& label, const std::string& url);
    void simulate_title_change(const std::string& label, const std::string& title);
    // The destination the handler chose; empty when it cancelled or there is none.
    std::string simulate_download_requested(const std::string& label,
                                            const DownloadRequested& request);
    void simulate_download_finished(const std::string& label, const DownloadFinished& event);
    // A page command through the stored command handler. False when none is set.
    bool simulate_command(const CommandCall& call, CommandReply reply);
    // A menu item activation through the stored handler. False when none is set.
    bool activate_menu(const std::string& id);
    // A page asks for capture devices; `answer` gets the window's decision.
    // Refused at once when the window has no handler; false when there is no window.
    bool simulate_media_request(const std::string& label, const MediaRequest& request,
                                std::function<void(bool)> answer);
    // The questions asked with ask_permission and not answered yet, oldest first.
    std::vector<PermissionQuestion> open_questions() const;
    // Answers the oldest open question. False when there is none.
    bool answer_question(PermissionAnswer answer);

    // Runs the tasks queued by run_on_main, including those they queue in turn;
    // returns how many ran. Thread-safe.
    std::size_t run_pending();
    std::size_t pending_count() const;

    // What was recorded.
    std::vector<ShellCall> calls() const;
    // The builder of the last page asked to load ahead, handlers included.
    std::optional<WindowBuilder> preloaded() const;
    std::vector<ShellCall> calls(const std::string& label) const;
    // Names of the calls, in order, made on one label (e.g. {"unminimize", "show", "focus"}).
    std::vector<std::string> ops(const std::string& label) const;
    void clear_calls();
    std::vector<std::string> scripts(const std::string& label) const;
    std::vector<std::optional<int64_t>> badges() const;
    std::vector<RecordedAttention> attention_requests() const;
    std::vector<RecordedNotification> notifications() const;
    std::vector<std::string> launched_uris() const;
    int microphone_settings_opened() const;
    int restarts() const;
    std::vector<Submenu> menus() const;
    bool has_command_handler() const;

private:
    std::optional<std::string> failure_for(const std::string& op, const std::string& label) const;
    void record(std::string op, std::string label, std::string detail, bool failed) const;
    template <typename T>
    Result<T> window_query(const char* op, const std::string& label,
                           const std::function<T(const RecordedWindow&)>& read) const;
    Result<void> window_change(const char* op, const std::string& label, std::string detail,
                               const std::function<void(RecordedWindow&)>& change);

    mutable std::recursive_mutex m_mutex;
    std::map<std::string, RecordedWindow> m_windows;
    mutable std::vector<ShellCall> m_calls;
    std::map<std::pair<std::string, std::string>, std::string> m_failures;  // (op, label)
    std::optional<std::filesystem::path> m_download_dir;
    CommandHandler m_command_handler;
    std::vector<Submenu> m_menus;
    std::function<void(const std::string&)> m_menu_handler;
    std::vector<std::optional<int64_t>> m_badges;
    std::vector<RecordedAttention> m_attention;
    std::vector<RecordedNotification> m_notifications;
    std::vector<std::string> m_launched;
    int m_microphone = 0;
    std::deque<std::pair<PermissionQuestion, std::function<void(PermissionAnswer)>>> m_questions;
    int m_restarts = 0;

    std::optional<WindowBuilder> m_preloaded;
    mutable std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
};

}  // namespace tavo
