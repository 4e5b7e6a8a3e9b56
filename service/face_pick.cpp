/*
 * Picks, among detected faces, the one a sender's rectangle points at, scoring each face box
 * clipped to the picture by intersection over union with the rectangle.
 */
#include "service/face_pick.h"

#include <algorithm>

namespace quill::service {

std::optional<std::size_t> FaceAtRect(const std::vector<DetectedFace>& faces,
                                      const cv::Rect2d& rect, const cv::Size& picture) {
    // A rectangle without positive width and height, NaN sides included, picks nothing.
    if (!(rect.width > 0 && rect.height > 0)) {
        return std::nullopt;
    }
    const cv::Rect2d whole(0, 0, picture.width, picture.height);
    std::optional<std::size_t> best;
    double bestOverlap = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const cv::Rect2d face = cv::Rect2d(faces[i].box) & whole;
        if (face.area() <= 0) {
            continue;
        }
        const double shared = (face & rect).area();
        if (shared <= 0) {
            continue;
        }
        // Face 100x100, rectangle 100x100 sharing 50x100: overlap 5000/15000 = 0.33, and the face
        // still holds by half its area.
        const double overlap = shared / (face.area() + rect.area() - shared);
        // Around most of the face, mostly on it, or close to its box.
        const bool holds = shared >= 0.5 * face.area() || shared >= 0.5 * rect.area() ||
                           overlap >= kMinPickOverlap;
        // Strict comparison keeps the earlier face on a tie.
        if (holds && (!best || overlap > bestOverlap)) {
            best = i;
            bestOverlap = overlap;
        }
    }
    return best;
}

}  // namespace quill::service
