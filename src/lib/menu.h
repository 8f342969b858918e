#pragma once

// The application's menu bar, shared by every window, and what its items do.

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace tavo {

struct ShellContext;

struct MenuGroup {
    std::string_view title;
    std::vector<std::string_view> page_ids;  // MENU_PAGES identifiers, in order
};

// The page submenus, in display order.
const std::vector<MenuGroup>& menu_groups();

inline constexpr std::string_view PAGE_ITEM_PREFIX = "page:";

inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 2.0;
inline constexpr double ZOOM_STEP = 0.1;
inline constexpr double ZOOM_DEFAULT = 1.0;

enum class ZoomChange { In, Out, Reset };

// The whole menu bar, in order.
std::vector<Submenu> build_menu();

// The factor after a change: stepped to the nearest tenth (halves away from
// zero), then kept within [0.5, 2.0].
double next_zoom(double current, ZoomChange change);
// "Zoom : 110 %".
std::string zoom_feedback(double factor);

// What the menu asks of the application besides the shell context.
struct MenuActions {
    std::function<void()> check_for_update;  // an interactive check
};

// Runs the item `id`; identifiers of no application item are ignored. Main thread.
void handle_menu_event(ShellContext& context, const MenuActions& actions, std::string_view id);

// Applies a zoom change to the settings, then to the platform window and its pop-ups.
void change_zoom(ShellContext& context, ZoomChange change);

}  // namespace tavo
