// The parts of a face the merge works with: where its skin is, where the target's face goes,
// all drawn from the merged face's mesh in the coordinates of the worked region.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "service/face_mesh.h"

namespace quill::service::merge {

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

std::vector<cv::Point> Polygon(const MeshPoints& mesh, const std::vector<int>& indices,
                               double scale);

// A BGR picture as YCrCb floats, 0 to 1.
cv::Mat ToYcc(const cv::Mat& bgr);

// Mean and spread of skin colour (YCrCb, 0 to 1) under `core`.
struct SkinTone {
    cv::Scalar mean;
    cv::Scalar spread;
};

SkinTone MeasureSkin(const cv::Mat& ycc, const cv::Mat& core);

// How much each pixel looks like the skin measured, from 1 down toward 0.
cv::Mat SkinLikeness(const cv::Mat& ycc, const SkinTone& tone);

// Skin between the eyes and the bottom of the nose: a face's own skin tone without its beard,
// measured where neither beard nor hair grows.
cv::Mat UpperCheeks(const Geometry& g, const cv::Size& size, double scale);

// The face from ear to ear under the jaw, and up to half way between the brows and the hair.
std::vector<cv::Point> FaceAndForehead(const Geometry& g, double scale);

// The face's own skin: the lower face drawn a little inside its outline, on a grid of `size`
// whose pixels are `scale` work pixels.
cv::Mat CoreMask(const Geometry& g, const cv::Size& size, double scale);

// The skin a face's light is measured on: the core without eyes, brows and mouth, and wide
// enough around the eyes that glasses and sunglasses stay out too.
cv::Mat SkinMask(const Geometry& g, const cv::Size& size, double scale);

// Where the target's face goes, from 0 to 1: the lower face, and the forehead up to about
// half way to the hair where both faces show skin there, drawn inside the outline and feathered
// so that neither face's background or hair comes in.
cv::Mat FaceMask(const Geometry& g, const cv::Mat& templWarped, const cv::Mat& targetWarped);

}  // namespace quill::service::merge
