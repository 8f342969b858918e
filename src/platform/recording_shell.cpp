/*
 * Implements the in-memory test shell; all its state is guarded by one recursive mutex. Window
 * operations go through window_query or window_change. These check for an injected failure, then
 * for the window, record a ShellCall, and only then read or change the RecordedWindow. Event
 * simulators copy the window's handler under the lock and call it after the lock is released, so a
 * handler can call back into the shell. Tasks from run_on_main go into a separate queue with its
 * own mutex and run only when run_pending is called.
 */
#include "platform/recording_shell.h"

#include <charconv>
#include <utility>

namespace tavo {

namespace {

std::string missing_window(const std::string& label) {
    return "Fenêtre « " + label + " » introuvable.";
}

std::string format_double(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

RecordingShell::RecordingShell() = default;

// An exact (op, label) entry wins over the wildcard (op, "") entry. For example, with
// fail_on("show") and fail_on("show", "main", "x"), showing "main" fails with "x" and showing any
// other window gets the default message. The mutex is recursive, so this can be called from
// methods that already hold it.
std::optional<std::string> RecordingShell::failure_for(const std::string& op,
                                                       const std::string& label) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_failures.find({op, label}); it != m_failures.end())
        return it->second;
    if (auto it = m_failures.find({op, ""}); it != m_failures.end())
        return it->second;
    return std::nullopt;
}

// Const so that const queries can log; m_calls is mutable for this reason.
void RecordingShell::record(std::string op, std::string label, std::string detail,
                            bool failed) const {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({std::move(op), std::move(label), std::move(detail), failed});
}

// The order is: injected failure, then missing window, then success. Failed reads are recorded
// with an empty detail and failed set, and never call `read`. `read` runs while the lock is held.
template <typename T>
Result<T> RecordingShell::window_query(const char* op, const std::string& label,
                                       const std::function<T(const RecordedWindow&)>& read) const {
    std::lock_guard lock(m_mutex);
    if (auto failure = failure_for(op, label)) {
        record(op, label, {}, true);
        return fail(*failure);
    }
    auto it = m_windows.find(label);
    if (it == m_windows.end()) {
        record(op, label, {}, true);
        return fail(missing_window(label));
    }
    record(op, label, {}, false);
    return read(it->second);
}

// Unlike queries, the detail (such as the URL or title) is recorded even when the call fails.
// `change` runs under the lock, after the call has been recorded.
Result<void> RecordingShell::window_change(const char* op, const std::string& label,
                                           std::string detail,
                                           const std::function<void(RecordedWindow&)>& change) {
    std::lock_guard lock(m_mutex);
    if (auto failure = failure_for(op, label)) {
        record(op, label, std::move(detail), true);
        return fail(*failure);
    }
    auto it = m_windows.find(label);
    if (it == m_windows.end()) {
        record(op, label, std::move(detail), true);
        return fail(missing_window(label));
    }
    record(op, label, std::move(detail), false);
    change(it->second);
    return {};
}

// Records the call and nothing else; no window is created.
void RecordingShell::prepare_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    record("prepare_window", label, "", false);
}

// Each call replaces the previously preloaded builder; the URL goes into the recorded detail.
void RecordingShell::preload_window(WindowBuilder builder) {
    std::lock_guard lock(m_mutex);
    record("preload_window", builder.label, builder.url, false);
    m_preloaded = std::move(builder);
}

std::optional<WindowBuilder> RecordingShell::preloaded() const {
    std::lock_guard lock(m_mutex);
    return m_preloaded;
}

// The label is copied first because `builder` is moved into the window further down.
Result<void> RecordingShell::create_window(WindowBuilder builder) {
    std::lock_guard lock(m_mutex);
    std::string label = builder.label;
    if (auto failure = failure_for("create_window", label)) {
        record("create_window", label, builder.url, true);
        return fail(*failure);
    }
    // A duplicate label fails and leaves the existing window and its handlers untouched.
    if (m_windows.contains(label)) {
        record("create_window", label, builder.url, true);
        return fail("Une fenêtre « " + label + " » existe déjà.");
    }
    record("create_window", label, builder.url, false);
    // The new window starts focused, since RecordedWindow defaults `focused` to true, so every
    // other window loses focus. At most one window stays focused.
    for (auto& [other_label, other] : m_windows)
        other.focused = false;
    RecordedWindow window;
    window.url = builder.url;
    window.title = builder.title;
    window.maximized = builder.maximized;
    window.inner_size = {static_cast<int64_t>(builder.inner_size.width),
                         static_cast<int64_t>(builder.inner_size.height)};
    // A snapshot of the size at creation, which was_resized compares against.
    window.created_size = window.inner_size;
    window.builder = std::move(builder);
    m_windows.emplace(label, std::move(window));
    return {};
}

