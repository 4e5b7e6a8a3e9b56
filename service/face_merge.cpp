#include "service/face_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "service/face_mesh.h"

namespace quill::service {

namespace {

using Points = std::vector<cv::Point2f>;

// Smallest face side, in pixels, that the warp can work with.
constexpr int kMinFaceSide = 8;

// The region around the face is worked on at most this size; larger faces are worked on a
// scaled copy and the change is put back at full size.
constexpr int kMaxWorkSide = 1280;

// Sides of the grids that the warp maps, the masks and the colour statistics are found on.
// All three are smooth, so finding them coarsely and interpolating loses nothing.
constexpr int kMapGridSide = 640;
constexpr int kMaskSide = 400;
constexpr int kStatsSide = 160;

// A mouth whose inside covers this much more of the face than the other face's (in square
// units of half the eye distance) is taken as the open one.
constexpr double kMouthOpenMargin = 0.06;

// Everything the merge works on, in the coordinates of the worked region.
struct Geometry {
    cv::Rect region;       // the part of the template that changes
    double scale = 1;      // work pixels per template pixel
    double unit = 1;       // half the eye distance of the merged face, in work pixels
    MeshPoints templMesh;  // the template's face as it is
    MeshPoints shapeMesh;  // the merged face's shape
    double templOpen = 0;  // mouth openings
    double targetOpen = 0;
    double share = 1;  // how much of the target goes in, 0 to 1
};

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

std::vector<cv::Point> Polygon(const MeshPoints& mesh, const std::vector<int>& indices,
                               double scale) {
    std::vector<cv::Point> polygon;
    for (const int i : indices) {
        const cv::Point2f& p = mesh[static_cast<std::size_t>(i)];
        polygon.emplace_back(cvRound(p.x * scale), cvRound(p.y * scale));
    }
    return polygon;
}

// Mean and spread of skin colour (YCrCb, 0 to 1) under `core`.
struct SkinTone {
    cv::Scalar mean;
    cv::Scalar spread;
};

SkinTone MeasureSkin(const cv::Mat& ycc, const cv::Mat& core) {
    SkinTone tone;
    cv::meanStdDev(ycc, tone.mean, tone.spread, core);
    return tone;
}

// How much each pixel looks like the skin measured, from 1 down toward 0.
cv::Mat SkinLikeness(const cv::Mat& ycc, const SkinTone& tone) {
    cv::Mat likeness(ycc.size(), CV_32F);
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = ycc.ptr<cv::Vec3f>(y);
        auto* out = likeness.ptr<float>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            double d2 = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = (in[x][c] - tone.mean[c]) / (2.5 * tone.spread[c] + 0.02);
                d2 += d * d;
            }
            out[x] = static_cast<float>(std::exp(-0.5 * d2));
        }
    }
    return likeness;
}

cv::Mat ToYcc(const cv::Mat& bgr) {
    cv::Mat f;
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::Mat ycc;
    cv::cvtColor(f, ycc, cv::COLOR_BGR2YCrCb);
    return ycc;
}

const std::vector<int>& LowerFaceOutline() {
    static const std::vector<int> outline = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                             14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
    return outline;
}

// The face's own skin: the lower face drawn a little inside its outline.
cv::Mat CoreMask(const Geometry& g, const cv::Size& size, double scale) {
    cv::Mat core = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(
        core, std::vector<std::vector<cv::Point>>{Polygon(g.shapeMesh, LowerFaceOutline(), scale)},
        cv::Scalar(255));
    const int inset = std::max(1, cvRound(0.25 * g.unit * scale));
    cv::erode(core, core,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * inset + 1, 2 * inset + 1}));
    return core;
}

// The skin a face's light is measured on: the core without eyes, brows and mouth, and wide
// enough around the eyes that glasses and sunglasses stay out too.
cv::Mat SkinMask(const Geometry& g, const cv::Size& size, double scale) {
    cv::Mat skin = CoreMask(g, size, scale);
    const int eyes = std::max(1, cvRound(0.7 * g.unit * scale));
    const int brows = std::max(1, cvRound(0.35 * g.unit * scale));
    const int lips = std::max(1, cvRound(0.25 * g.unit * scale));
    auto cut = [&](std::vector<int> indices, bool closed, int thickness) {
        const std::vector<cv::Point> line = Polygon(g.shapeMesh, indices, scale);
        if (closed) {
            cv::fillPoly(skin, std::vector<std::vector<cv::Point>>{line}, cv::Scalar(0));
        }
        cv::polylines(skin, line, closed, cv::Scalar(0), 2 * thickness);
    };
    cut({36, 37, 38, 39, 40, 41}, true, eyes);
    cut({42, 43, 44, 45, 46, 47}, true, eyes);
    cut({17, 18, 19, 20, 21}, false, brows);
    cut({22, 23, 24, 25, 26}, false, brows);
    cut({48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}, true, lips);
    // Glasses bridge the eyes over the nose.
    cut({39, 27, 42}, false, brows);
    return skin;
}

