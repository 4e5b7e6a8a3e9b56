#include "service/face_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "service/face_mesh.h"
#include "service/face_regions.h"
#include "service/face_shading.h"

namespace quill::service {

namespace {

using merge::FaceMask;
using merge::Geometry;
using merge::MatchColours;
using merge::Polygon;
using merge::Relight;
using Points = std::vector<cv::Point2f>;

// Smallest face side, in pixels, that the warp can work with.
constexpr int kMinFaceSide = 8;

// The region around the face is worked on at most this size; larger faces are worked on a
// scaled copy and the change is put back at full size.
constexpr int kMaxWorkSide = 1280;

// Side of the grid that the warp maps are found on. They are smooth, so finding them coarsely
// and interpolating loses nothing.
constexpr int kMapGridSide = 640;

// A mouth whose inside covers this much more of the face than the other face's (in square
// units of half the eye distance) is taken as the open one.
constexpr double kMouthOpenMargin = 0.06;

// The target's face cut from its picture, shrunk to the merged face's size where larger.
struct Source {
    cv::Mat picture;
    MeshPoints mesh;
    double enlargement = 1;  // how much the warp enlarges the face
};

// Shrinks without aliasing: halving steps, then bilinear for the rest. Much faster than area
// averaging at large sizes, and as clean.
void Shrink(const cv::Mat& from, const cv::Size& size, cv::Mat& to) {
    cv::Mat current = from;
    while (current.cols / 2 >= size.width && current.rows / 2 >= size.height) {
        cv::Mat half;
        cv::pyrDown(current, half);
        current = half;
    }
    cv::resize(current, to, size, 0, 0, cv::INTER_LINEAR);
}

bool Usable(const Landmarks& points, const cv::Size& size) {
    for (const auto& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return false;
        }
    }
    const cv::Rect face = cv::boundingRect(Points(points.begin(), points.end())) &
                          cv::Rect(0, 0, size.width, size.height);
    return std::min(face.width, face.height) >= kMinFaceSide;
}

Points ToCanonical(const Landmarks& points, const FaceFrame& frame) {
    cv::Matx23d back;
    cv::invertAffineTransform(frame.toFace, back);
    Points canonical;
    for (const auto& p : points) {
        canonical.emplace_back(
            static_cast<float>(back(0, 0) * p.x + back(0, 1) * p.y + back(0, 2)),
            static_cast<float>(back(1, 0) * p.x + back(1, 1) * p.y + back(1, 2)));
    }
    return canonical;
}

// A face's shape with its two halves averaged: what a turned head leaves of it is the same on
// both sides, so the turn itself does not pass into the merge.
Points Symmetric(const Points& canonical) {
    Points out(canonical.size());
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        const cv::Point2f& m = canonical[static_cast<std::size_t>(MirrorOf(static_cast<int>(i)))];
        out[i] = cv::Point2f((canonical[i].x - m.x) / 2, (canonical[i].y + m.y) / 2);
    }
    return out;
}

double MouthOpening(const Points& canonical) {
    const Points inner(canonical.begin() + 60, canonical.begin() + 68);
    return std::abs(cv::contourArea(inner));
}

// The template's landmarks moved toward the target's face shape by `share`, keeping the
// template's pose.
Points BlendedShape(const Landmarks& templ, const Points& templCanonical,
                    const Points& targetCanonical, const FaceFrame& templFrame, double share) {
    const Points from = Symmetric(templCanonical);
    const Points to = Symmetric(targetCanonical);
    Points shape(templ.begin(), templ.end());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shape[i] += templFrame.Turn((to[i] - from[i]) * static_cast<float>(share));
    }
    return shape;
}

MeshPoints ToWork(const MeshPoints& points, const cv::Point& origin, double scale) {
    MeshPoints out;
    out.reserve(points.size());
    for (const auto& p : points) {
        out.emplace_back(static_cast<float>((p.x - static_cast<float>(origin.x)) * scale),
                         static_cast<float>((p.y - static_cast<float>(origin.y)) * scale));
    }
    return out;
}

