#include "service/face_mesh.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace quill::service {
namespace {

TEST(FaceMeshTest, MirrorPairsLandmarksAcrossTheFace) {
    std::set<int> selfMirrored;
    for (int i = 0; i < 68; ++i) {
        const int m = MirrorOf(i);
        ASSERT_GE(m, 0);
        ASSERT_LT(m, 68);
        EXPECT_EQ(MirrorOf(m), i) << i;
        if (m == i) {
            selfMirrored.insert(i);
        }
    }
    // The middle line: chin, nose bridge and tip, and the middle of each lip.
    EXPECT_EQ(selfMirrored, (std::set<int>{8, 27, 28, 29, 30, 33, 51, 57, 62, 66}));
    EXPECT_EQ(MirrorOf(36), 45);  // outer eye corners
    EXPECT_EQ(MirrorOf(48), 54);  // mouth corners
}

TEST(FaceMeshTest, WarpBetweenTheSameMeshIsTheIdentityAndCoversEveryPixel) {
    FaceFrame frame;
    frame.toFace = cv::Matx23d(40, 0, 200, 0, 40, 150);
    frame.unit = 40;
    // The mesh of a face in its frame, wherever its landmarks came from.
    std::vector<cv::Point2f> landmarks;
    for (int i = 0; i < 68; ++i) {
        const double a = i * 0.37;
        landmarks.push_back(frame.Map(
            {static_cast<float>(2 * std::cos(a)), static_cast<float>(1.5 + 2 * std::sin(a))}));
    }
    const MeshPoints mesh = BuildMesh(landmarks, frame);
    ASSERT_EQ(mesh.size(), static_cast<std::size_t>(kMeshPoints));
    const cv::Rect area(0, 0, 400, 420);
    const cv::Matx23d identity(1, 0, 0, 0, 1, 0);
    for (const int grid : {64, 400}) {
        const cv::Mat map = WarpMap(mesh, mesh, area, identity, grid);
        ASSERT_EQ(map.size(), area.size());
        double worst = 0;
        for (int y = 0; y < map.rows; ++y) {
            for (int x = 0; x < map.cols; ++x) {
                const cv::Vec2f p = map.at<cv::Vec2f>(y, x);
                ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]));
                worst = std::max({worst, std::abs(p[0] - static_cast<double>(x)),
                                  std::abs(p[1] - static_cast<double>(y))});
            }
        }
        EXPECT_LT(worst, 0.01) << grid;
    }
}

TEST(FaceMeshTest, WarpCarriesEachMeshPointOntoItsPartner) {
    FaceFrame from;
    from.toFace = cv::Matx23d(30, 0, 150, 0, 30, 120);
    FaceFrame to;
    to.toFace = cv::Matx23d(25, -8, 210, 8, 25, 160);  // turned, shrunk and moved
    std::vector<cv::Point2f> canonical;
    for (int i = 0; i < 68; ++i) {
        canonical.emplace_back(static_cast<float>(-2 + (i % 9) * 0.5),
                               static_cast<float>(-0.5 + (i / 9) * 0.55));
    }
    std::vector<cv::Point2f> a;
    std::vector<cv::Point2f> b;
    for (const auto& c : canonical) {
        a.push_back(from.Map(c));
        b.push_back(to.Map(c));
    }
    const MeshPoints source = BuildMesh(a, from);
    const MeshPoints dest = BuildMesh(b, to);
    const cv::Rect area(0, 0, 420, 400);
    const cv::Mat map = WarpMap(dest, source, area, cv::Matx23d(1, 0, 0, 0, 1, 0), 420);
    // Both meshes are the same shape under a similarity, so the warp is that similarity.
    for (std::size_t i = 0; i < 68; i += 7) {
        const cv::Point p(cvRound(dest[i].x), cvRound(dest[i].y));
        ASSERT_TRUE(area.contains(p));
        const cv::Vec2f s = map.at<cv::Vec2f>(p);
        // Half a pixel of rounding here is under a pixel there.
        EXPECT_NEAR(s[0], source[i].x, 1.0) << i;
        EXPECT_NEAR(s[1], source[i].y, 1.0) << i;
    }
}

}  // namespace
}  // namespace quill::service
