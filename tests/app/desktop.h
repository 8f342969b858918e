#pragma once

// What an end-to-end test needs around the real application: starting it as
// a child process, and looking at and acting on its X11 windows the way a
// user and a window manager would.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavo::test {

// A child process, ended (SIGTERM, then SIGKILL) when the object goes away.
class ChildProcess {
public:
    // Runs `argv` with the current environment; its output goes to `log`.
    static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // The exit status once the process has ended within `limit`; nullopt when
    // it still runs. A process killed by a signal reports 128 + the signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    pid_t pid() const { return m_pid; }

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

struct X11Window {
    unsigned long id = 0;
    std::string name;  // _NET_WM_NAME, else WM_NAME
    bool viewable = false;
};

// Top-level windows of the display (no window manager runs: they are the root's children).
std::vector<X11Window> top_level_windows(const std::string& display);
// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);
// Resizes a window as a user dragging its border would.
bool resize_window(const std::string& display, unsigned long window, int width, int height);

// A plain window of the test's own, to draw the keyboard focus away from the
// application as another program would.
class DecoyWindow {
public:
    explicit DecoyWindow(const std::string& display);
    ~DecoyWindow();
    DecoyWindow(const DecoyWindow&) = delete;
    DecoyWindow& operator=(const DecoyWindow&) = delete;
    void take_focus();
    unsigned long id() const { return m_window; }

private:
    void* m_display = nullptr;
    unsigned long m_window = 0;
};

// The top-level window that has the keyboard focus, if any.
std::optional<unsigned long> focused_top_level(const std::string& display);

// Polls `done` every 50 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tavo::test
