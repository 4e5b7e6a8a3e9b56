/*
 * Tests that FaceWorker::Check finds faces in encoded pictures and that FaceWorker::Merge and
 * PlaceFace put a target's face into a template. Check takes the file bytes and fills a
 * FaceCheckResult with the picture's size and its face boxes. Merge writes a JPEG and returns
 * nullopt on success, or else a Failure naming the cause. Many inputs are built here by decoding a
 * sample with DecodeImage, changing it with OpenCV and encoding it again. The merged output is
 * then decoded and compared region by region with the template.
 */
#include "service/face_worker.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_merge.h"
#include "service/image_decode.h"
#include "tests/service/test_samples.h"

namespace quill::service {
namespace {

using testing::kFacePhotos;
using testing::kNoFacePhotos;
using testing::Models;
using testing::Sample;

TEST(FaceWorkerTest, FindsOneFaceInEachFacePhotoAndNoneElsewhere) {
    FaceWorker worker(Models(), ServiceLimits());
    for (const char* photo : kFacePhotos) {
        FaceCheckResult result;
        // Check returning nullopt only means the picture was read and searched; whether any face
        // was found is read from result.faces.
        ASSERT_EQ(worker.Check(Sample(photo), result), std::nullopt) << photo;
        ASSERT_EQ(result.faces.size(), 1u) << photo;
        const FaceBox& box = result.faces[0];
        EXPECT_GE(box.width, 80) << photo;
        EXPECT_GE(box.left, 0);
        EXPECT_GE(box.top, 0);
        // The box is compared with result.width and result.height, the decoded picture's size, so
        // boxes must lie in full-picture coordinates.
        EXPECT_LE(box.left + box.width, result.width);
        EXPECT_LE(box.top + box.height, result.height);
    }
    for (const char* photo : kNoFacePhotos) {
        FaceCheckResult result;
        ASSERT_EQ(worker.Check(Sample(photo), result), std::nullopt) << photo;
        EXPECT_TRUE(result.faces.empty()) << photo;
    }
}

// A positive quality gives a JPEG at that quality, and zero or less gives a lossless PNG. The
// bytes come back as a std::string, the form Check, Merge and DecodeImage take.
std::string EncodeAs(const cv::Mat& bgr, int jpegQuality) {
    std::vector<unsigned char> file;
    if (jpegQuality > 0) {
        cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, jpegQuality});
    } else {
        cv::imencode(".png", bgr, file);
    }
    return std::string(file.begin(), file.end());
}

// An old portrait as a genealogy collection holds it: brown and soft. The HOG detector's own
// score for such faces is below anything a single threshold can pass without passing false
// faces too; this one once had no face at all.
std::string OldSepiaPortrait() {
    cv::Mat photo;
    EXPECT_EQ(DecodeImage(Sample("beach.jpg"), ServiceLimits(), photo), std::nullopt);
    // Fits the longer side to 512. For example, a 1024×768 photo gets a scale of 0.5 and becomes
    // 512×384. INTER_AREA suits shrinking.
    const double scale = 512.0 / std::max(photo.cols, photo.rows);
    cv::resize(photo, photo, cv::Size(), scale, scale, cv::INTER_AREA);
    // With a zero kernel size, OpenCV derives the kernel from the sigma of 2.
    cv::GaussianBlur(photo, photo, cv::Size(), 2.0);
    // cv::transform multiplies each pixel's three channels by this 3×3 matrix, so each output
    // channel is a weighted sum of all three input channels.
    const cv::Matx33f sepia(0.131f, 0.534f, 0.272f, 0.168f, 0.686f, 0.349f, 0.189f, 0.769f,
                            0.393f);
    cv::transform(photo, photo, sepia);
    return EncodeAs(photo, 85);
}

TEST(FaceWorkerTest, FindsAndMergesAFadedSepiaPortrait) {
    FaceWorker worker(Models(), ServiceLimits());
    const std::string portrait = OldSepiaPortrait();
    FaceCheckResult result;
    // The toned portrait must still give exactly one face.
    ASSERT_EQ(worker.Check(portrait, result), std::nullopt);
    EXPECT_EQ(result.faces.size(), 1u);
    std::string jpeg;
    // The portrait is first the template whose face is replaced, then the target that gives its
    // face; both merges must succeed.
    EXPECT_EQ(worker.Merge(portrait, Sample("grace_hopper.png"), std::nullopt, jpeg), std::nullopt);
    EXPECT_EQ(worker.Merge(Sample("astronaut.png"), portrait, std::nullopt, jpeg), std::nullopt);
}

