// Which of a photograph's faces a merge uses.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "service/face_models.h"

namespace quill::service {

// The most prominent face: among the faces at least half as large as the largest, the one with
// the highest weight, which is the face's score (counted from 0.05, so that a faint face still
// weighs, up to 1, where a face is certain) times the face's size relative to the largest, times its nearness to the picture's
// centre (full weight at the centre, half in a corner). Empty when there is no face.
std::optional<std::size_t> MostProminentFace(const std::vector<DetectedFace>& faces,
                                             const cv::Size& picture);

}  // namespace quill::service
