#include "service/face_choice.h"

#include <algorithm>
#include <cmath>

namespace quill::service {

std::optional<std::size_t> MostProminentFace(const std::vector<DetectedFace>& faces,
                                             const cv::Size& picture) {
    if (faces.empty()) {
        return std::nullopt;
    }
    int largest = 0;
    for (const auto& face : faces) {
        largest = std::max(largest, std::min(face.box.width, face.box.height));
    }
    const cv::Point2d centre(picture.width / 2.0, picture.height / 2.0);
    const double halfDiagonal = std::max(1.0, std::hypot(centre.x, centre.y));
    std::optional<std::size_t> best;
    double bestWeight = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const cv::Rect& box = faces[i].box;
        if (2 * std::min(box.width, box.height) < largest) {
            continue;
        }
        const cv::Point2d middle(box.x + box.width / 2.0, box.y + box.height / 2.0);
        const double off =
            std::min(1.0, std::hypot(middle.x - centre.x, middle.y - centre.y) / halfDiagonal);
        // Past a score of 1 a face is certain; then size and place decide. Below 0.05 it is
        // still a confirmed face, and must not weigh nothing or less.
        const double size = static_cast<double>(std::min(box.width, box.height)) / largest;
        const double weight = std::clamp(faces[i].score, 0.05, 1.0) * size * (1.0 - 0.5 * off);
        if (!best || weight > bestWeight) {
            best = i;
            bestWeight = weight;
        }
    }
    return best;
}

}  // namespace quill::service
