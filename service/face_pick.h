// The face a sender picked by its rectangle, beside the service's own choice of face.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "service/face_models.h"

namespace quill::service {

// The face that best overlaps `rect` (intersection over union, the faces clipped to the
// picture), among the faces the rectangle points at: it covers at least half of the face, or
// lies at least half on it, or the two overlap by at least kMinPickOverlap. Empty when no face
// qualifies.
std::optional<std::size_t> FaceAtRect(const std::vector<DetectedFace>& faces,
                                      const cv::Rect2d& rect, const cv::Size& picture);

// A rectangle drawn around a face overlaps the detector's own box by far more; one that holds
// under this share of a face and matches it this loosely is around something else.
inline constexpr double kMinPickOverlap = 0.3;

}  // namespace quill::service
