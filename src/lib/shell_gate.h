#pragma once

// The window shell as the application's parts see it. Worker tasks (probes,
// update checks) may finish after the event loop has ended and the real
// shell is gone; once closed, the gate drops what they hand to the main
// thread instead of reaching a destroyed shell.

#include <memory>
#include <mutex>

#include "platform/shell.h"

namespace tavo {

class ShellGate final : public WindowShell {
public:
    explicit ShellGate(WindowShell& shell) : m_shell(&shell), m_state(std::make_shared<State>()) {}

    // Main thread, once the event loop has ended. Later requests do nothing.
    void close();
    // A reply that is dropped once the gate is closed. Thread-safe.
    CommandReply guard(CommandReply reply) const;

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

private:
    struct State {
        std::mutex mutex;
        bool closed = false;
    };

    // Null once closed; only the main thread reads it outside run_on_main.
    WindowShell* m_shell;
    std::shared_ptr<State> m_state;
};

}  // namespace tavo
