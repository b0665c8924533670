/*
 * Checks about_box_origin against a table of owner rectangles, each with the corner expected for a
 * 400 by 200 box centred on it.
 */
#include "app/gui/about_layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

TEST(GuiAboutBoxOrigin, CentresOnTheOwnerAndTruncatesTowardZero)
{
    struct Case {
        const char* name;
        int left, top, right, bottom;
        ScreenPoint origin;
    };
    // Fourth row: (301 - 400) / 2 truncates to -49, so 100 becomes 51; rounding down would give
    // 50.
    const std::vector<Case> cases = {
        {"500x480 owner at (100,100)", 100, 100, 600, 580, {150, 240}},
        {"owner as large as the box", 10, 20, 410, 220, {10, 20}},
        {"odd difference rounds toward the owner's corner", 0, 0, 501, 301, {50, 50}},
        {"owner narrower than the box: left of its edge", 100, 100, 401, 250, {51, 75}},
        {"owner off screen", -600, -300, -100, 180, {-550, -160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(about_box_origin(c.left, c.top, c.right, c.bottom), c.origin);
    }
}

}  // namespace
}  // namespace orv