// The astronaut's round mission patch has eyes and a mouth enough for the HOG detector at
// some sizes and JPEG qualities; it is no face at any.
TEST(FaceWorkerTest, TheMissionPatchIsNoFaceAtAnySizeOrQuality) {
    cv::Mat astronaut;
    ASSERT_EQ(DecodeImage(Sample("astronaut.png"), ServiceLimits(), astronaut), std::nullopt);
    // A 125×125 view at (110, 325) of the decoded sample; it shares the sample's pixels and is
    // only read.
    const cv::Mat patch = astronaut(cv::Rect(110, 325, 125, 125));
    FaceWorker worker(Models(), ServiceLimits());
    // Three sizes times three JPEG qualities make nine encodings. The failure message names the
    // one that gave a face.
    for (const int side : {256, 1024, 4096}) {
        cv::Mat resized;
        cv::resize(patch, resized, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
        for (const int quality : {30, 75, 95}) {
            FaceCheckResult result;
            ASSERT_EQ(worker.Check(EncodeAs(resized, quality), result), std::nullopt);
            EXPECT_TRUE(result.faces.empty()) << side << " px, JPEG " << quality;
        }
    }
}

// Grace Hopper's photograph at four times its size, as a PNG file.
std::string LargeHopper() {
    cv::Mat photo;
    EXPECT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), photo), std::nullopt);
    // Four times in each direction: the sample is 512 wide, so the result is 2048 wide, the width
    // the next test expects.
    cv::resize(photo, photo, cv::Size(), 4.0, 4.0, cv::INTER_LINEAR);
    std::vector<unsigned char> png;
    cv::imencode(".png", photo, png);
    return std::string(png.begin(), png.end());
}

// Check must find the face in the 2048-wide picture and report it in that picture's coordinates.
// The left edge must be near 644 (4 × 161) within 40 px, and the width near 864 (4 × 216) within
// 80 px.
TEST(FaceWorkerTest, SearchesLargePicturesScaledDown) {
    FaceWorker worker(Models(), ServiceLimits());
    FaceCheckResult result;
    ASSERT_EQ(worker.Check(LargeHopper(), result), std::nullopt);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_EQ(result.width, 2048);
    // The face sits at about (161, 137) and is 216 wide in the original.
    EXPECT_NEAR(result.faces[0].left, 4 * 161, 40);
    EXPECT_NEAR(result.faces[0].width, 4 * 216, 80);
}

// A face far larger than the sample's takes the path that blends on a smaller copy.
TEST(FaceWorkerTest, MergeOntoALargeFaceKeepsTheRestOfThePicture) {
    const std::string large = LargeHopper();
    FaceWorker worker(Models(), ServiceLimits());
    std::string jpeg;
    // The large picture is the template and the astronaut is the target, so a small face is placed
    // onto a large one.
    ASSERT_EQ(worker.Merge(large, Sample("astronaut.png"), std::nullopt, jpeg), std::nullopt);
    cv::Mat merged;
    cv::Mat original;
    ASSERT_EQ(DecodeImage(jpeg, ServiceLimits(), merged), std::nullopt);
    ASSERT_EQ(DecodeImage(large, ServiceLimits(), original), std::nullopt);
    // The merge keeps the template's size, 2048 × 2400 here.
    ASSERT_EQ(merged.size(), original.size());
    FaceCheckResult after;
    ASSERT_EQ(worker.Check(jpeg, after), std::nullopt);
    ASSERT_FALSE(after.faces.empty());
    // The merged picture must still show a face whose left edge is near the old one, within 80 px.
    EXPECT_NEAR(after.faces[0].left, 4 * 161, 80);
    const auto meanDifference = [&](const cv::Rect& r) {
        // Gives the mean absolute difference per channel on the 0–255 scale. The L1 norm sums |a −
        // b| over every pixel and all 3 channels, so it is divided by the area and by 3. For
        // example, a 400×400 region with an L1 total of 1,440,000 gives 1,440,000 / 160,000 / 3 =
        // 3.0.
        return cv::norm(merged(r), original(r), cv::NORM_L1) / static_cast<double>(r.area()) / 3;
    };
    // Below the chin and beside the face the picture is the template's; the face is new.
    EXPECT_LT(meanDifference(cv::Rect(0, 2000, 400, 400)), 3.0);
    // A 300×300 square to the right of the face must also be nearly unchanged.
    EXPECT_LT(meanDifference(cv::Rect(1700, 200, 300, 300)), 3.0);
    // The region is 560×400 at (800, 800), inside the scaled-up face; a mean above 8 shows that
    // its pixels were replaced.
    EXPECT_GT(meanDifference(cv::Rect(4 * 200, 4 * 200, 4 * 140, 4 * 100)), 8.0);
}

