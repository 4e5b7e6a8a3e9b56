// The merge on real photographs: the right face at every size and encoding, merged pictures
// that hold a whole face where the template's was, and a merge degree that runs from the
// template's face to the target's.
#include <algorithm>
#include <cstdio>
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

// Mean absolute difference of two pictures inside `box`.
double MeanChange(const cv::Mat& a, const cv::Mat& b, const cv::Rect& box) {
    cv::Mat diff;
    cv::absdiff(a(box), b(box), diff);
    const cv::Scalar mean = cv::mean(diff);
    return (mean[0] + mean[1] + mean[2]) / 3.0;
}

// Either face of a photo of two people can be the one merged: a rectangle from the face check
// picks it, the picked face changes and the other stays as it was; with the recognition
// network at hand, the picked face becomes the target's. A rectangle on no face is refused.
TEST(MergeResultTest, PickedFaceIsTheOneMerged) {
    FaceWorker worker(Models(), ServiceLimits());
    // Two people side by side, at the same height.
    const cv::Mat left = Decode(Sample("grace_hopper.png"));
    cv::Mat right;
    cv::resize(Decode(Sample("astronaut.png")), right, cv::Size(left.rows * 512 / 512, left.rows),
               0, 0, cv::INTER_AREA);
    cv::Mat pair;
    cv::hconcat(left, right, pair);
    const std::string couple = Encode(pair, 0);
    FaceCheckResult check;
    ASSERT_EQ(worker.Check(couple, check), std::nullopt);
    ASSERT_EQ(check.faces.size(), 2u);
    const cv::Mat before = Decode(couple);
    const std::string networkPath = testing::RecognitionNetworkPath();
    std::string error;
    const auto identity = std::filesystem::exists(networkPath)
                              ? testing::FaceIdentity::Load(networkPath, error)
                              : nullptr;
    FaceAnalyzer analyzer(Models());
    cv::Mat gray;
    auto describe = [&](const cv::Mat& bgr, const cv::Rect& box) {
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        return identity->Describe(bgr, box, analyzer.Shape(gray, box));
    };
    const cv::Mat grin = Decode(Sample("grin.jpg"));
    std::optional<testing::FaceDescriptor> targetFace;
    if (identity) {
        const auto chosen = ChooseFace(analyzer, grin);
        ASSERT_TRUE(chosen);
        targetFace = identity->Describe(grin, chosen->box, chosen->points);
    }
    for (std::size_t picked = 0; picked < 2; ++picked) {
        const cv::Rect pickedBox = Box(check.faces[picked]);
        const cv::Rect otherBox = Box(check.faces[1 - picked]);
        FacePicks picks;
        picks.templ = cv::Rect2d(pickedBox);
        std::string jpeg;
        ASSERT_EQ(worker.Merge(couple, Sample("grin.jpg"), std::nullopt, jpeg, picks),
                  std::nullopt);
        const cv::Mat merged = Decode(jpeg);
        ASSERT_EQ(merged.size(), before.size());
        const double pickedChange = MeanChange(before, merged, pickedBox);
        const double otherChange = MeanChange(before, merged, otherBox);
        EXPECT_GT(pickedChange, 4 * otherChange) << "face " << picked;
        EXPECT_LT(otherChange, 3.0) << "face " << picked;
        if (identity) {
            const double toTarget =
                testing::FaceIdentity::Distance(describe(merged, pickedBox), *targetFace);
            const double otherStays = testing::FaceIdentity::Distance(
                describe(merged, otherBox), describe(before, otherBox));
            EXPECT_LT(toTarget, testing::kSamePerson) << "face " << picked;
            EXPECT_LT(otherStays, 0.1) << "face " << picked;
        }
    }

    // Corners of each picture that hold no face.
    auto emptyCorner = [](const FaceCheckResult& result) {
        const cv::Rect corners[] = {{0, 0, 30, 30},
                                    {result.width - 30, 0, 30, 30},
                                    {0, result.height - 30, 30, 30},
                                    {result.width - 30, result.height - 30, 30, 30}};
        for (const cv::Rect& corner : corners) {
            bool empty = true;
            for (const FaceBox& face : result.faces) {
                empty = empty && (Box(face) & corner).area() == 0;
            }
            if (empty) {
                return cv::Rect2d(corner);
            }
        }
        ADD_FAILURE() << "no empty corner";
        return cv::Rect2d();
    };
    FaceCheckResult grinCheck;
    ASSERT_EQ(worker.Check(Sample("grin.jpg"), grinCheck), std::nullopt);
    std::string jpeg;
    EXPECT_EQ(worker.Merge(couple, Sample("grin.jpg"), std::nullopt, jpeg,
                           {emptyCorner(check), std::nullopt}),
              Failure::TemplateRectNoFace);
    EXPECT_EQ(worker.Merge(couple, Sample("grin.jpg"), std::nullopt, jpeg,
                           {std::nullopt, emptyCorner(grinCheck)}),
              Failure::TargetRectNoFace);
}