// Where the target's face goes, from 0 to 1: the lower face, and the forehead up to about
// half way to the hair where both faces show skin there, drawn inside the outline and feathered
// so that neither face's background or hair comes in.
cv::Mat FaceMask(const Geometry& g, const cv::Mat& templWarped, const cv::Mat& targetWarped) {
    const cv::Size work = templWarped.size();
    const double s =
        std::min(1.0, static_cast<double>(kMaskSide) / std::max(work.width, work.height));
    const cv::Size size(std::max(1, cvRound(work.width * s)),
                        std::max(1, cvRound(work.height * s)));
    cv::Mat lower = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(lower,
                 std::vector<std::vector<cv::Point>>{Polygon(g.shapeMesh, LowerFaceOutline(), s)},
                 cv::Scalar(255));
    MeshPoints band = g.shapeMesh;
    std::vector<int> bandIndices = {17, 19, 21, 22, 24, 26};
    for (int k = kForeheadCount - 1; k >= 0; --k) {
        const int brow = bandIndices[static_cast<std::size_t>(k)];
        const cv::Point2f mid = (g.shapeMesh[static_cast<std::size_t>(brow)] +
                                 g.shapeMesh[static_cast<std::size_t>(kForeheadFirst + k)]) *
                                0.5f;
        band.push_back(mid);
        bandIndices.push_back(static_cast<int>(band.size()) - 1);
    }
    cv::Mat forehead = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(forehead, std::vector<std::vector<cv::Point>>{Polygon(band, bandIndices, s)},
                 cv::Scalar(255));

    cv::Mat templSmall;
    cv::Mat targetSmall;
    cv::resize(templWarped, templSmall, size, 0, 0, cv::INTER_AREA);
    cv::resize(targetWarped, targetSmall, size, 0, 0, cv::INTER_AREA);
    const cv::Mat core = CoreMask(g, size, s);
    const cv::Mat templYcc = ToYcc(templSmall);
    const cv::Mat targetYcc = ToYcc(targetSmall);
    cv::Mat skin = cv::min(SkinLikeness(templYcc, MeasureSkin(templYcc, core)),
                           SkinLikeness(targetYcc, MeasureSkin(targetYcc, core)));
    cv::Mat mask;
    lower.convertTo(mask, CV_32F, 1.0 / 255.0);
    cv::Mat foreheadWeight;
    forehead.convertTo(foreheadWeight, CV_32F, 1.0 / 255.0);
    mask = cv::max(mask, foreheadWeight.mul(skin));

    const double faceWidth = 4.5 * g.unit * s;
    const int inset = std::max(1, cvRound(0.05 * faceWidth));
    cv::erode(mask, mask,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * inset + 1, 2 * inset + 1}));
    const double sigma = std::max(0.8, 0.03 * faceWidth);
    cv::GaussianBlur(mask, mask, cv::Size(), sigma);
    cv::Mat full;
    cv::resize(mask, full, work, 0, 0, cv::INTER_LINEAR);
    return full;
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

// A smooth surface over the face: a plane, 1, x and y. Curved surfaces bent away where the
// skin is hidden (glasses, a small face with little skin between its features) and carried
// those bends into the other face.
constexpr int kTerms = 3;

void Terms(double x, double y, double* out) {
    out[0] = 1;
    out[1] = x;
    out[2] = y;
}

// Light and colour of a face as smooth surfaces, one per YCrCb channel, fitted to its skin with
// the darkest and brightest parts (eyes, brows, beard, glare) left out; and the spread of the
// detail around them.
struct Shading {
    cv::Mat coefficients;  // kTerms x 3
    cv::Scalar detail;
};

struct SkinSamples {
    std::vector<std::array<double, kTerms>> terms;
    std::vector<cv::Vec3d> values;
};

