/*
 * Forwards each window-shell request to the real shell while it lives and answers in its place
 * once closed: requests returning a Result fail with a fixed message, other actions do nothing,
 * queries return empty or false, and a permission question is answered Dismissed. close() nulls
 * the shell pointer and sets a flag in a mutex-guarded state that every guarded reply holds by
 * shared pointer. Replies and main-thread tasks handed over from worker threads after that are
 * dropped instead of reaching a destroyed shell. Apart from close, only run_on_main and guarded
 * replies take the lock.
 */
#include "lib/shell_gate.h"

namespace tavo {

namespace {

constexpr std::string_view MSG_NO_SHELL = "Fenêtres indisponibles.";

// The failure every Result-returning request gives once the gate is closed, whatever the value
// type it is returned as.
Failure<std::string> gone() {
    return fail(std::string(MSG_NO_SHELL));
}

}  // namespace

// The flag is set under the lock, so a guarded reply or a run_on_main call on another thread
// either completes first or sees the gate closed. The pointer is cleared so later main-thread
// calls take their fallback branches.
void ShellGate::close() {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_shell = nullptr;
}

CommandReply ShellGate::guard(CommandReply reply) const {
    // Captures the shared state rather than the gate, so the reply stays callable after the gate
    // is destroyed. Because reply runs with the lock held, close waits for a reply in progress. A
    // reply called after close discards its result.
    return [state = m_state, reply = std::move(reply)](Result<std::string> result) {
        std::lock_guard lock(state->mutex);
        if (!state->closed)
            reply(std::move(result));
    };
}

void ShellGate::run_on_main(std::function<void()> task) {
    std::lock_guard lock(m_state->mutex);
    // Tests the flag, not m_shell, because this may run on worker threads. The lock stops close
    // from nulling m_shell between the test and the post.
    if (!m_state->closed)
        m_shell->run_on_main(std::move(task));
}

Result<void> ShellGate::create_window(WindowBuilder builder) {
    // Main-thread methods like this test m_shell without the lock, since close also runs on the
    // main thread.
    if (!m_shell)
        return gone();
    return m_shell->create_window(std::move(builder));
}

void ShellGate::prepare_window(const std::string& label) {
    if (m_shell)
        m_shell->prepare_window(label);
}

void ShellGate::preload_window(WindowBuilder builder) {
    if (m_shell)
        m_shell->preload_window(std::move(builder));
}

bool ShellGate::has_window(const std::string& label) const {
    // False once closed, the same as for an unknown label.
    return m_shell && m_shell->has_window(label);
}

std::vector<std::string> ShellGate::window_labels() const {
    // Once closed, indistinguishable from a shell with no windows.
    if (!m_shell)
        return {};
    return m_shell->window_labels();
}

Result<std::string> ShellGate::current_url(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->current_url(label);
}

Result<void> ShellGate::navigate(const std::string& label, const std::string& url) {
    if (!m_shell)
        return gone();
    return m_shell->navigate(label, url);
}

Result<void> ShellGate::unminimize(const std::string& label) {
    if (!m_shell)
        return gone();
    return m_shell->unminimize(label);
}

Result<void> ShellGate::show(const std::string& label) {
    if (!m_shell)
        return gone();
    return m_shell->show(label);
}

Result<void> ShellGate::hide(const std::string& label) {
    if (!m_shell)
        return gone();
    return m_shell->hide(label);
}

Result<void> ShellGate::focus(const std::string& label) {
    if (!m_shell)
        return gone();
    return m_shell->focus(label);
}

Result<bool> ShellGate::is_maximized(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->is_maximized(label);
}

Result<bool> ShellGate::is_focused(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->is_focused(label);
}

Result<bool> ShellGate::is_visible(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->is_visible(label);
}

Result<double> ShellGate::scale_factor(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->scale_factor(label);
}

Result<PhysicalSize> ShellGate::inner_size(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->inner_size(label);
}

Result<bool> ShellGate::was_resized(const std::string& label) const {
    if (!m_shell)
        return gone();
    return m_shell->was_resized(label);
}

Result<void> ShellGate::set_zoom(const std::string& label, double factor) {
    if (!m_shell)
        return gone();
    return m_shell->set_zoom(label, factor);
}

Result<void> ShellGate::set_title(const std::string& label, const std::string& title) {
    if (!m_shell)
        return gone();
    return m_shell->set_title(label, title);
}

void ShellGate::ask_permission(const std::string& label, const PermissionQuestion& question,
                               std::function<void(PermissionAnswer)> answer) {
    // Without a shell the callback still runs, at once and on this thread, so a caller waiting for
    // an answer is not left hanging.
    if (m_shell)
        m_shell->ask_permission(label, question, std::move(answer));
    else
        answer(PermissionAnswer::Dismissed);
}

void ShellGate::evaluate_script(const std::string& label, const std::string& script) {
    if (m_shell)
        m_shell->evaluate_script(label, script);
}

void ShellGate::set_command_handler(CommandHandler handler) {
    // Once closed, the handler is discarded without being stored.
    if (m_shell)
        m_shell->set_command_handler(std::move(handler));
}

Result<void> ShellGate::set_menu_bar(std::vector<Submenu> menus,
                                     std::function<void(const std::string& id)> on_activate) {
    if (!m_shell)
        return gone();
    return m_shell->set_menu_bar(std::move(menus), std::move(on_activate));
}

void ShellGate::set_badge(std::optional<int64_t> count) {
    if (m_shell)
        m_shell->set_badge(count);
}

void ShellGate::request_attention(const std::string& label, AttentionLevel level) {
    if (m_shell)
        m_shell->request_attention(label, level);
}

void ShellGate::show_notification(const std::string& title, const std::string& body) {
    if (m_shell)
        m_shell->show_notification(title, body);
}

void ShellGate::launch_uri(const std::string& uri) {
    if (m_shell)
        m_shell->launch_uri(uri);
}

void ShellGate::open_microphone_settings() {
    if (m_shell)
        m_shell->open_microphone_settings();
}

std::optional<std::filesystem::path> ShellGate::download_dir() const {
    // Once closed, indistinguishable from a shell that has no download folder.
    if (!m_shell)
        return std::nullopt;
    return m_shell->download_dir();
}

void ShellGate::restart() {
    if (m_shell)
        m_shell->restart();
}

}  // namespace tavo