TEST(FaceWorkerTest, ReportsAtMostTheFaceLimitBestFirst) {
    cv::Mat astronaut;
    cv::Mat hopper;
    ASSERT_EQ(DecodeImage(Sample("astronaut.png"), ServiceLimits(), astronaut), std::nullopt);
    ASSERT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), hopper), std::nullopt);
    // A grey 1536×600 canvas holds the astronaut at the left, the 512×600 grace_hopper.png sample
    // in the middle, and a mirrored astronaut at the right. The mirrored astronaut is shifted 88
    // down so it ends at row 600 (88 + 512), which gives at least three faces.
    cv::Mat collage(600, 1536, CV_8UC3, cv::Scalar(128, 128, 128));
    astronaut.copyTo(collage(cv::Rect(0, 0, 512, 512)));
    hopper.copyTo(collage(cv::Rect(512, 0, 512, 600)));
    // Flip code 1 mirrors about the vertical axis, and the output is written straight into the
    // collage's region.
    cv::flip(astronaut, collage(cv::Rect(1024, 88, 512, 512)), 1);
    std::vector<unsigned char> png;
    cv::imencode(".png", collage, png);
    const std::string bytes(png.begin(), png.end());
    // A new worker is built for each limit because maxFaces is passed in only at construction.
    auto check = [&](int limit) {
        ServiceLimits limits;
        limits.maxFaces = limit;
        limits.detectMaxSide = 2000;  // keeps the astronaut's small faces findable
        FaceWorker worker(Models(), limits);
        FaceCheckResult result;
        EXPECT_EQ(worker.Check(bytes, result), std::nullopt);
        return result.faces;
    };
    // A limit of 100 is taken as above any count found here, so this list is uncapped and serves
    // as the reference.
    const std::vector<FaceBox> all = check(100);
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Scores must not increase along the list, so the best face comes first.
        EXPECT_GE(all[i - 1].score, all[i].score);
    }
    // For limits 2 and 1, the capped list must start and end with the same boxes as the head of
    // the full list. Boxes are matched by left edge, which shows that capping keeps the best faces
    // rather than the first found.
    for (const int limit : {2, 1}) {
        const std::vector<FaceBox> capped = check(limit);
        ASSERT_EQ(capped.size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(capped[0].left, all[0].left);
        EXPECT_EQ(capped.back().left, all[limit - 1].left);
    }
}

TEST(FaceWorkerTest, MergeGivesTheTemplatesSizeWithAFace) {
    FaceWorker worker(Models(), ServiceLimits());
    // Each sample serves once as template and once as target.
    const std::pair<const char*, const char*> pairs[] = {{"astronaut.png", "grace_hopper.png"},
                                                         {"grace_hopper.png", "astronaut.png"}};
    for (const auto& [templ, target] : pairs) {
        std::string jpeg;
        ASSERT_EQ(worker.Merge(Sample(templ), Sample(target), std::nullopt, jpeg), std::nullopt)
            << templ;
        cv::Mat merged;
        ASSERT_EQ(DecodeImage(jpeg, ServiceLimits(), merged), std::nullopt) << templ;
        cv::Mat original;
        ASSERT_EQ(DecodeImage(Sample(templ), ServiceLimits(), original), std::nullopt);
        EXPECT_EQ(merged.size(), original.size()) << templ;
        // The merged picture holds one face, where the template's face was.
        FaceCheckResult before;
        FaceCheckResult after;
        ASSERT_EQ(worker.Check(Sample(templ), before), std::nullopt);
        ASSERT_EQ(worker.Check(jpeg, after), std::nullopt);
        ASSERT_EQ(after.faces.size(), 1u) << templ;
        const auto rect = [](const FaceBox& b) {
            return cv::Rect(b.left, b.top, b.width, b.height);
        };
        const cv::Rect face = rect(before.faces[0]);
        // The intersection of the old and new boxes must cover more than half of the old one, so
        // the new face sits where the template's face was.
        EXPECT_GT((face & rect(after.faces[0])).area(), face.area() / 2) << templ;
        // The face changed, the far corner did not.
        const cv::Rect corner(0, original.rows - 40, 40, 40);
        // Same mean-difference formula: the L1 total over the 40×40 corner, divided by 1600 pixels
        // times 3 channels, must stay below 4.
        EXPECT_LT(cv::norm(merged(corner), original(corner), cv::NORM_L1) / (40 * 40 * 3), 4.0);
        EXPECT_GT(cv::norm(merged(face), original(face), cv::NORM_L1) / face.area() / 3, 8.0);
    }
}

