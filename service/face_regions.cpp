/*
 * Builds the soft masks a face merge uses, all from the merged face's landmark mesh and drawn on a
 * grid scaled by `scale` from work pixels. Polygons from mesh indices give the lower face and
 * forehead; CoreMask insets the lower face, SkinMask cuts eyes, brows and mouth out of it, and
 * UpperCheeks keeps only the band from the eyes to the nose. Skin colour is measured in YCrCb
 * under such a mask and scored per pixel. FaceMask combines the shapes with the scores of both
 * faces on a grid at most kMaskSide wide, then scales the result back to the work size.
 */
#include "service/face_regions.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quill::service::merge {

namespace {

// Side of the grid the masks are found on: they are smooth, so finding them coarsely and
// interpolating loses nothing.
constexpr int kMaskSide = 400;

// Jaw points 0 to 16, then the brows back from 26 to 17, so the polygon runs along the jaw and
// returns across the brows without crossing itself.
const std::vector<int>& LowerFaceOutline() {
    static const std::vector<int> outline = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                             14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
    return outline;
}

}  // namespace

// Per-channel mean and standard deviation over the pixels where `core` is nonzero.
SkinTone MeasureSkin(const cv::Mat& ycc, const cv::Mat& core) {
    SkinTone tone;
    cv::meanStdDev(ycc, tone.mean, tone.spread, core);
    return tone;
}

cv::Mat SkinLikeness(const cv::Mat& ycc, const SkinTone& tone) {
    cv::Mat likeness(ycc.size(), CV_32F);
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = ycc.ptr<cv::Vec3f>(y);
        auto* out = likeness.ptr<float>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            double d2 = 0;
            for (int c = 0; c < 3; ++c) {
                // Each channel's distance is counted in units of 2.5 spreads; the 0.02 keeps the
                // divisor above zero when a channel has no spread. A pixel one unit off in one
                // channel only scores exp(-0.5), about 0.61.
                const double d = (in[x][c] - tone.mean[c]) / (2.5 * tone.spread[c] + 0.02);
                d2 += d * d;
            }
            out[x] = static_cast<float>(std::exp(-0.5 * d2));
        }
    }
    return likeness;
}


std::vector<cv::Point> Polygon(const MeshPoints& mesh, const std::vector<int>& indices,
                               double scale) {
    std::vector<cv::Point> polygon;
    for (const int i : indices) {
        // Every index must lie inside the mesh; nothing here checks it.
        const cv::Point2f& p = mesh[static_cast<std::size_t>(i)];
        polygon.emplace_back(cvRound(p.x * scale), cvRound(p.y * scale));
    }
    return polygon;
}

cv::Mat ToYcc(const cv::Mat& bgr) {
    cv::Mat f;
    // Scaled to 0 to 1 first, so the float YCrCb channels come out in that range too.
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::Mat ycc;
    cv::cvtColor(f, ycc, cv::COLOR_BGR2YCrCb);
    return ycc;
}

std::vector<cv::Point> FaceAndForehead(const Geometry& g, double scale) {
    MeshPoints points(g.shapeMesh.begin(), g.shapeMesh.begin() + 17);
    const int brows[kForeheadCount] = {26, 24, 22, 21, 19, 17};
    for (int k = 0; k < kForeheadCount; ++k) {
        const auto brow = static_cast<std::size_t>(brows[k]);
        // Brow 26 pairs with the last forehead point and brow 17 with the first, so the upper edge
        // runs right to left and closes back onto jaw point 0.
        const auto top = static_cast<std::size_t>(kForeheadFirst + kForeheadCount - 1 - k);
        points.push_back((g.shapeMesh[brow] + g.shapeMesh[top]) * 0.5f);
    }
    std::vector<cv::Point> polygon;
    for (const auto& p : points) {
        polygon.emplace_back(cvRound(p.x * scale), cvRound(p.y * scale));
    }
    return polygon;
}