std::optional<Failure> PlanGeometry(const cv::Mat& templ, const Landmarks& templPoints,
                                    const Landmarks& targetPoints, double share,
                                    Geometry& geometry) {
    const FaceFrame templFrame = FitFrame(templPoints);
    const FaceFrame targetFrame = FitFrame(targetPoints);
    const Points templCanonical = ToCanonical(templPoints, templFrame);
    const Points targetCanonical = ToCanonical(targetPoints, targetFrame);
    const Points shape =
        BlendedShape(templPoints, templCanonical, targetCanonical, templFrame, share);
    const Points landmarks(templPoints.begin(), templPoints.end());
    const MeshPoints templMesh = BuildMesh(landmarks, templFrame);
    const MeshPoints shapeMesh = BuildMesh(shape, templFrame);
    const Points ring(templMesh.begin() + kRingFirst, templMesh.end());
    geometry.region = cv::boundingRect(ring) & cv::Rect(0, 0, templ.cols, templ.rows);
    if (std::min(geometry.region.width, geometry.region.height) < kMinFaceSide) {
        return Failure::FaceTooSmall;
    }
    geometry.scale = std::min(1.0, static_cast<double>(kMaxWorkSide) /
                                       std::max(geometry.region.width, geometry.region.height));
    geometry.unit = templFrame.unit * geometry.scale;
    geometry.templMesh = ToWork(templMesh, geometry.region.tl(), geometry.scale);
    geometry.shapeMesh = ToWork(shapeMesh, geometry.region.tl(), geometry.scale);
    geometry.templOpen = MouthOpening(templCanonical);
    geometry.targetOpen = MouthOpening(targetCanonical);
    geometry.share = share;
    return std::nullopt;
}

std::optional<Failure> CutTarget(const cv::Mat& target, const Landmarks& targetPoints,
                                 double wantedUnit, Source& source) {
    const FaceFrame frame = FitFrame(targetPoints);
    const MeshPoints mesh = BuildMesh(Points(targetPoints.begin(), targetPoints.end()), frame);
    // Only the face and forehead are ever shown; the rest of the mesh may sample the cut's
    // repeated edge.
    const cv::Rect face = cv::boundingRect(Points(mesh.begin(), mesh.begin() + kRingFirst));
    const int margin = cvCeil(frame.unit);
    const cv::Rect cut = cv::Rect(face.x - margin, face.y - margin, face.width + 2 * margin,
                                  face.height + 2 * margin) &
                         cv::Rect(0, 0, target.cols, target.rows);
    if (std::min(cut.width, cut.height) < kMinFaceSide) {
        return Failure::FaceTooSmall;
    }
    // Bilinear sampling aliases when it shrinks, so a larger face is shrunk first.
    const double shrink = std::min(1.0, wantedUnit / frame.unit);
    if (shrink < 1.0) {
        const cv::Size size(std::max(1, cvRound(cut.width * shrink)),
                            std::max(1, cvRound(cut.height * shrink)));
        Shrink(target(cut), size, source.picture);
    } else {
        source.picture = target(cut);
    }
    source.mesh = ToWork(mesh, cut.tl(), shrink);
    source.enlargement = wantedUnit / (frame.unit * shrink);
    return std::nullopt;
}

std::vector<int> LandmarkIndices() {
    std::vector<int> indices(68);
    for (int i = 0; i < 68; ++i) {
        indices[static_cast<std::size_t>(i)] = i;
    }
    return indices;
}

