#include "service/face_worker.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_merge.h"
#include "service/image_decode.h"
#include "tests/service/test_samples.h"
#include "tests/support/exif_orientation.h"

namespace quill::service {
namespace {

using testing::kFacePhotos;
using testing::kNoFacePhotos;
using testing::Models;
using testing::Sample;

long VirtualMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

// Out of memory inside OpenCV is the service's own failure: the face check and the merge answer
// it as an internal error and never let the exception out. Run in a child whose address space
// is capped just above what the decoded picture needs, so the steps after the decode cannot
// allocate theirs.
TEST(FaceWorkerTest, OutOfMemoryIsAnsweredAsAnInternalFailure) {
    cv::Mat big(4000, 4000, CV_8UC3, cv::Scalar(90, 120, 150));
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", big, png));
    big.release();
    const std::string file(png.begin(), png.end());
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 120, 150)), png));
    const std::string small(png.begin(), png.end());
    auto models = Models();
    ASSERT_TRUE(models);
    ServiceLimits limits;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaceWorker worker(models, limits);
        // The decoded picture takes 46 MiB.
        const rlim_t cap = static_cast<rlim_t>(VirtualMemoryKb() + 52 * 1024) * 1024;
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        try {
            FaceCheckResult result;
            const auto checked = worker.Check(file, result);
            std::string jpeg;
            const auto merged = worker.Merge(file, small, std::nullopt, jpeg);
            if (checked != Failure::Internal) {
                _exit(10 + static_cast<int>(checked.value_or(Failure::Internal)));
            }
            _exit(merged == Failure::Internal ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the merge not answered as internal; 2: the exception escaped; 10 and over: the face check's failure";
}

TEST(FaceWorkerTest, FindsOneFaceInEachFacePhotoAndNoneElsewhere) {
    FaceWorker worker(Models(), ServiceLimits());
    for (const char* photo : kFacePhotos) {
        FaceCheckResult result;
        ASSERT_EQ(worker.Check(Sample(photo), result), std::nullopt) << photo;
        ASSERT_EQ(result.faces.size(), 1u) << photo;
        const FaceBox& box = result.faces[0];
        EXPECT_GE(box.width, 80) << photo;
        EXPECT_GE(box.left, 0);
        EXPECT_GE(box.top, 0);
        EXPECT_LE(box.left + box.width, result.width);
        EXPECT_LE(box.top + box.height, result.height);
    }
    for (const char* photo : kNoFacePhotos) {
        FaceCheckResult result;
        ASSERT_EQ(worker.Check(Sample(photo), result), std::nullopt) << photo;
        EXPECT_TRUE(result.faces.empty()) << photo;
    }
}

// Grace Hopper's photograph at four times its size, as a PNG file.
std::string LargeHopper() {
    cv::Mat photo;
    EXPECT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), photo), std::nullopt);
    cv::resize(photo, photo, cv::Size(), 4.0, 4.0, cv::INTER_LINEAR);
    std::vector<unsigned char> png;
    cv::imencode(".png", photo, png);
    return std::string(png.begin(), png.end());
}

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
    ASSERT_EQ(worker.Merge(large, Sample("astronaut.png"), std::nullopt, jpeg), std::nullopt);
    cv::Mat merged;
    cv::Mat original;
    ASSERT_EQ(DecodeImage(jpeg, ServiceLimits(), merged), std::nullopt);
    ASSERT_EQ(DecodeImage(large, ServiceLimits(), original), std::nullopt);
    ASSERT_EQ(merged.size(), original.size());
    FaceCheckResult after;
    ASSERT_EQ(worker.Check(jpeg, after), std::nullopt);
    ASSERT_FALSE(after.faces.empty());
    EXPECT_NEAR(after.faces[0].left, 4 * 161, 80);
    const auto meanDifference = [&](const cv::Rect& r) {
        return cv::norm(merged(r), original(r), cv::NORM_L1) / static_cast<double>(r.area()) / 3;
    };
    // Below the chin and beside the face the picture is the template's; the face is new.
    EXPECT_LT(meanDifference(cv::Rect(0, 2000, 400, 400)), 3.0);
    EXPECT_LT(meanDifference(cv::Rect(1700, 200, 300, 300)), 3.0);
    EXPECT_GT(meanDifference(cv::Rect(4 * 200, 4 * 200, 4 * 140, 4 * 100)), 8.0);
}

TEST(FaceWorkerTest, ReportsAtMostTheFaceLimitBestFirst) {
    cv::Mat astronaut;
    cv::Mat hopper;
    ASSERT_EQ(DecodeImage(Sample("astronaut.png"), ServiceLimits(), astronaut), std::nullopt);
    ASSERT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), hopper), std::nullopt);
    cv::Mat collage(600, 1536, CV_8UC3, cv::Scalar(128, 128, 128));
    astronaut.copyTo(collage(cv::Rect(0, 0, 512, 512)));
    hopper.copyTo(collage(cv::Rect(512, 0, 512, 600)));
    cv::flip(astronaut, collage(cv::Rect(1024, 88, 512, 512)), 1);
    std::vector<unsigned char> png;
    cv::imencode(".png", collage, png);
    const std::string bytes(png.begin(), png.end());
    auto check = [&](int limit) {
        ServiceLimits limits;
        limits.maxFaces = limit;
        limits.detectMaxSide = 2000;  // keeps the astronaut's small faces findable
        FaceWorker worker(Models(), limits);
        FaceCheckResult result;
        EXPECT_EQ(worker.Check(bytes, result), std::nullopt);
        return result.faces;
    };
    const std::vector<FaceBox> all = check(100);
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1].score, all[i].score);
    }
    for (const int limit : {2, 1}) {
        const std::vector<FaceBox> capped = check(limit);
        ASSERT_EQ(capped.size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(capped[0].left, all[0].left);
        EXPECT_EQ(capped.back().left, all[limit - 1].left);
    }
}