cv::Mat CoreMask(const Geometry& g, const cv::Size& size, double scale) {
    cv::Mat core = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(
        core, std::vector<std::vector<cv::Point>>{Polygon(g.shapeMesh, LowerFaceOutline(), scale)},
        cv::Scalar(255));
    // A quarter unit inside the outline; with unit 20 and scale 1 that is a 5-pixel inset by an
    // 11x11 ellipse.
    const int inset = std::max(1, cvRound(0.25 * g.unit * scale));
    cv::erode(core, core,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * inset + 1, 2 * inset + 1}));
    return core;
}

cv::Mat SkinMask(const Geometry& g, const cv::Size& size, double scale) {
    cv::Mat skin = CoreMask(g, size, scale);
    const int eyes = std::max(1, cvRound(0.7 * g.unit * scale));
    const int brows = std::max(1, cvRound(0.35 * g.unit * scale));
    const int lips = std::max(1, cvRound(0.25 * g.unit * scale));
    // A closed shape is filled as well as outlined; a polyline of width 2*thickness reaches
    // `thickness` beyond the line on each side.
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

cv::Mat UpperCheeks(const Geometry& g, const cv::Size& size, double scale) {
    cv::Mat skin = SkinMask(g, size, scale);
    // The lower of the two lower-lid points, so neither eye's rim enters the band.
    const float eyes = std::max(g.shapeMesh[41].y, g.shapeMesh[46].y);
    const int top = std::clamp(cvRound(eyes * scale), 0, size.height);
    // Clamped to at least `top`, so a nose above the eyes leaves an empty band instead of a
    // reversed range.
    const int bottom = std::clamp(cvRound(g.shapeMesh[33].y * scale), top, size.height);
    skin.rowRange(0, top).setTo(0);
    skin.rowRange(bottom, size.height).setTo(0);
    return skin;
}

// Where, below the nose, both faces show skin, from 0 to 1. Beard, stubble and moustache in
// either face are not skin; the lips count as skin, since they always come from the target.
cv::Mat BareBelowNose(const Geometry& g, const cv::Mat& templYcc, const cv::Mat& targetYcc,
                      double scale) {
    const cv::Size size = templYcc.size();
    const cv::Mat cheeks = UpperCheeks(g, size, scale);
    cv::Mat bare(size, CV_32F, cv::Scalar(1));
    // Too few pixels to measure a tone: every pixel counts as bare.
    if (cv::countNonZero(cheeks) < 16) {
        return bare;
    }
    // A pixel is skin only as far as it looks like its own cheeks in both faces.
    const cv::Mat likeness = cv::min(SkinLikeness(templYcc, MeasureSkin(templYcc, cheeks)),
                                     SkinLikeness(targetYcc, MeasureSkin(targetYcc, cheeks)));
    // From the nostrils down; a moustache starts right under them.
    const double from = g.shapeMesh[33].y * scale;
    const double ramp = std::max(1.0, 0.1 * g.unit * scale);
    // Rows above `from` stay 1. With from 100.4 and ramp 2: row 100 has k 0 and stays 1, row 102
    // has k 0.8, and from row 103 on k is 1, so the likeness shows in full.
    for (int row = std::clamp(cvFloor(from), 0, size.height); row < size.height; ++row) {
        const float k = static_cast<float>(std::clamp((row - from) / ramp, 0.0, 1.0));
        const float* in = likeness.ptr<float>(row);
        float* out = bare.ptr<float>(row);
        for (int x = 0; x < size.width; ++x) {
            out[x] = 1.0f - k * (1.0f - in[x]);
        }
    }
    // Soft at its edges, so that a beard's outline is not drawn as a line.
    const int open = std::max(1, cvRound(0.08 * g.unit * scale));
    // Opening removes bright specks narrower than the element, such as skin-coloured spots inside
    // a beard.
    cv::morphologyEx(bare, bare, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * open + 1, 2 * open + 1}));
    // Small dark places in bare skin (a fold, a mouth's corner, a freckle) are not hair; only
    // then may the hair grow, so that the blur below does not reach into it, or a band of it
    // comes in along its edge.
    const int fill = std::max(1, cvRound(0.5 * g.unit * scale));
    cv::morphologyEx(bare, bare, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * fill + 1, 2 * fill + 1}));
    const int shrink = std::max(1, cvRound(0.4 * g.unit * scale));
    // Grows the low values, the hair, by `shrink` before the blur.
    cv::erode(bare, bare,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * shrink + 1, 2 * shrink + 1}));
    cv::Mat lips = cv::Mat::zeros(size, CV_8UC1);
    const std::vector<cv::Point> mouth =
        Polygon(g.shapeMesh, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}, scale);
    cv::fillPoly(lips, std::vector<std::vector<cv::Point>>{mouth}, cv::Scalar(255));
    const int pad = std::max(1, cvRound(0.1 * g.unit * scale));
    // The mouth, padded by a tenth of a unit, is set back to 1 after the morphology, so none of it
    // can darken the lips.
    cv::dilate(lips, lips, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * pad + 1, 2 * pad + 1}));
    bare.setTo(1, lips);
    cv::GaussianBlur(bare, bare, cv::Size(), std::max(0.8, 0.2 * g.unit * scale));
    return bare;
}