// A large JPEG target is read at a fraction of its size; a rectangle in the file's own pixels
// still finds its face, here where the unscaled rectangle would lie outside the smaller picture.
TEST(MergeResultTest, PickedTargetFaceInALargeJpegIsScaled) {
    FaceWorker worker(Models(), ServiceLimits());
    const cv::Mat hopper = Decode(Sample("grace_hopper.png"));
    cv::Mat canvas(3000, 4000, CV_8UC3, cv::Scalar(120, 130, 140));
    cv::Mat large3;
    cv::resize(hopper, large3, cv::Size(), 3.0, 3.0, cv::INTER_LINEAR);
    const cv::Point at(2400, 1150);
    large3.copyTo(canvas(cv::Rect(at, large3.size())));
    const std::string large = Encode(canvas, 90);
    FaceCheckResult check;
    ASSERT_EQ(worker.Check(large, check), std::nullopt);
    ASSERT_EQ(check.faces.size(), 1u);
    // Past the width the target is decoded at.
    ASSERT_GT(check.faces[0].left, 2000);
    std::string jpeg;
    EXPECT_EQ(worker.Merge(Sample("astronaut.png"), large, std::nullopt, jpeg,
                           {std::nullopt, cv::Rect2d(Box(check.faces[0]))}),
              std::nullopt);
}

// The window's degree steps: each step further takes the merged face further from the
// template's and nearer the target's, as the recognition network judges faces.
TEST(MergeResultTest, MergeDegreeStepsAreMonotonicInIdentity) {
    const std::string networkPath = testing::RecognitionNetworkPath();
    if (!std::filesystem::exists(networkPath)) {
        GTEST_SKIP() << "needs dlib's face recognition network at " << networkPath
                     << " (set QUILL_SHARED_MODELS_DIR)";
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
    // Small wobbles of the network are allowed between neighbouring steps.
    constexpr double kSlack = 0.02;
    const std::pair<const char*, const char*> pairs[] = {{"astronaut.png", "grace_hopper.png"},
                                                         {"grace_hopper.png", "grin.jpg"},
                                                         {"grin.jpg", "talking.jpg"}};
    for (const auto& [templ, target] : pairs) {
        const auto templFace = describe(Decode(Sample(templ)));
        const auto targetFace = describe(Decode(Sample(target)));
        double lastToTemplate = 0;
        double lastToTarget = 1e9;
        for (const double degree : {30.0, 50.0, 70.0, 85.0, 100.0}) {
            std::string jpeg;
            ASSERT_EQ(worker.Merge(Sample(templ), Sample(target), degree, jpeg), std::nullopt);
            const auto merged = describe(Decode(jpeg));
            const double toTemplate = testing::FaceIdentity::Distance(merged, templFace);
            const double toTarget = testing::FaceIdentity::Distance(merged, targetFace);
            const std::string label =
                std::string(templ) + " with " + target + " at " + std::to_string(degree);
            std::printf("%s: to template %.3f, to target %.3f\n", label.c_str(), toTemplate,
                        toTarget);
            EXPECT_GT(toTemplate, lastToTemplate - kSlack) << label;
            EXPECT_LT(toTarget, lastToTarget + kSlack) << label;
            lastToTemplate = toTemplate;
            lastToTarget = toTarget;
        }
    }
}

}  // namespace
}  // namespace quill::service
