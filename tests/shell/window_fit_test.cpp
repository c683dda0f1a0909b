/*
 * Checks how a default window size is fitted to a work area and how a text scaling value becomes a
 * page zoom.
 */
#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

namespace vantorel::shell {
namespace {

struct FitCase {
    const char* what;
    Size wanted, minimum, area, expected;
};

TEST(WindowFit, DefaultSizeFitsTheScreen) {
    // In the laptop row the width shrinks from 1400 to the area's 1366, while the height becomes
    // 736 less kFrameAllowance; only the height gives up that allowance.
    const FitCase cases[] = {
        {"a large screen keeps the configured size", {1400, 900}, {1000, 600}, {2560, 1400}, {1400, 900}},
        {"a 1366x768 laptop (panel of 32) gets its whole work area", {1400, 900}, {1000, 600}, {1366, 736},
         {1366, 736 - kFrameAllowance}},
        {"a screen below the minimum still gets the minimum", {1400, 900}, {1000, 600}, {800, 500}, {1000, 600}},
        {"an unknown work area leaves the configured size", {1400, 900}, {1000, 600}, {0, 0}, {1400, 900}},
    };
    for (const auto& c : cases) {
        Size got = fit_default_size(c.wanted, c.minimum, c.area);
        EXPECT_EQ(got.width, c.expected.width) << c.what;
        EXPECT_EQ(got.height, c.expected.height) << c.what;
    }
}

TEST(WindowFit, TextScalingBecomesThePageZoom) {
    // Values are in 1/1024 units with 96 as scale one, so 120 * 1024 gives 120 / 96 = 1.25. A
    // negative value counts as 1.0.
    EXPECT_DOUBLE_EQ(text_scale(-1), 1.0);
    EXPECT_DOUBLE_EQ(text_scale(96 * 1024), 1.0);
    EXPECT_DOUBLE_EQ(text_scale(120 * 1024), 1.25);  // text scaling 1.25
    EXPECT_DOUBLE_EQ(text_scale(144 * 1024), 1.5);
    EXPECT_DOUBLE_EQ(text_scale(97 * 1024), 1.0);     // within two percent
    // 10000 / 96 is about 104, which is held to 3.0.
    EXPECT_DOUBLE_EQ(text_scale(10000 * 1024), 3.0);  // a broken setting stays usable
}

}  // namespace
}  // namespace vantorel::shell
