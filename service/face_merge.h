// Puts one face onto another. The template's face outline moves toward the target's face
// shape, the target's face is warped onto it over a mesh that is the same for every face, takes
// the template's light and skin tone, and is blended in under a mask of face and forehead.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "service/face_models.h"
#include "service/replies.h"

namespace quill::service {

// How much of the target goes in when the request does not say, from 0 to 100.
inline constexpr double kDefaultMergeDegree = 100.0;

// Makes `picture`, the template, wear the face of `target` at `targetPoints` in place of its own
// face at `templPoints`: `degree` 0 leaves it as it is, 100 puts in the target's face shape and
// features in full. Both pictures are 8-bit BGR. Landmarks may lie outside their picture;
// faces that reach past an edge are clipped there. On a failure the picture is unchanged.
std::optional<Failure> PlaceFace(cv::Mat& picture, const Landmarks& templPoints,
                                 const cv::Mat& target, const Landmarks& targetPoints,
                                 double degree);

}  // namespace quill::service
