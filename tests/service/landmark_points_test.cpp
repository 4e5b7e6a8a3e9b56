/*
 * Loads the configured real model with both LandmarkModel::Read and dlib's own deserializer and
 * requires 68 points. On three sample pictures, it requires identical points for the boxes dlib's
 * face detector finds, two fixed boxes and a moved, grown and shrunk copy of each.
 */
#include <sstream>
#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "service/face_service.h"
#include "service/landmark_model.h"
#include "tests/service/test_samples.h"

namespace quill::service {
namespace {

// Every number of the real model read right shows as the same points as dlib's own predictor
// gives, on every face of the samples and on boxes moved, grown, shrunk and pushed past the
// picture's edge, which send the trees down other branches.
TEST(LandmarkModelTest, FindsTheSamePointsAsDlibsOwnPredictor) {
    const std::string path = ServiceConfig::Defaults().modelPath;
    LandmarkModel ours;
    const auto problem = LandmarkModel::Read(path, ours);
    ASSERT_FALSE(problem) << *problem;
    ASSERT_EQ(ours.NumParts(), 68u);
    dlib::shape_predictor theirs;
    // dlib reads the same file with its own reader, independent of ours.
    dlib::deserialize(path) >> theirs;

    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    int compared = 0;
    for (const char* name : {"astronaut.png", "grace_hopper.png", "coffee.png"}) {
        const std::string file = testing::Sample(name);
        cv::Mat gray = cv::imdecode(std::vector<unsigned char>(file.begin(), file.end()),
                                    cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(gray.empty()) << name;
        const dlib::cv_image<unsigned char> image(gray);
        std::vector<dlib::rectangle> boxes = detector(image);
        // Fixed boxes make sure each picture is compared even where the detector finds nothing;
        // the second runs past the bottom-right corner.
        boxes.emplace_back(10, 20, 150, 160);
        boxes.emplace_back(gray.cols - 60, gray.rows - 60, gray.cols + 80, gray.rows + 80);
        // The count is taken before appending, so only the original boxes get variants, each
        // adding three.
        const std::size_t found = boxes.size();
        for (std::size_t i = 0; i < found; ++i) {
            const dlib::rectangle box = boxes[i];
            boxes.push_back(dlib::translate_rect(box, 17, -9));
            boxes.push_back(dlib::grow_rect(box, 25));
            boxes.push_back(dlib::shrink_rect(box, box.width() / 5));
        }
        for (const dlib::rectangle& box : boxes) {
            std::ostringstream where;
            where << name << " " << box;
            const dlib::full_object_detection a = ours(image, box);
            const dlib::full_object_detection b = theirs(image, box);
            ASSERT_EQ(a.num_parts(), b.num_parts());
            for (unsigned long i = 0; i < a.num_parts(); ++i) {
                ASSERT_EQ(a.part(i), b.part(i)) << where.str() << ", point " << i;
            }
            ++compared;
        }
    }
    // Even with no detections, three pictures × two fixed boxes × four versions give 24
    // comparisons, so fewer means boxes were skipped.
    EXPECT_GE(compared, 20);
}

}  // namespace
}  // namespace quill::service
