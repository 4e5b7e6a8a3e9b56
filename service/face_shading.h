// A face's light and skin tone, and how the target's face takes the template's.
#pragma once

#include <opencv2/core.hpp>

#include "service/face_regions.h"

namespace quill::service::merge {

// The target's face with the template's light and skin tone: each face's light and colour are
// fitted as smooth surfaces over its skin, and the target's surface is swapped for the
// template's. The target's detail keeps its contrast within reason; its colour detail is
// scaled to the template's, so that a grey or sepia template gives a grey or sepia face.
// `face` and `scene` are the same size, in the coordinates of `g`.
cv::Mat MatchColours(const cv::Mat& face, const cv::Mat& scene, const Geometry& g);

// The template's light at every scale down to a fraction of the eye distance over the target's
// face: its shade is divided out, the template's multiplied in.
cv::Mat Relight(const cv::Mat& face, const cv::Mat& scene, const Geometry& g);

}  // namespace quill::service::merge