// The Failure tells which input lacked a face. Empty target bytes are reported as ImageEmpty, not
// as a missing face.
TEST(FaceWorkerTest, MergeNamesThePictureWithoutAFace) {
    FaceWorker worker(Models(), ServiceLimits());
    std::string jpeg;
    EXPECT_EQ(worker.Merge(Sample("coffee.png"), Sample("astronaut.png"), std::nullopt, jpeg),
              Failure::TemplateNoFace);
    EXPECT_EQ(worker.Merge(Sample("astronaut.png"), Sample("rocket.jpg"), std::nullopt, jpeg),
              Failure::TargetNoFace);
    EXPECT_EQ(worker.Merge(Sample("astronaut.png"), "", std::nullopt, jpeg), Failure::ImageEmpty);
}

// Faces at or past the picture's edges, degenerate shapes and tiny pictures: every one gives
// a picture of the template's size or a refusal, never an exception.
TEST(PlaceFaceTest, SurvivesFacesAtEdgesAndDegenerateShapes) {
    // Calls FaceAnalyzer and PlaceFace directly, so landmark sets can be altered by hand before
    // placing.
    FaceAnalyzer analyzer(Models());
    cv::Mat templ;
    cv::Mat target;
    ASSERT_EQ(DecodeImage(Sample("astronaut.png"), ServiceLimits(), templ), std::nullopt);
    ASSERT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), target), std::nullopt);
    cv::Mat templGray;
    cv::Mat targetGray;
    cv::cvtColor(templ, templGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(target, targetGray, cv::COLOR_BGR2GRAY);
    // .at(0) throws if the sample gives no face; the landmarks are taken from the first detected
    // box.
    const Landmarks templPoints =
        analyzer.Shape(templGray, analyzer.Detect(templGray, 1280).at(0).box);
    const Landmarks targetPoints =
        analyzer.Shape(targetGray, analyzer.Detect(targetGray, 1280).at(0).box);

    // Scales every point about point 30 and then shifts it. With scale 8, a point 10 px from point
    // 30 ends 80 px away.
    auto moved = [&](cv::Point2f shift, float scale) {
        Landmarks points = templPoints;
        const cv::Point2f centre = points[30];
        for (auto& p : points) {
            p = (p - centre) * scale + centre + shift;
        }
        return points;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Landmarks collapsed;
    // Every landmark sits on one point, giving a face of zero area.
    collapsed.fill(cv::Point2f(200, 200));
    Landmarks withNan = templPoints;
    withNan[5] = cv::Point2f(nan, nan);
    struct Case {
        const char* name;
        cv::Mat templ;
        Landmarks points;
        bool mayRefuse;
    };
    // mayRefuse marks the cases where a FaceTooSmall refusal is allowed; every other case must
    // produce a merge.
    const Case cases[] = {
        {"in place", templ, templPoints, false},
        {"past the left edge", templ, moved({-240, 0}, 1), false},
        {"past the top edge", templ, moved({0, -150}, 1), false},
        {"past the right edge", templ, moved({300, 0}, 1), false},
        {"past the bottom edge", templ, moved({0, 380}, 1), false},
        {"larger than the picture", templ, moved({0, 0}, 8), false},
        {"wholly outside", templ, moved({2000, 2000}, 1), true},
        {"collapsed to a point", templ, collapsed, true},
        {"a point not a number", templ, withNan, true},
        {"tiny picture", templ(cv::Rect(150, 100, 12, 12)).clone(), moved({-150, -100}, 0.1f),
         true},
        {"one row", templ(cv::Rect(0, 120, 512, 1)).clone(), templPoints, true},
    };
    for (const Case& c : cases) {
        // The crops are cloned and merged is a deep copy, so c.templ stays untouched for the
        // comparison after a refusal.
        cv::Mat merged = c.templ.clone();
        std::optional<Failure> failure;
        ASSERT_NO_THROW(failure = PlaceFace(merged, c.points, target, targetPoints, 100)) << c.name;
        EXPECT_EQ(merged.size(), c.templ.size()) << c.name;
        if (failure) {
            EXPECT_TRUE(c.mayRefuse) << c.name;
            EXPECT_EQ(*failure, Failure::FaceTooSmall) << c.name;
            // NORM_INF is the largest single element difference, so 0 means the refusal left every
            // pixel as it was.
            EXPECT_EQ(cv::norm(merged, c.templ, cv::NORM_INF), 0) << c.name;
        }
    }
}

}  // namespace
}  // namespace quill::service
