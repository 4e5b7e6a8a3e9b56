/*
 * Builds a face mesh that uses the same triangles for every face, and turns two such meshes into a
 * dense warp map. FitFrame fits a similarity from a symmetrised average face onto a face's eyes,
 * brows and nose. BuildMesh uses that frame to add forehead points over the brows and a ring of
 * points around the head. MeshTriangles triangulates the average face's mesh once, so one list of
 * index triples serves every face laid out as BuildMesh lays it out. WarpMap fills a coarse grid
 * with the outside transform, overwrites the cells inside each triangle with that triangle's
 * affine map back to the source, and resizes the grid to the wanted area.
 */
#include "service/face_mesh.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace quill::service {

namespace {

// The average of eight portraits' landmarks, in units of half the distance between the eye
// centres, eyes on the x axis. Made symmetric before use. The lips stand slightly apart, so
// that the mouth's inside gets triangles of its own.
constexpr float kAverageFace[68][2] = {
    {-2.220f, 0.040f},  {-2.188f, 0.640f},  {-2.117f, 1.234f},  {-2.023f, 1.814f},
    {-1.814f, 2.362f},  {-1.472f, 2.830f},  {-1.027f, 3.202f},  {-0.543f, 3.519f},
    {0.022f, 3.617f},   {0.586f, 3.532f},   {1.092f, 3.219f},   {1.554f, 2.848f},
    {1.922f, 2.386f},   {2.158f, 1.843f},   {2.265f, 1.260f},   {2.319f, 0.661f},
    {2.352f, 0.054f},   {-1.870f, -0.289f}, {-1.602f, -0.558f}, {-1.194f, -0.628f},
    {-0.779f, -0.566f}, {-0.403f, -0.406f}, {0.419f, -0.431f},  {0.814f, -0.584f},
    {1.235f, -0.638f},  {1.656f, -0.573f},  {1.938f, -0.290f},  {-0.004f, -0.039f},
    {-0.011f, 0.353f},  {-0.018f, 0.719f},  {-0.025f, 1.107f},  {-0.509f, 1.313f},
    {-0.266f, 1.397f},  {-0.016f, 1.482f},  {0.238f, 1.400f},   {0.475f, 1.315f},
    {-1.386f, 0.001f},  {-1.141f, -0.119f}, {-0.859f, -0.122f}, {-0.597f, 0.049f},
    {-0.866f, 0.088f},  {-1.152f, 0.102f},  {0.584f, 0.055f},   {0.858f, -0.131f},
    {1.141f, -0.120f},  {1.396f, 0.012f},   {1.153f, 0.087f},   {0.867f, 0.097f},
    {-0.937f, 1.975f},  {-0.604f, 1.874f},  {-0.260f, 1.826f},  {-0.012f, 1.880f},
    {0.239f, 1.834f},   {0.609f, 1.877f},   {0.974f, 1.955f},   {0.634f, 2.328f},
    {0.261f, 2.476f},   {-0.005f, 2.507f},  {-0.276f, 2.487f},  {-0.620f, 2.337f},
    {-0.808f, 2.014f},  {-0.265f, 1.981f},  {-0.016f, 1.999f},  {0.241f, 1.972f},
    {0.837f, 1.987f},   {0.256f, 2.241f},   {-0.007f, 2.265f},  {-0.261f, 2.238f},
};

// Forehead points stand this far above brow landmarks 17, 19, 21, 22, 24 and 26.
constexpr float kForeheadRise = 1.4f;
// Six brows, one per forehead point; BuildMesh appends them in this order, so the forehead points
// take mesh indices 68 to 73.
constexpr int kForeheadBrows[kForeheadCount] = {17, 19, 21, 22, 24, 26};

// The ring keeps the warp inside a box about twice the face's size.
constexpr float kRing[kRingCount][2] = {
    {-3.8f, -3.6f}, {-1.3f, -3.6f}, {1.3f, -3.6f}, {3.8f, -3.6f}, {3.8f, -0.6f}, {3.8f, 2.3f},
    {3.8f, 5.2f},   {1.3f, 5.2f},   {-1.3f, 5.2f}, {-3.8f, 5.2f}, {-3.8f, 2.3f}, {-3.8f, -0.6f},
};

// Symmetrises each point with its mirror: x becomes half the difference and y the mean. Point 0
// (-2.220, 0.040) and its mirror 16 (2.352, 0.054) become (-2.286, 0.047) and (2.286, 0.047), and
// the self-mirrored points 27 to 30 land on x = 0.
std::vector<cv::Point2f> AverageFace() {
    std::vector<cv::Point2f> face;
    for (int i = 0; i < 68; ++i) {
        const int m = MirrorOf(i);
        face.emplace_back((kAverageFace[i][0] - kAverageFace[m][0]) / 2,
                          (kAverageFace[i][1] + kAverageFace[m][1]) / 2);
    }
    return face;
}

// Eyes, brows and nose: the parts whose places say where the face is, whatever its shape
// and expression.
const std::vector<int>& FrameIndices() {
    // Built once; the 31 indices 17 to 47 cover brows, nose and eyes, leaving out the jaw and
    // mouth, which move with expression.
    static const std::vector<int> indices = [] {
        std::vector<int> list;
        for (int i = 17; i < 48; ++i) {
            list.push_back(i);
        }
        return list;
    }();
    return indices;
}

// Delaunay triangulation via Subdiv2D; the ring spans x from -3.8 to 3.8 and y from -3.6 to 5.2,
// which shifted and zoomed becomes 310 to 690 and 320 to 760, well inside the 1000-pixel
// rectangle.
std::vector<MeshTriangle> Triangulate(const MeshPoints& points) {
    // Shifted and enlarged so that the subdivision works on well-separated positive values.
    constexpr float kShift = 10.f;
    constexpr float kZoom = 50.f;
    cv::Subdiv2D subdiv(
        cv::Rect(0, 0, static_cast<int>(2 * kShift * kZoom), static_cast<int>(2 * kShift * kZoom)));
    for (const auto& p : points) {
        subdiv.insert((p + cv::Point2f(kShift, kShift)) * kZoom);
    }
    std::vector<cv::Vec6f> list;
    subdiv.getTriangleList(list);
    // Matches a returned vertex to its input point within half a zoomed pixel (0.01 canonical
    // units), by a linear search over the points.
    auto indexOf = [&](float x, float y) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            const cv::Point2f p = (points[i] + cv::Point2f(kShift, kShift)) * kZoom;
            if (std::abs(p.x - x) < 0.5f && std::abs(p.y - y) < 0.5f) {
                return static_cast<int>(i);
            }
        }
        return -1;  // one of the subdivision's outer corners
    };
    std::vector<MeshTriangle> triangles;
    for (const auto& t : list) {
        const MeshTriangle tri{indexOf(t[0], t[1]), indexOf(t[2], t[3]), indexOf(t[4], t[5])};
        // Triangles that touch the subdivision's virtual outer vertices get an index of -1 and are
        // dropped, so only triangles among the mesh's own points remain.
        if (tri[0] >= 0 && tri[1] >= 0 && tri[2] >= 0) {
            triangles.push_back(tri);
        }
    }
    return triangles;
}

