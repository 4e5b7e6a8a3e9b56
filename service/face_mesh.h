// A mesh over a face: its 68 landmarks, points on the forehead and a ring around the head, cut
// into triangles that are the same for every face. A warp between two faces moves each triangle
// of one onto the same triangle of the other.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "service/face_models.h"

namespace quill::service {

using MeshPoints = std::vector<cv::Point2f>;
using MeshTriangle = std::array<int, 3>;

inline constexpr int kForeheadFirst = 68;
inline constexpr int kForeheadCount = 6;
inline constexpr int kRingFirst = kForeheadFirst + kForeheadCount;
inline constexpr int kRingCount = 12;
inline constexpr int kMeshPoints = kRingFirst + kRingCount;

// Where a face sits: the similarity that carries the average face (eye centres one unit either
// side of the origin, chin at about y = 3.6) onto it.
struct FaceFrame {
    cv::Matx23d toFace;
    double unit = 1;  // pixels per unit

    cv::Point2f Map(const cv::Point2f& canonical) const;
    // A direction, without the shift.
    cv::Point2f Turn(const cv::Point2f& canonical) const;
};

FaceFrame FitFrame(const Landmarks& points);

// The landmark that mirrors each landmark across the face's middle.
int MirrorOf(int landmark);

// The 68 landmarks followed by forehead points over the brows and the outer ring.
MeshPoints BuildMesh(const std::vector<cv::Point2f>& landmarks, const FaceFrame& frame);

const std::vector<MeshTriangle>& MeshTriangles();

// Least-squares similarity (rotation, uniform scale, shift) carrying `from` onto `to`, over the
// given indices.
cv::Matx23d FitSimilarity(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                          const std::vector<int>& indices);

// For every pixel of `area` (in the destination picture), the source position it takes under
// the piecewise-affine warp that carries `dest` onto `source`, as a CV_32FC2 map of `area`'s
// size. Found on a grid of at most `gridSide` pixels a side and interpolated between, which the
// piecewise-linear map allows. Pixels outside the mesh follow `outside`.
cv::Mat WarpMap(const MeshPoints& dest, const MeshPoints& source, const cv::Rect& area,
                const cv::Matx23d& outside, int gridSide);

}  // namespace quill::service
