/*
 * Checks LandmarkModel against dlib in four ways. It checks that the embedded detector bytes equal
 * dlib's own serialized frontal face detector. It builds a tiny two-point shape predictor in
 * dlib's byte order and requires that Parse (from memory) and Read (from a file, through windows
 * of several sizes) predict exactly the points dlib::shape_predictor gives. It also requires that
 * every truncation and every listed inconsistency is refused with a message holding an expected
 * phrase, and that Read's message for an unreadable file contains its path.
 */
#include "service/landmark_model.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "service/embedded_face_detector.h"

namespace quill::service {

namespace {

// Turns any dlib-serializable value into its exact byte string, so models and detectors can be
// compared byte for byte.
std::string Serialized(const auto& item) {
    std::ostringstream out;
    dlib::serialize(item, out);
    return out.str();
}

void ExpectSamePoints(const dlib::full_object_detection& ours,
                      const dlib::full_object_detection& theirs, const std::string& where) {
    // An ASSERT in this void helper returns only from the helper, so the caller's loop goes on;
    // the where text tells which box failed.
    ASSERT_EQ(ours.num_parts(), theirs.num_parts()) << where;
    for (unsigned long i = 0; i < ours.num_parts(); ++i) {
        ASSERT_EQ(ours.part(i), theirs.part(i)) << where << ", point " << i;
    }
}

TEST(LandmarkModelTest, TheEmbeddedDetectorIsDlibsFrontalFaceDetector) {
    const std::string expected = Serialized(dlib::get_frontal_face_detector());
    const std::string embedded(reinterpret_cast<const char*>(kFrontalFaceDetector),
                               kFrontalFaceDetectorSize);
    EXPECT_EQ(embedded.size(), expected.size());
    // Comparing with EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both long
    // byte strings; the size check above gives the readable hint.
    EXPECT_TRUE(embedded == expected);
}

// A model of two points, one level and one tree with a single split, in dlib's format.
struct TinyModel {
    // Mean shape as x,y pairs: point 0 at (0.25, 0.25) and point 1 at (0.75, 0.75).
    dlib::matrix<float, 0, 1> shape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    // One cascade level with two features, anchored to points 0 and 1; each feature's pixel sits
    // at its anchor point moved by the matching offset in deltas.
    std::vector<std::vector<unsigned long>> anchors{{0, 1}};
    std::vector<std::vector<dlib::vector<float, 2>>> deltas{
        {dlib::vector<float, 2>(-0.05f, 0.1f), dlib::vector<float, 2>(0.08f, -0.12f)}};

    TinyModel() {
        shape.set_size(4);
        shape = 0.25f, 0.25f, 0.75f, 0.75f;
        dlib::impl::regression_tree tree;
        // The only split compares features 0 and 1 against the threshold 3.5, so the random image
        // decides which leaf each box reaches.
        tree.splits.push_back({0, 1, 3.5f});
        dlib::matrix<float, 0, 1> left(4);
        left = 0.1f, -0.2f, 0.3f, -0.05f;
        dlib::matrix<float, 0, 1> right(4);
        // 12.0 moves the second point's y from 0.75 to 12.75 shape units, which the test below
        // uses to tell this leaf apart; -1e-6 checks that a tiny float survives reading exactly.
        right = -0.1f, 0.2f, -1e-6f, 12.0f;
        // One split needs exactly two leaves, each with one value per shape coordinate (four
        // here).
        tree.leaf_values = {left, right};
        forests = {{tree}};
    }