cv::Mat FaceMask(const Geometry& g, const cv::Mat& templWarped, const cv::Mat& targetWarped) {
    const cv::Size work = templWarped.size();
    // Only shrinks: a work region of 800x600 gives s 0.5 and a 400x300 grid, while 300x200 stays
    // at s 1.
    const double s =
        std::min(1.0, static_cast<double>(kMaskSide) / std::max(work.width, work.height));
    const cv::Size size(std::max(1, cvRound(work.width * s)),
                        std::max(1, cvRound(work.height * s)));
    cv::Mat lower = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(lower,
                 std::vector<std::vector<cv::Point>>{Polygon(g.shapeMesh, LowerFaceOutline(), s)},
                 cv::Scalar(255));
    MeshPoints band = g.shapeMesh;
    // The brows left to right, then the forehead midpoints appended from k high to low, so the
    // polygon closes over the top of the forehead.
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
    // Area interpolation averages pixels when shrinking instead of skipping them.
    cv::resize(templWarped, templSmall, size, 0, 0, cv::INTER_AREA);
    cv::resize(targetWarped, targetSmall, size, 0, 0, cv::INTER_AREA);
    const cv::Mat core = CoreMask(g, size, s);
    const cv::Mat templYcc = ToYcc(templSmall);
    const cv::Mat targetYcc = ToYcc(targetSmall);
    // Tones are measured on the core, so the scores judge the forehead against each face's
    // lower-face skin.
    cv::Mat skin = cv::min(SkinLikeness(templYcc, MeasureSkin(templYcc, core)),
                           SkinLikeness(targetYcc, MeasureSkin(targetYcc, core)));
    cv::Mat mask;
    lower.convertTo(mask, CV_32F, 1.0 / 255.0);
    // With unit 40 and s 1 the face is 180 wide: fade 11, inset 9 and blur sigma 5.4 pixels.
    const double faceWidth = 4.5 * g.unit * s;
    cv::Mat foreheadWeight;
    forehead.convertTo(foreheadWeight, CV_32F, 1.0 / 255.0);
    // The forehead's upper edge runs straight across; it fades out over a wider band than the
    // face's outline, so that no edge of light or tone can show there.
    const int fade = std::max(1, cvRound(0.06 * faceWidth));
    cv::erode(foreheadWeight, foreheadWeight,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * fade + 1, 2 * fade + 1}));
    cv::GaussianBlur(foreheadWeight, foreheadWeight, cv::Size(), std::max(0.8, 0.5 * fade));
    // The lower face counts in full; the forehead counts only as far as it is inset, blurred and
    // shows skin in both faces.
    mask = cv::max(mask, foreheadWeight.mul(skin));

    const int inset = std::max(1, cvRound(0.05 * faceWidth));
    cv::erode(mask, mask,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * inset + 1, 2 * inset + 1}));
    const double sigma = std::max(0.8, 0.03 * faceWidth);
    cv::GaussianBlur(mask, mask, cv::Size(), sigma);
    // Applied after the blur, so below the nose the beard's own soft edge decides.
    mask = mask.mul(BareBelowNose(g, templYcc, targetYcc, s));
    cv::Mat full;
    // Linear interpolation brings the smooth mask back up to the work size.
    cv::resize(mask, full, work, 0, 0, cv::INTER_LINEAR);
    return full;
}

}  // namespace quill::service::merge