// The template with its face outline moved to the merged shape; the ring stays where it is,
// so the change fades out before the region's edge.
cv::Mat WarpTemplate(const cv::Mat& templWork, const Geometry& g) {
    const cv::Rect area(0, 0, templWork.cols, templWork.rows);
    const cv::Mat map =
        WarpMap(g.shapeMesh, g.templMesh, area, cv::Matx23d(1, 0, 0, 0, 1, 0), kMapGridSide);
    cv::Mat warped;
    cv::remap(templWork, warped, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return warped;
}

// The target's face on the merged shape. Every pixel is taken from the target picture, its
// edges repeated where the mesh reaches past them, so nothing is left empty.
cv::Mat WarpTarget(const Source& source, const Geometry& g, const cv::Size& size) {
    static const std::vector<int> landmarks = LandmarkIndices();
    const cv::Matx23d outside = FitSimilarity(g.shapeMesh, source.mesh, landmarks);
    const cv::Mat map = WarpMap(g.shapeMesh, source.mesh, cv::Rect(0, 0, size.width, size.height),
                                outside, kMapGridSide);
    cv::Mat warped;
    cv::remap(source.picture, warped, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return warped;
}

// The inside of the merged mouth, from 0 to 1, slightly feathered, over `box`.
cv::Mat MouthInside(const Geometry& g, const std::vector<cv::Point>& polygon, const cv::Rect& box) {
    cv::Mat mouth = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::fillPoly(mouth, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255), cv::LINE_8,
                 0, -box.tl());
    cv::Mat inside;
    mouth.convertTo(inside, CV_32F, 1.0 / 255.0);
    cv::GaussianBlur(inside, inside, cv::Size(), std::max(0.7, 0.04 * g.unit));
    return inside;
}

// The weight of the target's face at each pixel: the face mask times the share, with the
// inside of the mouth taken whole from whichever face has it open.
cv::Mat FaceWeight(const Geometry& g, const cv::Mat& mask) {
    cv::Mat weight = mask * g.share;
    const double opening = g.templOpen - g.targetOpen;
    if (std::abs(opening) < kMouthOpenMargin) {
        return weight;
    }
    const std::vector<cv::Point> polygon =
        Polygon(g.shapeMesh, {60, 61, 62, 63, 64, 65, 66, 67}, 1.0);
    const int pad = std::max(2, cvCeil(0.2 * g.unit));
    const cv::Rect bounds = cv::boundingRect(polygon);
    const cv::Rect box =
        cv::Rect(bounds.x - pad, bounds.y - pad, bounds.width + 2 * pad, bounds.height + 2 * pad) &
        cv::Rect(0, 0, weight.cols, weight.rows);
    if (box.empty()) {
        return weight;
    }
    const cv::Mat inside = MouthInside(g, polygon, box);
    cv::Mat part = weight(box);
    if (opening > 0) {
        cv::multiply(part, 1.0 - inside, part);
    } else {
        cv::max(part, inside.mul(mask(box)), part);
    }
    return weight;
}

cv::Mat Composite(const cv::Mat& scene, const cv::Mat& face, const cv::Mat& weight) {
    cv::Mat out;
    cv::blendLinear(face, scene, weight, 1.0 - weight, out);
    return out;
}

// Writes the worked region back into the full-size picture. A region worked on a scaled copy
// gives back only its change, so the template keeps its full detail wherever it did not change.
void PutBack(const Geometry& g, const cv::Mat& templWork, const cv::Mat& result, cv::Mat& picture) {
    if (g.scale >= 1.0) {
        result.copyTo(picture(g.region));
        return;
    }
    // Where the warp barely moved the template, the difference is rounding; leave it out.
    cv::Mat differs;
    cv::absdiff(result, templWork, differs);
    cv::cvtColor(differs, differs, cv::COLOR_BGR2GRAY);
    cv::threshold(differs, differs, 2, 255, cv::THRESH_BINARY);
    const cv::Rect changed = cv::boundingRect(differs);
    if (changed.empty()) {
        return;
    }
    // The changed box and a work pixel around it, in template pixels.
    const cv::Rect work =
        cv::Rect(changed.x - 1, changed.y - 1, changed.width + 2, changed.height + 2) &
        cv::Rect(0, 0, result.cols, result.rows);
    const cv::Rect full = cv::Rect(cvFloor(work.x / g.scale), cvFloor(work.y / g.scale),
                                   cvCeil(work.width / g.scale), cvCeil(work.height / g.scale)) &
                          cv::Rect(0, 0, g.region.width, g.region.height);
    // Both enlarged the same way, so that where they agree the change is exactly nothing.
    cv::Mat after;
    cv::Mat before;
    cv::resize(result(work), after, full.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(templWork(work), before, full.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat out = picture(g.region)(full);
    for (int y = 0; y < out.rows; ++y) {
        const uchar* a = after.ptr<uchar>(y);
        const uchar* b = before.ptr<uchar>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < out.cols * 3; ++x) {
            o[x] = cv::saturate_cast<uchar>(o[x] + a[x] - b[x]);
        }
    }
}

// The warp stage: both faces brought onto the merged shape, in work coordinates.
struct Warped {
    cv::Mat templWork;  // the template's region, scaled to work size
    cv::Mat templ;      // ... with its outline moved
    cv::Mat target;     // the target's face on the merged shape
    double enlargement = 1;
};

// A small face enlarged onto a large one comes out soft; sharpening in step with the
// enlargement brings its edges back to about the template's own crispness.
cv::Mat Sharpen(const cv::Mat& face, double enlargement) {
    if (enlargement < 1.3) {
        return face;
    }
    const double sigma = std::min(4.0, 0.6 * enlargement);
    const double amount = std::min(1.2, 0.6 * (enlargement - 1.0));
    cv::Mat soft;
    cv::GaussianBlur(face, soft, cv::Size(), sigma);
    cv::Mat sharp;
    cv::addWeighted(face, 1.0 + amount, soft, -amount, 0.0, sharp);
    return sharp;
}

std::optional<Failure> WarpStage(const cv::Mat& templ, const cv::Mat& target,
                                 const Landmarks& targetPoints, const Geometry& g, Warped& warped) {
    if (g.scale < 1.0) {
        const cv::Size size(std::max(1, cvRound(g.region.width * g.scale)),
                            std::max(1, cvRound(g.region.height * g.scale)));
        Shrink(templ(g.region), size, warped.templWork);
    } else {
        warped.templWork = templ(g.region);
    }
    Source source;
    if (auto failure = CutTarget(target, targetPoints, g.unit, source)) {
        return failure;
    }
    warped.templ = WarpTemplate(warped.templWork, g);
    warped.target = WarpTarget(source, g, warped.templWork.size());
    warped.enlargement = source.enlargement;
    return std::nullopt;
}

// The blend stage: the target's face in the template's light, laid over the template.
cv::Mat BlendStage(const Warped& warped, const Geometry& g) {
    const cv::Mat mask = FaceMask(g, warped.templ, warped.target);
    const cv::Mat weight = FaceWeight(g, mask);
    cv::Mat nonzero;
    cv::compare(weight, 1e-3, nonzero, cv::CMP_GT);
    const cv::Rect box = cv::boundingRect(nonzero);
    cv::Mat result = warped.templ.clone();
    if (box.empty()) {
        return result;
    }
    // Colour and blend only where the face goes.
    Geometry local = g;
    local.shapeMesh = ToWork(g.shapeMesh, box.tl(), 1.0);
    const cv::Mat face = Relight(
        MatchColours(Sharpen(warped.target(box), warped.enlargement), warped.templ(box), local),
        warped.templ(box), local);
    Composite(warped.templ(box), face, weight(box)).copyTo(result(box));
    return result;
}

}  // namespace

std::optional<Failure> PlaceFace(cv::Mat& picture, const Landmarks& templPoints,
                                 const cv::Mat& target, const Landmarks& targetPoints,
                                 double degree) {
    CV_Assert(picture.type() == CV_8UC3 && target.type() == CV_8UC3);
    if (!Usable(templPoints, picture.size()) || !Usable(targetPoints, target.size())) {
        return Failure::FaceTooSmall;
    }
    const double share = std::isfinite(degree) ? std::clamp(degree / 100.0, 0.0, 1.0) : 1.0;
    if (share <= 0.0) {
        return std::nullopt;
    }
    Geometry geometry;
    if (auto failure = PlanGeometry(picture, templPoints, targetPoints, share, geometry)) {
        return failure;
    }
    Warped warped;
    if (auto failure = WarpStage(picture, target, targetPoints, geometry, warped)) {
        return failure;
    }
    const cv::Mat blended = BlendStage(warped, geometry);
    PutBack(geometry, warped.templWork, blended, picture);
    return std::nullopt;
}

}  // namespace quill::service