SkinSamples CollectSkin(const cv::Mat& ycc, const cv::Mat& skin, const cv::Point2d& centre,
                        double span) {
    SkinSamples samples;
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = ycc.ptr<cv::Vec3f>(y);
        const auto* m = skin.ptr<unsigned char>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            if (m[x] > 127) {
                std::array<double, kTerms> t{};
                Terms((x - centre.x) / span, (y - centre.y) / span, t.data());
                samples.terms.push_back(t);
                samples.values.emplace_back(in[x][0], in[x][1], in[x][2]);
            }
        }
    }
    return samples;
}

// Least squares over the kept samples; empty when too few are kept.
cv::Mat SolveSurface(const SkinSamples& samples, const std::vector<bool>& keep) {
    cv::Mat a(0, kTerms, CV_64F);
    cv::Mat b(0, 3, CV_64F);
    for (std::size_t i = 0; i < samples.values.size(); ++i) {
        if (keep[i]) {
            a.push_back(cv::Mat(1, kTerms, CV_64F, const_cast<double*>(samples.terms[i].data())));
            b.push_back(cv::Mat(1, 3, CV_64F, const_cast<double*>(samples.values[i].val)));
        }
    }
    if (a.rows < 2 * kTerms) {
        return {};
    }
    cv::Mat coefficients;
    cv::solve(a, b, coefficients, cv::DECOMP_SVD);
    return coefficients;
}

cv::Vec3d Residual(const SkinSamples& samples, std::size_t i, const cv::Mat& coefficients) {
    cv::Vec3d residual = samples.values[i];
    for (int k = 0; k < kTerms; ++k) {
        for (int c = 0; c < 3; ++c) {
            residual[c] -=
                samples.terms[i][static_cast<std::size_t>(k)] * coefficients.at<double>(k, c);
        }
    }
    return residual;
}

Shading FitShading(const cv::Mat& ycc, const cv::Mat& skin, const cv::Point2d& centre,
                   double span) {
    const SkinSamples samples = CollectSkin(ycc, skin, centre, span);
    Shading shading;
    shading.coefficients = cv::Mat::zeros(kTerms, 3, CV_64F);
    if (samples.values.size() < 4 * kTerms) {
        const cv::Scalar mean = cv::mean(ycc, skin);
        for (int c = 0; c < 3; ++c) {
            shading.coefficients.at<double>(0, c) = mean[c];
        }
        return shading;
    }
    // Two passes: the second leaves out what lies far from the first surface.
    std::vector<bool> keep(samples.values.size(), true);
    for (int pass = 0; pass < 2; ++pass) {
        const cv::Mat coefficients = SolveSurface(samples, keep);
        if (coefficients.empty()) {
            break;
        }
        shading.coefficients = coefficients;
        std::vector<cv::Vec3d> residuals(samples.values.size());
        cv::Vec3d sum2(0, 0, 0);
        int count = 0;
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            residuals[i] = Residual(samples, i, coefficients);
            if (keep[i]) {
                sum2 += residuals[i].mul(residuals[i]);
                ++count;
            }
        }
        for (int c = 0; c < 3; ++c) {
            shading.detail[c] = std::sqrt(sum2[c] / std::max(1, count));
        }
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            keep[i] = std::abs(residuals[i][0]) < 1.5 * shading.detail[0] + 1e-6;
        }
    }
    return shading;
}

// The surface evaluated over a grid of `size`, whose cells stand for `step` work pixels.
cv::Mat EvaluateShading(const Shading& shading, const cv::Size& size, double step,
                        const cv::Point2d& centre, double span) {
    cv::Mat out(size, CV_32FC3);
    std::array<double, kTerms> t{};
    for (int y = 0; y < size.height; ++y) {
        auto* row = out.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            Terms(((x + 0.5) * step - 0.5 - centre.x) / span,
                  ((y + 0.5) * step - 0.5 - centre.y) / span, t.data());
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < kTerms; ++k) {
                    v += t[static_cast<std::size_t>(k)] * shading.coefficients.at<double>(k, c);
                }
                row[x][c] = static_cast<float>(v);
            }
        }
    }
    return out;
}

