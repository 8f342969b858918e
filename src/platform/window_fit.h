#pragma once

// Fitting a new window to the screen it opens on: a size saved on a large
// monitor, or a default made for desktops, must not spill off a small laptop
// screen. Plain arithmetic in logical pixels, so that it is tested without a
// display.

#include <optional>

#include "platform/shell.h"

namespace tavo {

// The part of a monitor that windows may use (without panels and docks), in
// logical pixels, in the desktop's coordinates.
struct WorkArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct WindowPlacement {
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    // Where the window's top-left corner goes when the size had to shrink (the
    // window then fills the work area along that side); otherwise nullopt and
    // the desktop places the window as usual.
    struct Point {
        double x = 0;
        double y = 0;
    };
    std::optional<Point> position;
    bool shrunk = false;
};

// The requested inner size, and the minimum size, each at most the work area
// in both directions. A work area that is empty or unknown changes nothing; a
// requested size of 0 (none) stays 0.
WindowPlacement fit_window(LogicalSize requested, std::optional<LogicalSize> min_size,
                           const WorkArea& area);

}  // namespace tavo
