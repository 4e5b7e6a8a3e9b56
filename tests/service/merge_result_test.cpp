// The merge on real photographs: the right face at every size and encoding, merged pictures
// that hold a whole face where the template's was, and a merge degree that runs from the
// template's face to the target's.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_choice.h"
#include "service/face_worker.h"
#include "service/image_decode.h"
#include "tests/service/face_identity.h"
#include "tests/service/test_samples.h"

namespace quill::service {
namespace {

using testing::Models;
using testing::Sample;

cv::Mat Decode(const std::string& bytes) {
    cv::Mat bgr;
    EXPECT_EQ(DecodeImage(bytes, ServiceLimits(), bgr), std::nullopt);
    return bgr;
}

std::string Encode(const cv::Mat& bgr, int jpegQuality) {
    std::vector<unsigned char> file;
    if (jpegQuality > 0) {
        cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, jpegQuality});
    } else {
        cv::imencode(".png", bgr, file, {cv::IMWRITE_PNG_COMPRESSION, 1});
    }
    return std::string(file.begin(), file.end());
}

cv::Rect Box(const FaceBox& b) {
    return {b.left, b.top, b.width, b.height};
}

double Overlap(const cv::Rect& a, const cv::Rect& b) {
    return static_cast<double>((a & b).area()) / static_cast<double>((a | b).area());
}

// The face a merge would use, with its landmarks.
struct Chosen {
    cv::Rect box;
    Landmarks points;
};

std::optional<Chosen> ChooseFace(FaceAnalyzer& analyzer, const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const auto faces = analyzer.Detect(gray, ServiceLimits().detectMaxSide);
    const auto index = MostProminentFace(faces, bgr.size());
    if (!index) {
        return std::nullopt;
    }
    return Chosen{faces[*index].box, analyzer.Shape(gray, faces[*index].box)};
}