// Fills the grid cells inside one triangle with their source positions.
void RasterTriangle(const std::array<cv::Point2f, 3>& grid, const cv::Matx23d& toSource,
                    const cv::Point2d& origin, const cv::Point2d& step, cv::Mat& map) {
    // Twice the signed area; a flat triangle covers no cells and is skipped.
    const double area = (grid[1].x - grid[0].x) * (grid[2].y - grid[0].y) -
                        (grid[2].x - grid[0].x) * (grid[1].y - grid[0].y);
    if (std::abs(area) < 1e-9) {
        return;
    }
    const float minX = std::min({grid[0].x, grid[1].x, grid[2].x});
    const float maxX = std::max({grid[0].x, grid[1].x, grid[2].x});
    const float minY = std::min({grid[0].y, grid[1].y, grid[2].y});
    const float maxY = std::max({grid[0].y, grid[1].y, grid[2].y});
    // The bounding box is clipped to the map, and the small epsilon keeps cells that lie exactly
    // on a vertex's row or column.
    const int x0 = std::max(0, static_cast<int>(std::ceil(minX - 1e-3f)));
    const int x1 = std::min(map.cols - 1, static_cast<int>(std::floor(maxX + 1e-3f)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(minY - 1e-3f)));
    const int y1 = std::min(map.rows - 1, static_cast<int>(std::floor(maxY + 1e-3f)));
    // Edge functions, signed so that inside is positive; a little slack closes the cracks
    // between neighbours.
    const double sign = area > 0 ? 1.0 : -1.0;
    // The slack scales with the area because the edge functions scale with it too.
    const double slack = 1e-3 * std::abs(area);
    auto edge = [&](int a, int b, double x, double y) {
        return sign * ((grid[b].x - grid[a].x) * (y - grid[a].y) -
                       (grid[b].y - grid[a].y) * (x - grid[a].x));
    };
    for (int y = y0; y <= y1; ++y) {
        auto* row = map.ptr<cv::Vec2f>(y);
        for (int x = x0; x <= x1; ++x) {
            if (edge(0, 1, x, y) < -slack || edge(1, 2, x, y) < -slack ||
                edge(2, 0, x, y) < -slack) {
                continue;
            }
            // The cell's destination position, found as in WarpMap, is then carried to the source
            // by the triangle's affine map.
            const double dx = origin.x + x * step.x;
            const double dy = origin.y + y * step.y;
            row[x] = cv::Vec2f(
                static_cast<float>(toSource(0, 0) * dx + toSource(0, 1) * dy + toSource(0, 2)),
                static_cast<float>(toSource(1, 0) * dx + toSource(1, 1) * dy + toSource(1, 2)));
        }
    }
}

}  // namespace

