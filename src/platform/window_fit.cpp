/*
 * Clamps a requested window size and minimum size to a work area, and places the window inside
 * that area when the size had to shrink. A work area with a non-finite or non-positive size, or a
 * non-finite origin, returns the request unchanged.
 */
#include "platform/window_fit.h"

#include <algorithm>
#include <cmath>

namespace tavo {

namespace {

bool usable(double value) {
    return std::isfinite(value) && value > 0;
}

}  // namespace

WindowPlacement fit_window(LogicalSize requested, std::optional<LogicalSize> min_size,
                           const WorkArea& area) {
    WindowPlacement placement{requested, min_size, std::nullopt, false};
    if (!usable(area.width) || !usable(area.height) || !std::isfinite(area.x) ||
        !std::isfinite(area.y)) {
        return placement;
    }
    // The minimum is clamped too, but this never sets `shrunk`; only the requested size does.
    if (placement.min_size) {
        placement.min_size->width = std::min(placement.min_size->width, area.width);
        placement.min_size->height = std::min(placement.min_size->height, area.height);
    }
    auto fit = [&](double wanted, double available) {
        // Zero, negative and NaN sizes pass through untouched, so 0 still means no size.
        if (!usable(wanted))
            return wanted;
        if (wanted > available) {
            placement.shrunk = true;
            return available;
        }
        return wanted;
    };
    placement.size.width = fit(requested.width, area.width);
    placement.size.height = fit(requested.height, area.height);
    if (placement.shrunk) {
        // Centred along the side that still fits, flush along the other: the
        // whole window lies inside the work area.
        double width = usable(placement.size.width) ? placement.size.width : 0;
        double height = usable(placement.size.height) ? placement.size.height : 0;
        // For example, a 1366×768 area at (0,0) with a 1600×700 request gives width 1366, x = 0,
        // and y = floor(68 / 2) = 34.
        placement.position =
            WindowPlacement::Point{area.x + std::floor((area.width - width) / 2),
                                   area.y + std::floor((area.height - height) / 2)};
    }
    return placement;
}

}  // namespace tavo
