// Where a picture goes in a box that shows it whole.
#include <gtest/gtest.h>

#include "window/picture_layout.h"

namespace quill {
namespace {

TEST(FitPicture, NeverEnlargesScalesByTheSmallerRatioAndCentres) {
    struct Case {
        int clientWidth, clientHeight, pictureWidth, pictureHeight;
        FitRect expected;
    };
    const Case cases[] = {
        // A slot box's client area is 255 x 162 inside its border.
        {255, 162, 1020, 324, {0, 40, 255, 81}},
        {255, 162, 100, 80, {77, 41, 100, 80}},
        {255, 162, 255, 162, {0, 0, 255, 162}},
        {255, 162, 1, 1, {127, 80, 1, 1}},
        // Limited by height; the width is truncated, not rounded (324 * 162 / 500 = 104.97).
        {255, 162, 324, 500, {75, 0, 104, 162}},
        // Only one side too large still scales both.
        {255, 162, 256, 10, {0, 76, 255, 9}},
        // The merged box.
        {492, 308, 2000, 1000, {0, 31, 492, 246}},
        {255, 162, 0, 10, {0, 0, 0, 0}},
        {0, 162, 10, 10, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitPicture(c.clientWidth, c.clientHeight, c.pictureWidth, c.pictureHeight),
                  c.expected)
            << c.pictureWidth << "x" << c.pictureHeight << " in " << c.clientWidth << "x"
            << c.clientHeight;
    }
}

}  // namespace
}  // namespace quill