// `ycc * gain + offset` in YCrCb (0 to 1), done in one pass over the BGR pixels: YCrCb is
// linear in BGR, so the gain is one 3x3 matrix and the offset a smooth BGR field, found at the
// offset's own size and interpolated.
cv::Mat ApplyInYcc(const cv::Mat& bgr, const cv::Vec3f& gain, const cv::Mat& offset) {
    // BGR to (Y, Cr - 1/2, Cb - 1/2), as OpenCV defines YCrCb.
    const cv::Matx33d toYcc(0.114, 0.587, 0.299,                                   // Y
                            -0.713 * 0.114, -0.713 * 0.587, 0.713 * (1 - 0.299),   // Cr
                            0.564 * (1 - 0.114), -0.564 * 0.587, -0.564 * 0.299);  // Cb
    const cv::Matx33d fromYcc = toYcc.inv();
    const cv::Matx33d g = cv::Matx33d::diag(cv::Vec3d(gain[0], gain[1], gain[2]));
    const cv::Matx33f linear = fromYcc * g * toYcc;
    // The chroma's centre of 1/2 is scaled by the gain too; what that moves comes back here.
    const cv::Vec3d centre(0.0, 0.5, 0.5);
    cv::Mat shift(offset.size(), CV_32FC3);
    for (int y = 0; y < offset.rows; ++y) {
        const auto* in = offset.ptr<cv::Vec3f>(y);
        auto* out = shift.ptr<cv::Vec3f>(y);
        for (int x = 0; x < offset.cols; ++x) {
            const cv::Vec3d o(in[x][0], in[x][1], in[x][2]);
            out[x] = cv::Vec3f(fromYcc * (g * centre - centre + o) * 255.0);
        }
    }
    cv::resize(shift, shift, bgr.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat out(bgr.size(), CV_8UC3);
    const float* m = linear.val;
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* in = bgr.ptr<cv::Vec3b>(y);
        const auto* add = shift.ptr<cv::Vec3f>(y);
        auto* dst = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            const float b = in[x][0];
            const float gr = in[x][1];
            const float r = in[x][2];
            dst[x] =
                cv::Vec3b(cv::saturate_cast<uchar>(m[0] * b + m[1] * gr + m[2] * r + add[x][0]),
                          cv::saturate_cast<uchar>(m[3] * b + m[4] * gr + m[5] * r + add[x][1]),
                          cv::saturate_cast<uchar>(m[6] * b + m[7] * gr + m[8] * r + add[x][2]));
        }
    }
    return out;
}

// The target's face with the template's light and skin tone: each face's light and colour are
// fitted as smooth surfaces over its skin, and the target's surface is swapped for the
// template's. The target's detail keeps its contrast within reason; its colour detail is
// scaled to the template's, so that a grey or sepia template gives a grey or sepia face.
cv::Mat MatchColours(const cv::Mat& face, const cv::Mat& scene, const Geometry& g) {
    const cv::Size work = face.size();
    const double s =
        std::min(1.0, static_cast<double>(kStatsSide) / std::max(work.width, work.height));
    const cv::Size size(std::max(1, cvRound(work.width * s)),
                        std::max(1, cvRound(work.height * s)));
    cv::Mat faceSmall;
    cv::Mat sceneSmall;
    cv::resize(face, faceSmall, size, 0, 0, cv::INTER_AREA);
    cv::resize(scene, sceneSmall, size, 0, 0, cv::INTER_AREA);
    const cv::Mat core = SkinMask(g, size, s);
    const cv::Point2f nose = g.shapeMesh[30];
    const cv::Point2d centre(nose.x * s, nose.y * s);
    const double span = 3.0 * g.unit * s;
    const Shading faceShading = FitShading(ToYcc(faceSmall), core, centre, span);
    const Shading sceneShading = FitShading(ToYcc(sceneSmall), core, centre, span);

    cv::Vec3f gain;
    gain[0] = static_cast<float>(
        std::clamp(sceneShading.detail[0] / std::max(1e-3, faceShading.detail[0]), 0.8, 1.25));
    const double faceChroma = std::hypot(faceShading.detail[1], faceShading.detail[2]);
    const double sceneChroma = std::hypot(sceneShading.detail[1], sceneShading.detail[2]);
    gain[1] = gain[2] =
        static_cast<float>(std::clamp(sceneChroma / std::max(1e-3, faceChroma), 0.0, 1.0));

    const cv::Point2d workCentre(nose.x, nose.y);
    const double workSpan = 3.0 * g.unit;
    const double step = 1.0 / s;
    const cv::Mat sceneSurface = EvaluateShading(sceneShading, size, step, workCentre, workSpan);
    const cv::Mat faceSurface = EvaluateShading(faceShading, size, step, workCentre, workSpan);
    const cv::Mat offset = sceneSurface - faceSurface.mul(cv::Scalar(gain[0], gain[1], gain[2]));
    return ApplyInYcc(face, gain, offset);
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
    const cv::Mat face =
        MatchColours(Sharpen(warped.target(box), warped.enlargement), warped.templ(box), local);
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