bool RecordingShell::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

// Labels come out in std::map order, which is sorted lexicographically rather than by creation
// order.
std::vector<std::string> RecordingShell::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

Result<std::string> RecordingShell::current_url(const std::string& label) const {
    return window_query<std::string>("current_url", label,
                                     [](const RecordedWindow& w) { return w.url; });
}

Result<void> RecordingShell::navigate(const std::string& label, const std::string& url) {
    return window_change("navigate", label, url, [&](RecordedWindow& w) { w.url = url; });
}

Result<void> RecordingShell::unminimize(const std::string& label) {
    return window_change("unminimize", label, {}, [](RecordedWindow& w) { w.minimized = false; });
}

Result<void> RecordingShell::show(const std::string& label) {
    return window_change("show", label, {}, [](RecordedWindow& w) { w.visible = true; });
}

// Hiding also removes focus, so is_focused reports false for a hidden window.
Result<void> RecordingShell::hide(const std::string& label) {
    return window_change("hide", label, {}, [](RecordedWindow& w) {
        w.visible = false;
        w.focused = false;
    });
}

// The lock is held across both steps so that no other thread can see two focused windows; the
// recursive mutex allows window_change to lock again. On failure, the other windows keep their
// focus state.
Result<void> RecordingShell::focus(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto result = window_change("focus", label, {}, [](RecordedWindow& w) { w.focused = true; });
    if (result) {
        for (auto& [other_label, other] : m_windows)
            other.focused = other_label == label;
    }
    return result;
}

Result<bool> RecordingShell::is_maximized(const std::string& label) const {
    return window_query<bool>("is_maximized", label,
                              [](const RecordedWindow& w) { return w.maximized; });
}

Result<bool> RecordingShell::is_focused(const std::string& label) const {
    return window_query<bool>("is_focused", label,
                              [](const RecordedWindow& w) { return w.focused; });
}

Result<bool> RecordingShell::is_visible(const std::string& label) const {
    return window_query<bool>("is_visible", label,
                              [](const RecordedWindow& w) { return w.visible; });
}

Result<double> RecordingShell::scale_factor(const std::string& label) const {
    return window_query<double>("scale_factor", label,
                                [](const RecordedWindow& w) { return w.scale_factor; });
}

Result<PhysicalSize> RecordingShell::inner_size(const std::string& label) const {
    return window_query<PhysicalSize>("inner_size", label,
                                      [](const RecordedWindow& w) { return w.inner_size; });
}

// Compares against the size at creation. A window created at 800x600 whose inner_size a test sets
// to 800x601 through window() reports true.
Result<bool> RecordingShell::was_resized(const std::string& label) const {
    return window_query<bool>("was_resized", label, [](const RecordedWindow& w) {
        return w.inner_size.width != w.created_size.width ||
               w.inner_size.height != w.created_size.height;
    });
}

// The recorded detail is the shortest round-trip text of the factor, e.g. "1.25".
Result<void> RecordingShell::set_zoom(const std::string& label, double factor) {
    return window_change("set_zoom", label, format_double(factor),
                         [&](RecordedWindow& w) { w.zoom = factor; });
}

Result<void> RecordingShell::set_title(const std::string& label, const std::string& title) {
    return window_change("set_title", label, title, [&](RecordedWindow& w) { w.title = title; });
}

// Fails when the window is missing or an injected failure matches. A failed call answers Dismissed
// at once, outside the lock, so the callback may call the shell. `answer` is only moved from on
// success, so it is still callable there. Successful questions wait in FIFO order for
// answer_question.
void RecordingShell::ask_permission(const std::string& label, const PermissionQuestion& question,
                                    std::function<void(PermissionAnswer)> answer) {
    bool failed = false;
    {
        std::lock_guard lock(m_mutex);
        failed = !m_windows.contains(label) || failure_for("ask_permission", label).has_value();
        record("ask_permission", label, question.text, failed);
        if (!failed)
            m_questions.emplace_back(question, std::move(answer));
    }
    if (failed)
        answer(PermissionAnswer::Dismissed);
}

// Takes no lock itself; has_window and record each lock on their own. A missing window is recorded
// as failed, and the script text is kept as the detail for scripts().
void RecordingShell::evaluate_script(const std::string& label, const std::string& script) {
    record("evaluate_script", label, script, !has_window(label));
}

void RecordingShell::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(m_mutex);
    record("set_command_handler", {}, {}, false);
    m_command_handler = std::move(handler);
}