// Applies the full similarity, carrying canonical coordinates to picture pixels.
cv::Point2f FaceFrame::Map(const cv::Point2f& c) const {
    return {static_cast<float>(toFace(0, 0) * c.x + toFace(0, 1) * c.y + toFace(0, 2)),
            static_cast<float>(toFace(1, 0) * c.x + toFace(1, 1) * c.y + toFace(1, 2))};
}

// Uses only the linear part, so a direction turns and scales with the face but does not take the
// shift.
cv::Point2f FaceFrame::Turn(const cv::Point2f& c) const {
    return {static_cast<float>(toFace(0, 0) * c.x + toFace(0, 1) * c.y),
            static_cast<float>(toFace(1, 0) * c.x + toFace(1, 1) * c.y)};
}

// Pairs indices of the 68-point layout and is its own inverse: 17 and 26, 21 and 22, 31 and 35, 36
// and 45, 40 and 47, 48 and 54, 55 and 59, 60 and 64, 65 and 67. Points on the middle line (27 to
// 30, 33, 51, 57, 62, 66) map to themselves.
int MirrorOf(int i) {
    if (i <= 16) {
        return 16 - i;
    }
    if (i <= 26) {
        return 43 - i;  // 17..21 and 26..22
    }
    if (i <= 30) {
        return i;
    }
    if (i <= 35) {
        return 66 - i;  // 31..35
    }
    if (i <= 47) {
        // eyes: 36..39 with 45..42, 40..41 with 47..46
        static constexpr int kEyes[12] = {45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40};
        return kEyes[i - 36];
    }
    if (i <= 59) {
        // outer lips: 48..54 turn about 51, 55..59 about 57
        return i <= 54 ? 102 - i : 114 - i;
    }
    // inner lips: 60..64 about 62, 65..67 about 66
    return i <= 64 ? 124 - i : 132 - i;
}

// The average face is built once. Because the fit has the form [a -b; b a], hypot(a, b) is its
// scale: eyes 60 pixels apart give a unit of about 30.
FaceFrame FitFrame(const Landmarks& points) {
    static const std::vector<cv::Point2f> average = AverageFace();
    const std::vector<cv::Point2f> face(points.begin(), points.end());
    FaceFrame frame;
    frame.toFace = FitSimilarity(average, face, FrameIndices());
    frame.unit = std::hypot(frame.toFace(0, 0), frame.toFace(1, 0));
    return frame;
}

MeshPoints BuildMesh(const std::vector<cv::Point2f>& landmarks, const FaceFrame& frame) {
    // Takes the first 68 landmarks, so the input needs at least 68.
    MeshPoints mesh(landmarks.begin(), landmarks.begin() + 68);
    // Up is -y in canonical units, so at a unit of 30 each forehead point sits about 42 pixels
    // above its brow, along the face's own tilt.
    const cv::Point2f rise = frame.Turn({0.f, -kForeheadRise});
    for (const int brow : kForeheadBrows) {
        mesh.push_back(landmarks[static_cast<std::size_t>(brow)] + rise);
    }
    // Ring points come from the frame, not the landmarks, so they follow the face's position, size
    // and turn but not its shape.
    for (const auto& r : kRing) {
        mesh.push_back(frame.Map({r[0], r[1]}));
    }
    return mesh;
}

// Triangulated once on the average face under the identity frame. Warping uses these same triples
// for any two meshes, so corresponding triangles always pair up.
const std::vector<MeshTriangle>& MeshTriangles() {
    static const std::vector<MeshTriangle> triangles = [] {
        const std::vector<cv::Point2f> average = AverageFace();
        FaceFrame identity;
        identity.toFace = cv::Matx23d(1, 0, 0, 0, 1, 0);
        return Triangulate(BuildMesh(average, identity));
    }();
    return triangles;
}

