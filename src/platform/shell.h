#pragma once

// The window shell: everything the application asks of the desktop. Windows
// are known only by label ("settings", "main", "popup-N"). The WebKitGTK
// backend (platform/gtk) implements it for the application; RecordingShell
// (platform/recording_shell.h) implements it in memory for tests.
//
// Threads: every method is called on the main thread, except run_on_main()
// and the CommandReply callbacks, which any thread may call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavo {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalSize {
    int64_t width = 0;
    int64_t height = 0;
};

enum class NavigationDecision { Allow, Cancel };

// The frame a navigation targets. Unknown: the engine does not tell (WebKitGTK
// reports every frame's navigations alike).
enum class Frame { Main, Sub, Unknown };

// A navigation (or new-window request) as the web engine describes it.
struct NavigationRequest {
    std::string url;
    Frame frame = Frame::Unknown;
    bool redirect = false;      // the server answered an earlier request with a redirect
    bool user_gesture = false;  // the user clicked or typed to cause it
};
enum class CloseDecision { Proceed, Cancel };

struct DownloadRequested {
    std::string url;                   // full address of the download
    std::string proposed_destination;  // absolute path, or empty/relative when the engine has none
};

struct DownloadFinished {
    std::string url;
    std::string destination;  // final path if any
    bool success = false;
};

// A page asked for capture devices (getUserMedia, getDisplayMedia).
struct MediaRequest {
    std::string page_url;  // the main frame's address when it asked
    bool audio = false;
    bool video = false;
    bool display = false;  // the screen or a window
};

// A yes/no question in a native dialog of a window.
struct PermissionQuestion {
    std::string text;    // the question itself
    std::string detail;  // one or two sentences under it
    std::string allow;   // the accepting button
    std::string deny;    // the refusing button (the default)
};

enum class PermissionAnswer { Allow, Deny, Dismissed };

// Handlers a window is built with. Each is optional; all run on the main thread.
struct WindowHandlers {
    // Every navigation action of the web view, those of sub-frames included.
    std::function<NavigationDecision(const NavigationRequest&)> navigation;
    // A page asked for a new window (link target, window.open). The web view never
    // opens it itself; the handler decides what happens instead.
    std::function<void(const NavigationRequest&)> new_window;
    std::function<void(const std::string& title)> title_changed;
    // Returns the destination path to save into (absolute). An empty result
    // cancels the download.
    std::function<std::string(const DownloadRequested&)> download_requested;
    std::function<void(const DownloadFinished&)> download_finished;
    // The user asked to close the window.
    std::function<CloseDecision()> close_requested;
    // A page asked for the microphone, camera or screen. `answer` (true:
    // allow) runs once, on the main thread, possibly later. Without a
    // handler, every such request is refused.
    std::function<void(const MediaRequest&, std::function<void(bool)> answer)> media_requested;
};

struct WindowBuilder {
    std::string label;
    std::string url;
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool maximized = false;
    // Runs at the start of every document of the main frame, before the page's scripts.
    std::optional<std::string> main_frame_script;
    // While the window is hidden its page gives its memory back: the shell
    // evaluates this script in the page, and only when it answers true (the
    // page has kept what it shows, to take it up again when loaded anew) ends
    // the page's web process. Showing the window loads the page again; scripts
    // evaluated meanwhile run once it has loaded.
    std::optional<std::string> release_when_hidden;
    WindowHandlers handlers;
};

// A command sent by a page through the command bridge.
struct CommandCall {
    std::string label;     // label of the exact window whose page sent it
    std::string page_url;  // main-frame address of that page when it sent it; empty if unknown
    std::string name;
    std::string args_json;  // the JSON argument object, as text
};

// Answers one command: a JSON value as text, or an error text. Callable once,
// from any thread.
using CommandReply = std::function<void(Result<std::string>)>;
using CommandHandler = std::function<void(const CommandCall&, CommandReply)>;

enum class StandardItem {
    About,
    Hide,
    HideOthers,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
    CloseWindow,
};

