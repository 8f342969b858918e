/*
 * Drives a real application from end-to-end tests. ChildProcess starts a program with posix_spawn,
 * sends its stdout and stderr to a log file, reaps it by polling waitpid, and ends it on
 * destruction. The window helpers each open a short-lived connection through DisplayConnection,
 * which also installs a handler that swallows X errors. They then query or act on windows, and the
 * ones that act flush with XSync before the connection closes. DecoyWindow instead keeps its own
 * connection for its lifetime so its window stays mapped. wait_for is the polling loop tests use
 * to wait for any of these effects.
 */
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Declared so posix_spawn can hand the test's current environment to the child.
extern char** environ;

namespace tavo::test {

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::filesystem::path& log) {
    std::vector<char*> args;
    // posix_spawn wants non-const char*, so args points into these copies, which must stay alive
    // until the spawn call returns.
    std::vector<std::string> copies = argv;
    for (auto& arg : copies)
        args.push_back(arg.data());
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in order: the log is opened as fd 1 in append mode so several
    // children can share one log, then fd 1 is duplicated onto fd 2, and stdin comes from
    // /dev/null so the child never waits on input.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // args[0] is used as a path as given, with no PATH search; a nonzero result is an error number
    // and means no child exists.
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return std::nullopt;
    return ChildProcess(pid);
}

// The moved-from object gets pid -1, so its destructor sends no signal to the process now owned
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid), m_status(other.m_status) {
    other.m_pid = -1;
}

ChildProcess::~ChildProcess() {
    // Nothing to end for a moved-from object or one whose exit status was already collected.
    if (m_pid <= 0 || m_status)
        return;
    kill(m_pid, SIGTERM);
    // SIGTERM gets five seconds; only then SIGKILL, followed by another wait so the child is
    // reaped rather than left as a zombie.
    if (!wait_exit(std::chrono::seconds(5))) {
        kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
}

// Polls waitpid with WNOHANG every 20 ms instead of blocking, so the limit holds; the status is
// cached, and later calls return it at once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (m_status || m_pid <= 0)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Exit code 3 gives 3; a process killed by SIGTERM (15) gives 128 + 15 = 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        // The deadline is checked after waitpid, so a zero limit still makes exactly one check.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::running() {
    // A zero limit means one non-blocking check, which also reaps the child if it has ended; true
    // while no exit status has been collected.
    return !wait_exit(std::chrono::milliseconds(0));
}

namespace {

// Windows come and go while the test looks at them: a request on a window
// that has just gone is no reason to end the test program, which Xlib's
// default handler would do.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

class DisplayConnection {
public:
    // XOpenDisplay returns null when the display cannot be opened, which callers detect through
    // get(). The error handler is process-wide and is set even then.
    explicit DisplayConnection(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {
        XSetErrorHandler(ignore_x_errors);
    }
    ~DisplayConnection() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // Not copyable, so the display is closed exactly once.
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;
    Display* get() const { return m_display; }

private:
    Display* m_display;
};

// Prefers the UTF-8 _NET_WM_NAME, reading up to 1024 32-bit units; falls back to WM_NAME through
// XFetchName, and returns an empty string when neither is set.
std::string window_name(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        // count is the number of items returned, bytes for an 8-bit property, so the name takes
        // its exact length without relying on a terminator.
        name.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return name;
    }
    char* legacy = nullptr;
    if (XFetchName(display, window, &legacy) && legacy) {
        name = legacy;
        XFree(legacy);
    }
    return name;
}

}  // namespace

// Only children of the root that still have attributes and a non-empty name are kept. A window
// that vanishes between the tree query and the attribute fetch is skipped. An empty list also
// results when the display or the tree query fails.
std::vector<X11Window> top_level_windows(const std::string& display_name) {
    std::vector<X11Window> windows;
    DisplayConnection display(display_name);
    if (!display.get())
        return windows;
    Window root = DefaultRootWindow(display.get());
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), root, &root_return, &parent, &children, &count))
        return windows;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display.get(), children[i], &attributes))
            continue;
        std::string name = window_name(display.get(), children[i]);
        if (name.empty())
            continue;
        windows.push_back({children[i], name, attributes.map_state == IsViewable});
    }
    // The child list from XQueryTree is owned by the caller and released with XFree.
    if (children)
        XFree(children);
    return windows;
}

// Builds an ICCCM WM_PROTOCOLS client message: format 32, the WM_DELETE_WINDOW atom in l[0] and a
// timestamp in l[1]. With an empty event mask it goes to the window's creating client. XSync makes
// the request reach the server before the connection closes.
bool request_close(const std::string& display_name, unsigned long window) {
    DisplayConnection display(display_name);
    if (!display.get())
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
    XSync(display.get(), False);
    return sent;
}

// Returns true whenever the display opened; it does not check that the new size took effect.
bool resize_window(const std::string& display_name, unsigned long window, int width, int height) {
    DisplayConnection display(display_name);
    if (!display.get())
        return false;
    XResizeWindow(display.get(), window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    XSync(display.get(), False);
    return true;
}

// The connection is kept for the object's lifetime, because closing it would destroy the window.
// If opening fails, m_display stays null, m_window stays 0, and the other methods do nothing.
DecoyWindow::DecoyWindow(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    m_display = connection;
    if (!connection)
        return;
    m_window =
        XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 200, 100, 0, 0, 0);
    XMapRaised(connection, m_window);
    // Waits until the map request has reached the server, so the window exists for the test as
    // soon as the constructor returns.
    XSync(connection, False);
}

DecoyWindow::~DecoyWindow() {
    if (auto* connection = static_cast<Display*>(m_display)) {
        XDestroyWindow(connection, m_window);
        XCloseDisplay(connection);
    }
}

void DecoyWindow::take_focus() {
    if (auto* connection = static_cast<Display*>(m_display)) {
        XRaiseWindow(connection, m_window);
        // RevertToParent sends the focus back to the parent, here the root, if this window goes
        // away. XSync makes the change visible to focused_top_level right away.
        XSetInputFocus(connection, m_window, RevertToParent, CurrentTime);
        XSync(connection, False);
    }
}

// Walks up from the focused window through XQueryTree parents until the parent is the root; that
// ancestor is the top-level window. Returns nullopt for no focus, pointer-root focus, focus on the
// root itself, or a failed query.
std::optional<unsigned long> focused_top_level(const std::string& display_name) {
    DisplayConnection display(display_name);
    if (!display.get())
        return std::nullopt;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    Window root = DefaultRootWindow(display.get());
    if (focus == None || focus == PointerRoot || focus == root)
        return std::nullopt;
    for (;;) {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display.get(), focus, &root_return, &parent, &children, &count))
            return std::nullopt;
        // Only the parent is needed, but the child list is still allocated and must be freed.
        if (children)
            XFree(children);
        if (parent == root)
            return focus;
        focus = parent;
    }
}

// done is checked before the first sleep, so a condition that already holds returns at once. With
// a zero limit and a false condition, the result is false after a single call.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tavo::test
