#pragma once

// The platform window ("main") on the active server's pages, its pop-ups
// ("popup-N"), and the way back to the local screen ("settings").

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/shell.h"
#include "platform/url/url.h"
#include "shell/context.h"

namespace tavo {

inline constexpr std::string_view LOCAL_SCREEN_LABEL = "settings";
inline constexpr std::string_view PLATFORM_WINDOW_LABEL = "main";
inline constexpr std::string_view POPUP_LABEL_PREFIX = "popup-";

inline constexpr std::string_view WINDOW_TITLE = "TAVO Lorvak";
inline constexpr LogicalSize PLATFORM_MIN_SIZE{860, 640};
inline constexpr LogicalSize POPUP_SIZE{1200, 800};
inline constexpr LogicalSize POPUP_MIN_SIZE{640, 480};

inline constexpr std::string_view MSG_INVALID_PAGE = "Page invalide.";
inline constexpr std::string_view MSG_OTHER_SERVER_OPEN =
    "La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre "
    "travail, puis réessayez.";

// Opens the platform window on a page of the active server (the start page
// when none is given), or re-targets the open one. Main thread.
Result<void> open_platform_window(ShellContext& ctx, std::optional<std::string_view> page_path);

// When the launcher is about to open the platform by itself (automatic
// opening on, `checked_address` the active server, just found reachable, the
// window not open yet), asks the shell to load its start page ahead, out of
// sight, with the very builder the opening will use. Returns whether it asked.
// Main thread.
bool preload_platform_window(ShellContext& ctx, std::string_view checked_address);

// Keep: the local screen refreshes its state; Open: it also opens its server drawer.
enum class ServerSettings { Keep, Open };

// Brings the local screen forward, if it exists. Main thread.
void show_local_screen(ShellContext& ctx, ServerSettings which);

// Un-minimises, shows and focuses a window, in that order. The un-minimise
// result is ignored; a failure to show or focus is returned.
Result<void> bring_forward(WindowShell& shell, const std::string& label);

// The page path of a "tavo-lorvak://open?path=…" link, or nullopt. The path
// is normalised as the platform's URL would be, and only dedicated pages pass.
std::optional<std::string> parse_deep_link(std::string_view text);

// The builder shared by the platform window and its pop-ups: the page, the
// page script, and the navigation, new-window, title, download (and, for
// "main", close) handlers bound to `window_origin`. Callers add the geometry.
WindowBuilder build_platform_window(ShellContext& ctx, std::string label, std::string url,
                                    Origin window_origin);

// Opens a pop-up on `url` from a task of the worker pool, which hands the
// window's creation to the main thread. Returns at once.
void open_popup_window(ShellContext& ctx, std::string url, Origin window_origin);

}  // namespace tavo
