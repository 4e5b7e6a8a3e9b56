#include "service/face_choice.h"

#include <gtest/gtest.h>

namespace quill::service {
namespace {

DetectedFace Face(int x, int y, int side, double score) {
    return {cv::Rect(x, y, side, side), score};
}

TEST(MostProminentFaceTest, WeighsConfidenceSizeAndPlace) {
    const cv::Size picture(1000, 800);
    struct Case {
        const char* name;
        std::vector<DetectedFace> faces;
        std::optional<std::size_t> chosen;
    };
    const Case cases[] = {
        {"no face", {}, std::nullopt},
        {"one face", {Face(10, 10, 100, 0.5)}, 0},
        // Past a confidence of 1 the centre decides.
        {"certain faces", {Face(800, 50, 150, 2.0), Face(430, 330, 150, 1.1)}, 1},
        // Below it, confidence counts: a faint face at the centre loses to a clear one aside.
        {"faint centre", {Face(430, 330, 150, 0.45), Face(100, 300, 150, 1.2)}, 1},
        // A face less than half the largest is never chosen, however central and clear.
        {"small face", {Face(475, 375, 60, 2.5), Face(0, 0, 130, 0.6)}, 1},
        // Otherwise size counts too.
        {"larger face", {Face(300, 300, 100, 1.0), Face(500, 300, 190, 1.0)}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MostProminentFace(c.faces, picture), c.chosen) << c.name;
    }
}

}  // namespace
}  // namespace quill::service