// Closed-form least squares: after centring both sets, a = Σ p·q / Σ|p|² and b = Σ p×q / Σ|p|²,
// with the shift carrying meanFrom onto meanTo. For p = (1, 0) and q = (0, 2), a = 0 and b = 2, so
// [0 -2; 2 0] turns (1, 0) into (0, 2).
cv::Matx23d FitSimilarity(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                          const std::vector<int>& indices) {
    cv::Point2d meanFrom(0, 0);
    cv::Point2d meanTo(0, 0);
    for (const int i : indices) {
        meanFrom += cv::Point2d(from[static_cast<std::size_t>(i)]);
        meanTo += cv::Point2d(to[static_cast<std::size_t>(i)]);
    }
    // An empty index list avoids a division by zero. With no spread at all, norm is 0 and the fit
    // falls back to a pure shift.
    const double n = static_cast<double>(std::max<std::size_t>(1, indices.size()));
    meanFrom /= n;
    meanTo /= n;
    double dot = 0;
    double cross = 0;
    double norm = 0;
    for (const int i : indices) {
        const cv::Point2d p = cv::Point2d(from[static_cast<std::size_t>(i)]) - meanFrom;
        const cv::Point2d q = cv::Point2d(to[static_cast<std::size_t>(i)]) - meanTo;
        dot += p.x * q.x + p.y * q.y;
        cross += p.x * q.y - p.y * q.x;
        norm += p.x * p.x + p.y * p.y;
    }
    const double a = norm > 0 ? dot / norm : 1.0;
    const double b = norm > 0 ? cross / norm : 0.0;
    return {a, -b, meanTo.x - (a * meanFrom.x - b * meanFrom.y),
            b, a,  meanTo.y - (b * meanFrom.x + a * meanFrom.y)};
}

// For wanted 400×300 and gridSide 100, cell is 4 and pad is 4, giving an area of 408×308, a grid
// of 102×77 and a step of 4 by 4. A gridSide at or above the longer side gives a cell of 1, and
// the grid is then returned as it is.
cv::Mat WarpMap(const MeshPoints& dest, const MeshPoints& source, const cv::Rect& wanted,
                const cv::Matx23d& outside, int gridSide) {
    const double cell = std::max(
        1.0, static_cast<double>(std::max(wanted.width, wanted.height)) / std::max(2, gridSide));
    // Interpolation between grid cells holds only between their centres, so the grid reaches a
    // cell past the wanted area on every side.
    const int pad = cell > 1.0 ? cvCeil(cell) : 0;
    const cv::Rect area(wanted.x - pad, wanted.y - pad, wanted.width + 2 * pad,
                        wanted.height + 2 * pad);
    const cv::Size grid(std::max(2, cvCeil(area.width / cell)),
                        std::max(2, cvCeil(area.height / cell)));
    // Grid cell (x, y) stands for the destination position where resizing the grid to the
    // area puts it.
    const cv::Point2d step(static_cast<double>(area.width) / grid.width,
                           static_cast<double>(area.height) / grid.height);
    // INTER_LINEAR samples the grid at (x + 0.5) / scale - 0.5, so grid cell x stands at
    // destination pixel area.x + (x + 0.5) × step - 0.5.
    const cv::Point2d origin(area.x + 0.5 * step.x - 0.5, area.y + 0.5 * step.y - 0.5);
    cv::Mat map(grid, CV_32FC2);
    // Every cell starts from the outside transform, so whatever no triangle covers follows it.
    for (int y = 0; y < grid.height; ++y) {
        auto* row = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < grid.width; ++x) {
            const double dx = origin.x + x * step.x;
            const double dy = origin.y + y * step.y;
            row[x] = cv::Vec2f(
                static_cast<float>(outside(0, 0) * dx + outside(0, 1) * dy + outside(0, 2)),
                static_cast<float>(outside(1, 0) * dx + outside(1, 1) * dy + outside(1, 2)));
        }
    }
    // Triangles are written one after another; cells on a shared edge, which the slack admits to
    // both, keep the later triangle's value.
    for (const MeshTriangle& tri : MeshTriangles()) {
        std::array<cv::Point2f, 3> to;
        std::array<cv::Point2f, 3> from;
        std::array<cv::Point2f, 3> cells;
        for (std::size_t k = 0; k < 3; ++k) {
            to[k] = dest[static_cast<std::size_t>(tri[k])];
            from[k] = source[static_cast<std::size_t>(tri[k])];
            // Each destination vertex becomes fractional grid coordinates, the inverse of the
            // origin-plus-step formula.
            cells[k] = cv::Point2f(static_cast<float>((to[k].x - origin.x) / step.x),
                                   static_cast<float>((to[k].y - origin.y) / step.y));
        }
        const double twiceArea =
            (to[1].x - to[0].x) * (to[2].y - to[0].y) - (to[2].x - to[0].x) * (to[1].y - to[0].y);
        if (std::abs(twiceArea) < 1e-6) {
            continue;
        }
        // The map runs from destination to source, so each cell holds the position to sample, the
        // form cv::remap reads.
        const cv::Matx23d toSource(cv::getAffineTransform(to.data(), from.data()));
        RasterTriangle(cells, toSource, origin, step, map);
    }
    if (grid == area.size()) {
        return map;
    }
    cv::Mat full;
    cv::resize(map, full, area.size(), 0, 0, cv::INTER_LINEAR);
    // Crops away the padding; the result is a view into full's buffer.
    return full(cv::Rect(pad, pad, wanted.width, wanted.height));
}

}  // namespace quill::service