// The label is empty, so only a failure injected with an empty label applies. The detail is the
// number of submenus, e.g. "3".
Result<void> RecordingShell::set_menu_bar(std::vector<Submenu> menus,
                                          std::function<void(const std::string& id)> on_activate) {
    std::lock_guard lock(m_mutex);
    if (auto failure = failure_for("set_menu_bar", {})) {
        record("set_menu_bar", {}, {}, true);
        return fail(*failure);
    }
    record("set_menu_bar", {}, std::to_string(menus.size()), false);
    m_menus = std::move(menus);
    m_menu_handler = std::move(on_activate);
    return {};
}

// A cleared badge (nullopt) is recorded with an empty detail, but badges() keeps the nullopt
// itself.
void RecordingShell::set_badge(std::optional<int64_t> count) {
    std::lock_guard lock(m_mutex);
    record("set_badge", {}, count ? std::to_string(*count) : std::string(), false);
    m_badges.push_back(count);
}

void RecordingShell::request_attention(const std::string& label, AttentionLevel level) {
    std::lock_guard lock(m_mutex);
    record("request_attention", label,
           level == AttentionLevel::Critical ? "critical" : "informational", false);
    m_attention.push_back({label, level});
}

// Title and body are joined with one newline in the recorded detail.
void RecordingShell::show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(m_mutex);
    record("show_notification", {}, title + "\n" + body, false);
    m_notifications.push_back({title, body});
}

void RecordingShell::launch_uri(const std::string& uri) {
    std::lock_guard lock(m_mutex);
    record("launch_uri", {}, uri, false);
    m_launched.push_back(uri);
}

void RecordingShell::open_microphone_settings() {
    std::lock_guard lock(m_mutex);
    record("open_microphone_settings", {}, {}, false);
    ++m_microphone;
}

std::optional<std::filesystem::path> RecordingShell::download_dir() const {
    std::lock_guard lock(m_mutex);
    return m_download_dir;
}

void RecordingShell::restart() {
    std::lock_guard lock(m_mutex);
    record("restart", {}, {}, false);
    ++m_restarts;
}

// Uses m_queue_mutex rather than m_mutex, so any thread can post without waiting on shell
// operations. Nothing runs here; tasks run in run_pending.
void RecordingShell::run_on_main(std::function<void()> task) {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back(std::move(task));
}

// A second call for the same (op, label) pair replaces the earlier message.
void RecordingShell::fail_on(const std::string& op, const std::string& label, std::string message) {
    std::lock_guard lock(m_mutex);
    m_failures[{op, label}] = std::move(message);
}

void RecordingShell::clear_failures() {
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

// std::map nodes stay where they are until erased, so the pointer stays valid until destroy_window
// or a proceeding close removes that window. The caller uses it without the lock.
RecordedWindow* RecordingShell::window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

void RecordingShell::destroy_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
}

void RecordingShell::set_download_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(m_mutex);
    m_download_dir = std::move(dir);
}

// A missing window counts as Proceed without calling any handler. The handler runs unlocked, and
// the window is erased only on Proceed. If the handler already removed the window, erase does
// nothing.
CloseDecision RecordingShell::request_close(const std::string& label) {
    std::function<CloseDecision()> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return CloseDecision::Proceed;
        handler = it->second.builder.handlers.close_requested;
    }
    CloseDecision decision = handler ? handler() : CloseDecision::Proceed;
    if (decision == CloseDecision::Proceed) {
        std::lock_guard lock(m_mutex);
        m_windows.erase(label);
    }
    return decision;
}

std::optional<NavigationDecision> RecordingShell::simulate_navigation(
    const std::string& label, const NavigationRequest& request) {
    std::function<NavigationDecision(const NavigationRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return std::nullopt;
        handler = it->second.builder.handlers.navigation;
    }
    // The window is looked up again after the handler runs, because the handler may have destroyed
    // it. Sub-frame navigations never change the window's page.
    NavigationDecision decision = handler ? handler(request) : NavigationDecision::Allow;
    if (decision == NavigationDecision::Allow && request.frame != Frame::Sub) {
        std::lock_guard lock(m_mutex);
        if (auto it = m_windows.find(label); it != m_windows.end())
            it->second.url = request.url;
    }
    return decision;
}

// Wraps the URL in a NavigationRequest whose frame is Main or Sub according to `main_frame`, with
// the other two fields fixed.
std::optional<NavigationDecision> RecordingShell::simulate_navigation(const std::string& label,
                                                                      const std::string& url,
                                                                      bool main_frame) {
    return simulate_navigation(
        label, NavigationRequest{url, main_frame ? Frame::Main : Frame::Sub, false, true});
}

void RecordingShell::simulate_new_window(const std::string& label,
                                         const NavigationRequest& request) {
    std::function<void(const NavigationRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return;
        handler = it->second.builder.handlers.new_window;
    }
    if (handler)
        handler(request);
}

void RecordingShell::simulate_new_window(const std::string& label, const std::string& url) {
    simulate_new_window(label, NavigationRequest{url, Frame::Main, false, true});
}

