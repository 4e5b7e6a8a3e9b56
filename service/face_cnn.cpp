/*
 * Wraps a dlib CNN face detector so that callers see only OpenCV types. Load reads trained weights
 * into a private Net, Clone copies that network for another thread, and Find turns an 8-bit grey
 * picture into the network's RGB input, runs it and returns each hit as a cv::Rect with its
 * confidence. Net holds both the network and the input buffer that Find reuses, so one object must
 * not run Find on two threads at once.
 */
#include "service/face_cnn.h"

#include <dlib/dnn.h>

namespace quill::service {

namespace {

// The network's layers, as its weights were trained.
template <long N, typename S>
using con5d = dlib::con<N, 5, 5, 2, 2, S>;
template <long N, typename S>
using con5 = dlib::con<N, 5, 5, 1, 1, S>;
template <typename S>
using downsampler = dlib::relu<dlib::affine<
    con5d<32, dlib::relu<dlib::affine<con5d<32, dlib::relu<dlib::affine<con5d<16, S>>>>>>>>>;
template <typename S>
using rcon5 = dlib::relu<dlib::affine<con5<45, S>>>;
using Network = dlib::loss_mmod<dlib::con<
    1, 9, 9, 1, 1,
    rcon5<rcon5<rcon5<downsampler<dlib::input_rgb_image_pyramid<dlib::pyramid_down<6>>>>>>>>;

}  // namespace

struct CnnFaceNetwork::Net {
    Network network;
    // Kept between calls; Find resizes it to each picture, so it holds no meaning between calls.
    dlib::matrix<dlib::rgb_pixel> input;
};

CnnFaceNetwork::CnnFaceNetwork(std::unique_ptr<Net> net) : net_(std::move(net)) {}
CnnFaceNetwork::~CnnFaceNetwork() = default;

std::unique_ptr<CnnFaceNetwork> CnnFaceNetwork::Load(const std::string& path, std::string& error) {
    auto net = std::make_unique<Net>();
    try {
        dlib::deserialize(path) >> net->network;
    } catch (const std::exception& e) {
        // dlib reports by throwing; here that becomes the service's own kind of failure.
        error = "cannot load the face detector model " + path + ": " + e.what();
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it here.
    return std::unique_ptr<CnnFaceNetwork>(new CnnFaceNetwork(std::move(net)));
}

std::unique_ptr<CnnFaceNetwork> CnnFaceNetwork::Clone() const {
    auto net = std::make_unique<Net>();
    // Only the network is copied; the clone's input buffer starts empty until its first Find.
    net->network = net_->network;
    return std::unique_ptr<CnnFaceNetwork>(new CnnFaceNetwork(std::move(net)));
}

std::vector<CnnHit> CnnFaceNetwork::Find(const cv::Mat& gray, double threshold) {
    CV_Assert(gray.type() == CV_8UC1);
    dlib::matrix<dlib::rgb_pixel>& image = net_->input;
    image.set_size(gray.rows, gray.cols);
    for (int y = 0; y < gray.rows; ++y) {
        const unsigned char* row = gray.ptr<unsigned char>(y);
        for (int x = 0; x < gray.cols; ++x) {
            // The network takes RGB, so each grey value fills all three channels.
            image(y, x) = dlib::rgb_pixel(row[x], row[x], row[x]);
        }
    }
    std::vector<CnnHit> hits;
    for (const auto& d : net_->network.process(image, threshold)) {
        // dlib's coordinates are long; they are narrowed to int for cv::Rect.
        hits.push_back({cv::Rect(static_cast<int>(d.rect.left()), static_cast<int>(d.rect.top()),
                                 static_cast<int>(d.rect.width()),
                                 static_cast<int>(d.rect.height())),
                        d.detection_confidence});
    }
    return hits;
}

}  // namespace quill::service