struct MenuItem {
    enum class Kind { Action, Separator, Standard };
    Kind kind = Kind::Action;
    std::string id;           // Action: the identifier reported on activation
    std::string label;        // Action: the text shown
    std::string accelerator;  // Action: in "CmdOrCtrl+Shift+K" notation, may be empty
    StandardItem standard = StandardItem::About;

    static MenuItem action(std::string id, std::string label, std::string accelerator = {}) {
        return {Kind::Action, std::move(id), std::move(label), std::move(accelerator), {}};
    }
    static MenuItem separator() { return {Kind::Separator, {}, {}, {}, {}}; }
    static MenuItem standard_item(StandardItem item) { return {Kind::Standard, {}, {}, {}, item}; }
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

enum class AttentionLevel { Informational, Critical };

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Windows.
    virtual Result<void> create_window(WindowBuilder builder) = 0;
    // The window `label` is likely to be created soon: the shell may start
    // its web engine ahead, so that creating it does not wait for that.
    virtual void prepare_window(const std::string& label) { (void)label; }
    // The window `builder.label` is about to be created with this very
    // builder: the shell may load its page ahead, out of sight, and show it
    // already loaded when create_window() comes with the same label, address
    // and script. Until then nothing of the page reaches the user: only
    // `handlers.navigation` is asked, and it must decide without acting; a
    // page that wanted more (a refused navigation, a new window, a download,
    // a permission, a failed load) is loaded anew by create_window().
    virtual void preload_window(WindowBuilder builder) { (void)builder; }
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual Result<std::string> current_url(const std::string& label) const = 0;
    virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
    virtual Result<void> unminimize(const std::string& label) = 0;
    virtual Result<void> show(const std::string& label) = 0;
    virtual Result<void> hide(const std::string& label) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    virtual Result<bool> is_maximized(const std::string& label) const = 0;
    virtual Result<bool> is_focused(const std::string& label) const = 0;
    virtual Result<bool> is_visible(const std::string& label) const = 0;
    virtual Result<double> scale_factor(const std::string& label) const = 0;
    virtual Result<PhysicalSize> inner_size(const std::string& label) const = 0;
    // Whether the window's size changed since it was created (after being
    // fitted to the screen): the user resized it. A size the shell shrank to
    // fit a small screen is not the user's choice and is not worth saving.
    virtual Result<bool> was_resized(const std::string& label) const = 0;
    virtual Result<void> set_zoom(const std::string& label, double factor) = 0;
    virtual Result<void> set_title(const std::string& label, const std::string& title) = 0;
    // Puts a question to the user in a dialog attached to the window, without
    // blocking; `answer` runs once on the main thread (Dismissed when the
    // dialog or the window is closed without an answer).
    virtual void ask_permission(const std::string& label, const PermissionQuestion& question,
                                std::function<void(PermissionAnswer)> answer) = 0;
    // Runs a script in the window's current page; the result is ignored.
    virtual void evaluate_script(const std::string& label, const std::string& script) = 0;

    // The command bridge of the local pages.
    virtual void set_command_handler(CommandHandler handler) = 0;

    // Application-wide.
    virtual Result<void> set_menu_bar(std::vector<Submenu> menus,
                                      std::function<void(const std::string& id)> on_activate) = 0;
    virtual void set_badge(std::optional<int64_t> count) = 0;  // nullopt clears it
    virtual void request_attention(const std::string& label, AttentionLevel level) = 0;
    virtual void show_notification(const std::string& title, const std::string& body) = 0;
    // Hands an address to the desktop's default handler without waiting.
    virtual void launch_uri(const std::string& uri) = 0;
    // Opens the desktop's microphone privacy settings, where it has some.
    virtual void open_microphone_settings() = 0;
    // The user's download folder, when one is known.
    virtual std::optional<std::filesystem::path> download_dir() const = 0;
    // Ends the application in an orderly way and starts the same executable again.
    virtual void restart() = 0;
    // Queues `task` to run on the main thread. Thread-safe.
    virtual void run_on_main(std::function<void()> task) = 0;
};

}  // namespace tavo
