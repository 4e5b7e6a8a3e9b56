/*
 * Implements FaceIdentity with dlib. The residual network is declared as one type matching the
 * published weights, and Load fills it from a file. Describe aligns the face to a 150-pixel chip
 * from its box and landmarks and runs the network on it. Distance gives the Euclidean distance
 * between two descriptors.
 */
#include "tests/service/face_identity.h"

#include <cmath>
#include <vector>

#include <dlib/dnn.h>
#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

namespace quill::service::testing {

namespace {

// The network's layers, as dlib publishes them with its weights.
template <template <int, template <typename> class, int, typename> class Block, int N,
          template <typename> class BN, typename Subnet>
using residual = dlib::add_prev1<Block<N, BN, 1, dlib::tag1<Subnet>>>;

// Downsampling variant: the block runs at stride 2 and the skip path is average-pooled 2 × 2, so
// both halves match in size when add_prev2 adds them.
template <template <int, template <typename> class, int, typename> class Block, int N,
          template <typename> class BN, typename Subnet>
using residual_down = dlib::add_prev2<
    dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<Block<N, BN, 2, dlib::tag1<Subnet>>>>>>;

template <int N, template <typename> class BN, int Stride, typename Subnet>
using block =
    BN<dlib::con<N, 3, 3, 1, 1, dlib::relu<BN<dlib::con<N, 3, 3, Stride, Stride, Subnet>>>>>;

template <int N, typename Subnet>
using ares = dlib::relu<residual<block, N, dlib::affine, Subnet>>;
template <int N, typename Subnet>
using ares_down = dlib::relu<residual_down<block, N, dlib::affine, Subnet>>;

template <typename Subnet>
using alevel0 = ares_down<256, Subnet>;
template <typename Subnet>
using alevel1 = ares<256, ares<256, ares_down<256, Subnet>>>;
template <typename Subnet>
using alevel2 = ares<128, ares<128, ares_down<128, Subnet>>>;
template <typename Subnet>
using alevel3 = ares<64, ares<64, ares<64, ares_down<64, Subnet>>>>;
template <typename Subnet>
using alevel4 = ares<32, ares<32, ares<32, Subnet>>>;

using Network = dlib::loss_metric<dlib::fc_no_bias<
    128, dlib::avg_pool_everything<alevel0<alevel1<alevel2<alevel3<alevel4<dlib::max_pool<
             3, 3, 2, 2,
             dlib::relu<dlib::affine<
                 dlib::con<32, 7, 7, 2, 2, dlib::input_rgb_image_sized<150>>>>>>>>>>>>>;

}  // namespace

// Defined here rather than in the header, so only this file needs dlib's network types.
struct FaceIdentity::Net {
    Network network;
};

FaceIdentity::FaceIdentity(std::unique_ptr<Net> net) : net_(std::move(net)) {}
FaceIdentity::~FaceIdentity() = default;

std::unique_ptr<FaceIdentity> FaceIdentity::Load(const std::string& networkPath,
                                                 std::string& error) {
    // A read that throws any std::exception becomes the message in error, and Load returns null.
    auto net = std::make_unique<Net>();
    try {
        dlib::deserialize(networkPath) >> net->network;
    } catch (const std::exception& e) {
        error = "cannot load the face recognition network " + networkPath + ": " + e.what();
        return nullptr;
    }
    // Built with new because the constructor is private, which make_unique cannot reach.
    return std::unique_ptr<FaceIdentity>(new FaceIdentity(std::move(net)));
}

FaceDescriptor FaceIdentity::Describe(const cv::Mat& bgr, const cv::Rect& box,
                                      const Landmarks& points) {
    std::vector<dlib::point> parts;
    for (const auto& p : points) {
        // dlib points are integers, so each landmark is rounded to the nearest pixel.
        parts.emplace_back(std::lround(p.x), std::lround(p.y));
    }
    const dlib::full_object_detection shape(
        dlib::rectangle(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1), parts);
    cv::Mat rgb;
    // The network takes RGB, while the pictures given are BGR.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    dlib::matrix<dlib::rgb_pixel> chip;
    dlib::extract_image_chip(dlib::cv_image<dlib::rgb_pixel>(rgb),
                             dlib::get_face_chip_details(shape, 150, 0.25), chip);
    const dlib::matrix<float, 0, 1> described = net_->network(chip);
    FaceDescriptor out{};
    // Copies at most 128 values; any the network did not give stay 0 in the value-initialized
    // array.
    for (long i = 0; i < described.size() && i < static_cast<long>(out.size()); ++i) {
        out[static_cast<std::size_t>(i)] = described(i);
    }
    return out;
}

double FaceIdentity::Distance(const FaceDescriptor& a, const FaceDescriptor& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Done in double, so the sum of 128 squares keeps more precision than float would.
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

std::string RecognitionNetworkPath() {
    return std::string(QUILL_SHARED_MODELS_DIR) + "/dlib_face_recognition_resnet_model_v1.dat";
}

}  // namespace quill::service::testing