// Sets the page title, not the native title changed by set_title, before calling the handler. A
// handler that reads the window therefore sees the new value.
void RecordingShell::simulate_title_change(const std::string& label, const std::string& title) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return;
        it->second.page_title = title;
        handler = it->second.builder.handlers.title_changed;
    }
    if (handler)
        handler(title);
}

// Gives an empty string both when the window does not exist and when it has no handler, so those
// cases cannot be told apart from a cancellation.
std::string RecordingShell::simulate_download_requested(const std::string& label,
                                                        const DownloadRequested& request) {
    std::function<std::string(const DownloadRequested&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return {};
        handler = it->second.builder.handlers.download_requested;
    }
    return handler ? handler(request) : std::string();
}

void RecordingShell::simulate_download_finished(const std::string& label,
                                                const DownloadFinished& event) {
    std::function<void(const DownloadFinished&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return;
        handler = it->second.builder.handlers.download_finished;
    }
    if (handler)
        handler(event);
}

// The handler is copied under the lock and called unlocked, with the reply moved into it.
bool RecordingShell::simulate_command(const CommandCall& call, CommandReply reply) {
    CommandHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_command_handler;
    }
    if (!handler)
        return false;
    handler(call, std::move(reply));
    return true;
}

bool RecordingShell::activate_menu(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_menu_handler;
    }
    if (!handler)
        return false;
    handler(id);
    return true;
}

// Returns true even when there is no handler; in that case `answer` gets false synchronously.
bool RecordingShell::simulate_media_request(const std::string& label, const MediaRequest& request,
                                            std::function<void(bool)> answer) {
    std::function<void(const MediaRequest&, std::function<void(bool)>)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return false;
        handler = it->second.builder.handlers.media_requested;
    }
    if (handler)
        handler(request, std::move(answer));
    else
        answer(false);
    return true;
}

std::vector<PermissionQuestion> RecordingShell::open_questions() const {
    std::lock_guard lock(m_mutex);
    std::vector<PermissionQuestion> questions;
    for (const auto& [question, answer] : m_questions)
        questions.push_back(question);
    return questions;
}

// The callback is moved out and popped before it runs. A callback that asks or answers another
// question therefore works on the rest of the queue, not on itself.
bool RecordingShell::answer_question(PermissionAnswer answer) {
    std::function<void(PermissionAnswer)> callback;
    {
        std::lock_guard lock(m_mutex);
        if (m_questions.empty())
            return false;
        callback = std::move(m_questions.front().second);
        m_questions.pop_front();
    }
    callback(answer);
    return true;
}

// Takes one task at a time and releases the queue lock before running it. Tasks posted during the
// loop, by a task or by another thread, run in the same call, and the count includes them.
std::size_t RecordingShell::run_pending() {
    std::size_t count = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_queue.empty())
                return count;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
        ++count;
    }
}

std::size_t RecordingShell::pending_count() const {
    std::lock_guard lock(m_queue_mutex);
    return m_queue.size();
}

std::vector<ShellCall> RecordingShell::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// An empty label selects the calls recorded without a window, such as set_badge or launch_uri.
std::vector<ShellCall> RecordingShell::calls(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    std::vector<ShellCall> matching;
    for (const auto& call : m_calls) {
        if (call.label == label)
            matching.push_back(call);
    }
    return matching;
}

std::vector<std::string> RecordingShell::ops(const std::string& label) const {
    std::vector<std::string> names;
    for (const auto& call : calls(label))
        names.push_back(call.op);
    return names;
}

// Clears only the call log; windows, failures and the other recorded lists stay.
void RecordingShell::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// Includes scripts whose calls were recorded as failed because the window was missing.
std::vector<std::string> RecordingShell::scripts(const std::string& label) const {
    std::vector<std::string> scripts;
    for (const auto& call : calls(label)) {
        if (call.op == "evaluate_script")
            scripts.push_back(call.detail);
    }
    return scripts;
}

std::vector<std::optional<int64_t>> RecordingShell::badges() const {
    std::lock_guard lock(m_mutex);
    return m_badges;
}

std::vector<RecordedAttention> RecordingShell::attention_requests() const {
    std::lock_guard lock(m_mutex);
    return m_attention;
}

std::vector<RecordedNotification> RecordingShell::notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<std::string> RecordingShell::launched_uris() const {
    std::lock_guard lock(m_mutex);
    return m_launched;
}

int RecordingShell::microphone_settings_opened() const {
    std::lock_guard lock(m_mutex);
    return m_microphone;
}

int RecordingShell::restarts() const {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

std::vector<Submenu> RecordingShell::menus() const {
    std::lock_guard lock(m_mutex);
    return m_menus;
}

bool RecordingShell::has_command_handler() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_command_handler);
}

}  // namespace tavo