// The astronaut's mission patch and faint marks in JPEG noise used to pass for faces, and a
// quarter-size photo had none. The face check must find the one real face whatever the size
// and encoding.
TEST(MergeResultTest, FindsTheOneRealFaceAtEverySizeAndEncoding) {
    struct Photo {
        const char* name;
        cv::Rect face;  // in the photo as it comes
    };
    const Photo photos[] = {{"astronaut.png", {179, 83, 88, 88}},
                            {"grace_hopper.png", {161, 137, 216, 216}}};
    struct Encoding {
        int longerSide;
        int jpegQuality;  // 0 for PNG
    };
    const Encoding encodings[] = {{256, 0},  {1000, 0},  {256, 75}, {2000, 75},
                                  {700, 90}, {4096, 90}, {512, 95}};
    FaceWorker worker(Models(), ServiceLimits());
    for (const Photo& photo : photos) {
        const cv::Mat original = Decode(Sample(photo.name));
        for (const Encoding& e : encodings) {
            const double scale =
                static_cast<double>(e.longerSide) / std::max(original.cols, original.rows);
            cv::Mat resized;
            cv::resize(original, resized, cv::Size(), scale, scale,
                       scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
            const std::string label = std::string(photo.name) + " at " +
                                      std::to_string(e.longerSide) + " q" +
                                      std::to_string(e.jpegQuality);
            FaceCheckResult result;
            ASSERT_EQ(worker.Check(Encode(resized, e.jpegQuality), result), std::nullopt) << label;
            ASSERT_EQ(result.faces.size(), 1u) << label;
            const cv::Rect expected(cvRound(photo.face.x * scale), cvRound(photo.face.y * scale),
                                    cvRound(photo.face.width * scale),
                                    cvRound(photo.face.height * scale));
            EXPECT_GT(Overlap(Box(result.faces[0]), expected), 0.5) << label;
        }
    }
}

// A merged picture is a photo like any other: merged again, as template or as target, the face
// lands where the face is, and it still holds one face only.
TEST(MergeResultTest, MergedPictureMergedAgainLandsOnTheFace) {
    FaceWorker worker(Models(), ServiceLimits());
    const cv::Rect astronautFace(179, 83, 88, 88);
    const cv::Rect hopperFace(161, 137, 216, 216);
    std::string once;
    ASSERT_EQ(worker.Merge(Sample("astronaut.png"), Sample("grace_hopper.png"), std::nullopt, once),
              std::nullopt);
    std::string twice;
    ASSERT_EQ(worker.Merge(once, Sample("grin.jpg"), std::nullopt, twice), std::nullopt);
    std::string asTarget;
    ASSERT_EQ(worker.Merge(Sample("grace_hopper.png"), once, std::nullopt, asTarget), std::nullopt);
    const std::pair<const std::string*, cv::Rect> results[] = {
        {&once, astronautFace}, {&twice, astronautFace}, {&asTarget, hopperFace}};
    for (const auto& [bytes, face] : results) {
        FaceCheckResult check;
        ASSERT_EQ(worker.Check(*bytes, check), std::nullopt);
        ASSERT_EQ(check.faces.size(), 1u);
        EXPECT_GT(Overlap(Box(check.faces[0]), face), 0.4);
    }
}

// Share of the face's pixels that are near black: the warp once left triangles empty.
double NearBlackShare(const cv::Mat& bgr, const Landmarks& points) {
    std::vector<cv::Point> outline;
    const cv::Point2f nose = points[30];
    for (const int i : {0, 2, 4, 6, 8, 10, 12, 14, 16, 26, 24, 22, 21, 19, 17}) {
        const cv::Point2f p = nose + (points[static_cast<std::size_t>(i)] - nose) * 0.9f;
        outline.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    cv::Mat face = cv::Mat::zeros(bgr.size(), CV_8UC1);
    cv::fillPoly(face, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
    cv::Mat brightest;
    cv::Mat channels[3];
    cv::split(bgr, channels);
    brightest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    const cv::Mat dark = (brightest < 6) & face;
    return static_cast<double>(cv::countNonZero(dark)) / std::max(1, cv::countNonZero(face));
}

TEST(MergeResultTest, NoPairLeavesBlackOrEmptyPixelsInTheFace) {
    const char* const photos[] = {"astronaut.png",     "grace_hopper.png", "grin.jpg",
                                  "talking.jpg",       "turned_head.jpg",  "beach.jpg",
                                  "three_friends.jpg", "grey_portrait.jpg"};
    FaceWorker worker(Models(), ServiceLimits());
    FaceAnalyzer analyzer(Models());
    // Shadows in nostrils and open mouths may be this dark in the photos themselves.
    std::vector<double> ownShare;
    for (const char* photo : photos) {
        const cv::Mat picture = Decode(Sample(photo));
        const auto face = ChooseFace(analyzer, picture);
        ASSERT_TRUE(face) << photo;
        ownShare.push_back(NearBlackShare(picture, face->points));
    }
    for (std::size_t t = 0; t < std::size(photos); ++t) {
        const char* templ = photos[t];
        const cv::Mat templPicture = Decode(Sample(templ));
        const auto templFace = ChooseFace(analyzer, templPicture);
        ASSERT_TRUE(templFace) << templ;
        for (std::size_t g = 0; g < std::size(photos); ++g) {
            const char* target = photos[g];
            if (t == g) {
                continue;
            }
            std::string jpeg;
            ASSERT_EQ(worker.Merge(Sample(templ), Sample(target), std::nullopt, jpeg), std::nullopt)
                << templ << " with " << target;
            const cv::Mat merged = Decode(jpeg);
            ASSERT_EQ(merged.size(), templPicture.size());
            EXPECT_LT(NearBlackShare(merged, templFace->points),
                      std::max(ownShare[t], ownShare[g]) + 0.005)
                << templ << " with " << target;
        }
    }
}

// merge_degree 0 gives back the template's face and 100 the target's, as dlib's face
// recognition network judges faces.
TEST(MergeResultTest, MergeDegreeRunsFromTheTemplatesFaceToTheTargets) {
    const std::string networkPath = testing::RecognitionNetworkPath();
    if (!std::filesystem::exists(networkPath)) {
        GTEST_SKIP() << "needs dlib's face recognition network at " << networkPath
                     << " (configure with -DQUILL_SHARED_MODELS_DIR=<folder holding it>)";
    }
    std::string error;
    const auto identity = testing::FaceIdentity::Load(networkPath, error);
    ASSERT_TRUE(identity) << error;
    FaceWorker worker(Models(), ServiceLimits());
    FaceAnalyzer analyzer(Models());
    auto describe = [&](const cv::Mat& bgr) {
        const auto face = ChooseFace(analyzer, bgr);
        EXPECT_TRUE(face);
        return face ? identity->Describe(bgr, face->box, face->points) : testing::FaceDescriptor{};
    };
    const std::pair<const char*, const char*> pairs[] = {{"astronaut.png", "grace_hopper.png"},
                                                         {"grace_hopper.png", "grin.jpg"}};
    for (const auto& [templ, target] : pairs) {
        const auto templFace = describe(Decode(Sample(templ)));
        const auto targetFace = describe(Decode(Sample(target)));
        ASSERT_GT(testing::FaceIdentity::Distance(templFace, targetFace), testing::kSamePerson);
        for (const double degree : {0.0, 100.0}) {
            std::string jpeg;
            ASSERT_EQ(worker.Merge(Sample(templ), Sample(target), degree, jpeg), std::nullopt);
            const auto merged = describe(Decode(jpeg));
            const double toTemplate = testing::FaceIdentity::Distance(merged, templFace);
            const double toTarget = testing::FaceIdentity::Distance(merged, targetFace);
            const std::string label =
                std::string(templ) + " with " + target + " at " + std::to_string(degree);
            if (degree == 0.0) {
                EXPECT_LT(toTemplate, 0.1) << label;
            } else {
                EXPECT_LT(toTarget, testing::kSamePerson) << label;
                EXPECT_LT(toTarget, toTemplate) << label;
            }
        }
    }
}

}  // namespace
}  // namespace quill::service