    // In the order dlib writes a shape predictor; dlib's own reader takes it (see below).
    std::string Bytes(int version = 1) const {
        // The version is a parameter so a test can write 2 and expect a refusal.
        std::ostringstream out;
        dlib::serialize(version, out);
        dlib::serialize(shape, out);
        dlib::serialize(forests, out);
        dlib::serialize(anchors, out);
        dlib::serialize(deltas, out);
        return out.str();
    }
};

TEST(LandmarkModelTest, ReadsDlibsFormatAndPredictsAsDlibDoes) {
    const TinyModel tiny;
    LandmarkModel ours;
    // Parse returns an empty optional on success and a message on failure; the message is printed
    // only when the assertion fails.
    const auto problem = LandmarkModel::Parse(tiny.Bytes(), ours);
    ASSERT_FALSE(problem) << *problem;
    EXPECT_EQ(ours.NumParts(), 2u);

    dlib::shape_predictor theirs;
    std::istringstream in(tiny.Bytes());
    dlib::deserialize(theirs, in);
    // The round trip proves the hand-built bytes are exactly what dlib itself writes, so both
    // readers get the same valid input.
    ASSERT_EQ(Serialized(theirs), tiny.Bytes());
    cv::Mat gray(64, 64, CV_8UC1);
    // Random pixels make the split go different ways for different boxes.
    cv::randu(gray, 0, 256);
    const dlib::cv_image<unsigned char> image(gray);
    int branches[2] = {0, 0};
    // Twenty-seven boxes, x from -20 to 58 in steps of 3; the early ones hang past the top-left of
    // the 64×64 image.
    for (int x = -20; x < 60; x += 3) {
        const dlib::rectangle box(x, x / 2, x + 30, x / 2 + 40);
        std::ostringstream where;
        where << box;
        const dlib::full_object_detection points = ours(image, box);
        ExpectSamePoints(points, theirs(image, box), where.str());
        // The second leaf throws the second point far below the box.
        ++branches[points.part(1).y() > box.bottom() + static_cast<long>(box.height()) ? 1 : 0];
    }
    // The product is positive only if both counters are nonzero, so both leaves were compared.
    EXPECT_GT(branches[0] * branches[1], 0) << "both leaves must be reached";
}

std::string WriteTemporary(const std::string& bytes) {
    std::string path = ::testing::TempDir() + "quill-landmarks-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so the returned path names the file actually written;
    // the caller removes it.
    const int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

// A file is read through a window that refills; numbers that straddle its edge read the same.
TEST(LandmarkModelTest, AFileReadThroughAnyWindowGivesTheSameModel) {
    const TinyModel tiny;
    LandmarkModel parsed;
    ASSERT_FALSE(LandmarkModel::Parse(tiny.Bytes(), parsed));
    const std::string path = WriteTemporary(tiny.Bytes());
    cv::Mat gray(64, 64, CV_8UC1);
    cv::randu(gray, 0, 256);
    const dlib::cv_image<unsigned char> image(gray);
    // Small sizes put window edges at different byte offsets inside numbers; 1 << 20 reads this
    // tiny file in one window.
    for (const std::size_t window : {64, 65, 71, 100, 1 << 20}) {
        LandmarkModel read;
        const auto problem = LandmarkModel::Read(path, read, window);
        ASSERT_FALSE(problem) << window << ": " << *problem;
        for (int x = -20; x < 60; x += 7) {
            const dlib::rectangle box(x, x / 2, x + 30, x / 2 + 40);
            ExpectSamePoints(read(image, box), parsed(image, box), std::to_string(window));
        }
    }
    std::remove(path.c_str());
}

TEST(LandmarkModelTest, EveryCutOfTheFileIsRefusedWithAReason) {
    const std::string whole = TinyModel().Bytes();
    // Every strict prefix, the empty one included, must be refused; none may parse as a smaller
    // valid model.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        LandmarkModel model;
        const auto problem = LandmarkModel::Parse(std::string_view(whole).substr(0, size), model);
        ASSERT_TRUE(problem) << "cut at " << size << " of " << whole.size();
        EXPECT_FALSE(problem->empty());
        // And from a file, whose end falls inside a window.
        const std::string path = WriteTemporary(whole.substr(0, size));
        LandmarkModel fromFile;
        // With a 64-byte window, the cut end of most files falls partway into a refill.
        EXPECT_TRUE(LandmarkModel::Read(path, fromFile, 64)) << "file cut at " << size;
        std::remove(path.c_str());
    }
}

TEST(LandmarkModelTest, InconsistentModelsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    {
        TinyModel m;
        // Only two features exist (indices 0 and 1), so index 2 is out of range.
        m.forests[0][0].splits[0].idx2 = 2;  // the level has features 0 and 1
        cases.push_back({"split_past_the_features", m.Bytes(), "does not have"});
    }
    {
        TinyModel m;
        m.forests[0][0].leaf_values.push_back(m.forests[0][0].leaf_values[0]);
        cases.push_back({"three_leaves_for_one_split", m.Bytes(), "leaves"});
    }
    {
        TinyModel m;
        // Six values describe three points against a shape of two.
        m.forests[0][0].leaf_values[1].set_size(6);
        m.forests[0][0].leaf_values[1] = 0;
        cases.push_back({"leaf_of_three_points", m.Bytes(), "different number"});
    }
    {
        TinyModel m;
        m.anchors[0][1] = 2;  // the model has points 0 and 1
        cases.push_back({"anchor_past_the_points", m.Bytes(), "does not have"});
    }
    {
        TinyModel m;
        m.deltas[0].pop_back();
        cases.push_back({"anchor_without_offset", m.Bytes(), "no offsets"});
    }
    {
        TinyModel m;
        // Two anchor levels against one forest.
        m.anchors.push_back({0});
        cases.push_back({"more_anchor_levels_than_trees", m.Bytes(), "differ in number"});
    }
    {
        TinyModel m;
        // Three coordinates are an odd count; the leaves are resized to match, so the odd count is
        // the only fault.
        m.shape.set_size(3);
        m.shape = 0.5f;
        for (auto& leaf : m.forests[0][0].leaf_values) {
            leaf.set_size(3);
            leaf = 0;
        }
        cases.push_back({"half_a_point", m.Bytes(), "half a point"});
    }
    cases.push_back({"version_2", TinyModel().Bytes(2), "version"});
    {
        std::ostringstream out;
        dlib::serialize(1, out);
        dlib::serialize(TinyModel().shape, out);
        // A count of 2^40 levels followed by only 64 bytes must be refused by comparing it with
        // the bytes left, before anything is allocated for it.
        dlib::serialize(static_cast<unsigned long>(1) << 40, out);
        cases.push_back(
            {"a_trillion_levels", out.str() + std::string(64, '\x01'), "than the file holds"});
    }
    cases.push_back({"a_byte_too_many", TinyModel().Bytes() + '\x01', "after"});
    {
        // A signed number where an unsigned count belongs: dlib marks the sign in the same byte.
        std::string bytes = TinyModel().Bytes();
        std::ostringstream head;
        dlib::serialize(1, head);
        dlib::serialize(TinyModel().shape, head);
        // The version plus the shape fill the head, so its length is the offset of the forests'
        // count byte.
        bytes[head.str().size()] = static_cast<char>(bytes[head.str().size()] | 0x80);
        cases.push_back({"negative_count", bytes, "malformed number"});
    }
    for (const Case& c : cases) {
        LandmarkModel model;
        const auto problem = LandmarkModel::Parse(c.bytes, model);
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->find(c.reason), std::string::npos) << c.name << ": " << *problem;
    }
}

TEST(LandmarkModelTest, AFileThatIsNotAModelIsNamedInTheMessage) {
    // A missing file, a directory and an image that is not a model.
    for (const std::string& path : {std::string("/nonexistent/model.dat"), std::string("/tmp"),
                                    std::string(QUILL_SAMPLES_DIR) + "/coffee.png"}) {
        LandmarkModel model;
        const auto problem = LandmarkModel::Read(path, model);
        ASSERT_TRUE(problem) << path;
        EXPECT_NE(problem->find(path), std::string::npos) << *problem;
    }
}

}  // namespace
}  // namespace quill::service
