#include "platform/window_fit.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavo {
namespace {

constexpr LogicalSize DEFAULT_SIZE{1440, 920};
constexpr LogicalSize MIN_SIZE{860, 640};

struct Point {
    double x, y;
};

TEST(WindowFit, ScreensTimesSavedSizes) {
    const WorkArea laptop{0, 30, 1280, 770};           // 1280×800 under a 30 px top bar
    const WorkArea small_hd{0, 0, 1366, 720};          // 1366×768 above a 48 px task bar
    const WorkArea full_hd{0, 27, 1920, 1053};         // 1920×1080
    const WorkArea right_screen{1920, 0, 2560, 1440};  // a second monitor on the right
    const WorkArea tiny{0, 0, 800, 600};               // smaller than the minimum size
    struct Case {
        const char* name;
        WorkArea area;
        LogicalSize saved;
        LogicalSize size;
        LogicalSize min;
        std::optional<Point> position;
    };
    const Case cases[] = {
        {"default on a laptop", laptop, DEFAULT_SIZE, {1280, 770}, MIN_SIZE, Point{0, 30}},
        {"small save on a laptop", laptop, {1000, 700}, {1000, 700}, MIN_SIZE, std::nullopt},
        {"large save on a laptop", laptop, {2560, 1600}, {1280, 770}, MIN_SIZE, Point{0, 30}},
        {"default on 1366×768", small_hd, DEFAULT_SIZE, {1366, 720}, MIN_SIZE, Point{0, 0}},
        {"only too tall", small_hd, {1000, 900}, {1000, 720}, MIN_SIZE, Point{183, 0}},
        {"default on full HD", full_hd, DEFAULT_SIZE, DEFAULT_SIZE, MIN_SIZE, std::nullopt},
        {"large save on full HD", full_hd, {2560, 1600}, {1920, 1053}, MIN_SIZE, Point{0, 27}},
        {"large save on the right screen",
         right_screen,
         {2560, 1600},
         {2560, 1440},
         MIN_SIZE,
         Point{1920, 0}},
        {"default on a tiny screen", tiny, DEFAULT_SIZE, {800, 600}, {800, 600}, Point{0, 0}},
        {"exactly the work area", laptop, {1280, 770}, {1280, 770}, MIN_SIZE, std::nullopt},
    };
    for (const auto& c : cases) {
        WindowPlacement placement = fit_window(c.saved, MIN_SIZE, c.area);
        EXPECT_EQ(placement.size.width, c.size.width) << c.name;
        EXPECT_EQ(placement.size.height, c.size.height) << c.name;
        ASSERT_TRUE(placement.min_size) << c.name;
        EXPECT_EQ(placement.min_size->width, c.min.width) << c.name;
        EXPECT_EQ(placement.min_size->height, c.min.height) << c.name;
        EXPECT_EQ(placement.shrunk, c.position.has_value()) << c.name;
        ASSERT_EQ(placement.position.has_value(), c.position.has_value()) << c.name;
        if (c.position) {
            EXPECT_EQ(placement.position->x, c.position->x) << c.name;
            EXPECT_EQ(placement.position->y, c.position->y) << c.name;
            // Never off screen: the whole window lies in the work area.
            EXPECT_GE(placement.position->x, c.area.x) << c.name;
            EXPECT_GE(placement.position->y, c.area.y) << c.name;
            EXPECT_LE(placement.position->x + placement.size.width, c.area.x + c.area.width)
                << c.name;
            EXPECT_LE(placement.position->y + placement.size.height, c.area.y + c.area.height)
                << c.name;
        }
    }
}

TEST(WindowFit, UnknownScreensAndMissingSizesChangeNothing) {
    for (WorkArea area : {WorkArea{0, 0, 0, 0}, WorkArea{0, 0, -1, 800},
                          WorkArea{0, 0, 1280, std::numeric_limits<double>::quiet_NaN()}}) {
        WindowPlacement placement = fit_window(DEFAULT_SIZE, MIN_SIZE, area);
        EXPECT_EQ(placement.size.width, 1440);
        EXPECT_EQ(placement.size.height, 920);
        EXPECT_EQ(placement.min_size->width, 860);
        EXPECT_FALSE(placement.position);
    }
    // No size asked for (the shell's default) and no minimum: nothing to fit.
    WindowPlacement none = fit_window({0, 0}, std::nullopt, WorkArea{0, 0, 800, 600});
    EXPECT_EQ(none.size.width, 0);
    EXPECT_EQ(none.size.height, 0);
    EXPECT_FALSE(none.min_size);
    EXPECT_FALSE(none.shrunk);
}

}  // namespace
}  // namespace tavo
