/*
 * Checks FaceAtRect, which takes the detected faces, a rectangle and the picture's size and
 * returns the index of the face the rectangle holds, or none; the faces are placed so that one is
 * clipped by the picture's right edge.
 */
#include "service/face_pick.h"

#include <gtest/gtest.h>

namespace quill::service {
namespace {

// Two faces side by side, one reaching past the picture's right edge.
TEST(FaceAtRectTest, TakesTheFaceTheRectangleHolds) {
    // The right face spans x 340 to 430, past this 400-pixel width, so only 60 of its 90 columns
    // lie inside.
    const cv::Size picture(400, 200);
    const std::vector<DetectedFace> faces = {{{40, 50, 80, 80}, 1.0}, {{340, 60, 90, 90}, 1.2}};
    struct Case {
        const char* name;
        cv::Rect2d rect;
        std::optional<std::size_t> face;
    };
    // With the whole picture, the left face shows 80 x 80 = 6400 pixels against the clipped right
    // face's 60 x 90 = 5400, so face 0 is expected.
    const Case cases[] = {
        {"the left face exactly", {40, 50, 80, 80}, 0},
        {"the right face as the check clips it", {340, 60, 60, 90}, 1},
        {"a little off the left face", {50, 45, 85, 80}, 0},
        {"a loose box around the right face", {300, 20, 100, 170}, 1},
        {"the whole picture: the larger face", {0, 0, 400, 200}, 0},
        {"the eyes of the left face", {55, 65, 50, 30}, 0},
        {"empty background", {160, 40, 120, 120}, std::nullopt},
        {"a corner of a face only", {110, 120, 60, 60}, std::nullopt},
        {"outside the picture", {500, 50, 80, 80}, std::nullopt},
        {"no size", {40, 50, 0, 80}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FaceAtRect(faces, c.rect, picture), c.face) << c.name;
    }
    EXPECT_EQ(FaceAtRect({}, {0, 0, 400, 200}, picture), std::nullopt);
}

}  // namespace
}  // namespace quill::service