TEST(FaceWorkerTest, MergeGivesTheTemplatesSizeWithAFace) {
    FaceWorker worker(Models(), ServiceLimits());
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
        EXPECT_GT((face & rect(after.faces[0])).area(), face.area() / 2) << templ;
        // The face changed, the far corner did not.
        const cv::Rect corner(0, original.rows - 40, 40, 40);
        EXPECT_LT(cv::norm(merged(corner), original(corner), cv::NORM_L1) / (40 * 40 * 3), 4.0);
        EXPECT_GT(cv::norm(merged(face), original(face), cv::NORM_L1) / face.area() / 3, 8.0);
    }
}

// A sample as a phone stores a portrait: turned on its side, with the EXIF orientation that
// turns it back (6: a quarter turn clockwise, 8: anticlockwise).
std::string PhonePortrait(const char* sample, int orientation) {
    cv::Mat upright;
    EXPECT_EQ(DecodeImage(Sample(sample), ServiceLimits(), upright), std::nullopt);
    cv::Mat stored;
    cv::rotate(upright, stored,
               orientation == 6 ? cv::ROTATE_90_COUNTERCLOCKWISE : cv::ROTATE_90_CLOCKWISE);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", stored, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    return test::WithExifOrientation(std::string(jpeg.begin(), jpeg.end()), orientation);
}

// Faces are found in phone portraits as the user sees them, and the merge comes back upright
// with no orientation tag that a viewer would apply a second time.
TEST(FaceWorkerTest, PhonePortraitsAreWorkedOnUpright) {
    FaceWorker worker(Models(), ServiceLimits());
    const std::string templ = PhonePortrait("grace_hopper.png", 6);
    const std::string target = PhonePortrait("astronaut.png", 8);
    for (const std::string* photo : {&templ, &target}) {
        FaceCheckResult result;
        ASSERT_EQ(worker.Check(*photo, result), std::nullopt);
        EXPECT_EQ(result.faces.size(), 1u);
    }
    std::string jpeg;
    ASSERT_EQ(worker.Merge(templ, target, std::nullopt, jpeg), std::nullopt);
    EXPECT_EQ(jpeg.find("Exif"), std::string::npos);
    cv::Mat merged;
    ASSERT_EQ(DecodeImage(jpeg, ServiceLimits(), merged), std::nullopt);
    cv::Mat upright;
    ASSERT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), upright), std::nullopt);
    ASSERT_EQ(merged.size(), upright.size());
    // Away from the face the merge is the upright template.
    const cv::Rect corner(0, upright.rows - 60, 60, 60);
    EXPECT_LT(cv::norm(merged(corner), upright(corner), cv::NORM_L1) / (60 * 60 * 3), 6.0);
    FaceCheckResult after;
    ASSERT_EQ(worker.Check(jpeg, after), std::nullopt);
    ASSERT_EQ(after.faces.size(), 1u);
    // Kept in the temporary folder to be looked at, when asked for.
    if (std::getenv("QUILL_KEEP_MERGE") != nullptr) {
        std::ofstream(::testing::TempDir() + "phone_portrait_merge.jpg", std::ios::binary) << jpeg;
    }
}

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
    FaceAnalyzer analyzer(Models());
    cv::Mat templ;
    cv::Mat target;
    ASSERT_EQ(DecodeImage(Sample("astronaut.png"), ServiceLimits(), templ), std::nullopt);
    ASSERT_EQ(DecodeImage(Sample("grace_hopper.png"), ServiceLimits(), target), std::nullopt);
    cv::Mat templGray;
    cv::Mat targetGray;
    cv::cvtColor(templ, templGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(target, targetGray, cv::COLOR_BGR2GRAY);
    const Landmarks templPoints =
        analyzer.Shape(templGray, analyzer.Detect(templGray, 1280).at(0).box);
    const Landmarks targetPoints =
        analyzer.Shape(targetGray, analyzer.Detect(targetGray, 1280).at(0).box);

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
    collapsed.fill(cv::Point2f(200, 200));
    Landmarks withNan = templPoints;
    withNan[5] = cv::Point2f(nan, nan);
    struct Case {
        const char* name;
        cv::Mat templ;
        Landmarks points;
        bool mayRefuse;
    };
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
        cv::Mat merged = c.templ.clone();
        std::optional<Failure> failure;
        ASSERT_NO_THROW(failure = PlaceFace(merged, c.points, target, targetPoints, 100)) << c.name;
        EXPECT_EQ(merged.size(), c.templ.size()) << c.name;
        if (failure) {
            EXPECT_TRUE(c.mayRefuse) << c.name;
            EXPECT_EQ(*failure, Failure::FaceTooSmall) << c.name;
            EXPECT_EQ(cv::norm(merged, c.templ, cv::NORM_INF), 0) << c.name;
        }
    }
}

}  // namespace
}  // namespace quill::service
