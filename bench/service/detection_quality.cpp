// How well the service finds faces, measured: every face photo of the samples (and of the shared
// people folder when it is there) and degraded copies of each (sepia, grey, halved contrast,
// darkened, blurred, JPEG 30, half size, turned in the picture's plane), and pictures without a
// face (the no-face samples, the astronaut's mission patch at many sizes and JPEG qualities,
// cloth and texture crops of the samples). For each set: faces found / faces expected, false
// faces, merges refused, and the time of one detection.
//
//   detection_quality [--people DIR] [--verbose]
//
// The faces expected are those dlib's CNN face detector finds in the unchanged photo searched
// whole and enlarged, which is slow but thorough; the count of each photo is checked against
// the known one. A face expected is one of at least 60 pixels in the copy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dlib/dnn.h>
#include <dlib/image_transforms.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_models.h"
#include "service/face_service.h"
#include "service/face_worker.h"
#include "service/image_decode.h"
#include "service/replies.h"

namespace {

using namespace quill::service;

// dlib's published CNN face detector, for the faces expected.
template <long N, typename S>
using con5d = dlib::con<N, 5, 5, 2, 2, S>;
template <long N, typename S>
using con5 = dlib::con<N, 5, 5, 1, 1, S>;
// Three stride-2 convolutions, so the downsampler shrinks each side by a factor of 8 before the
// 5x5 layers.
template <typename S>
using downsampler = dlib::relu<dlib::affine<
    con5d<32, dlib::relu<dlib::affine<con5d<32, dlib::relu<dlib::affine<con5d<16, S>>>>>>>>>;
template <typename S>
using rcon5 = dlib::relu<dlib::affine<con5<45, S>>>;
using MmodNet = dlib::loss_mmod<dlib::con<
    1, 9, 9, 1, 1,
    rcon5<rcon5<rcon5<downsampler<dlib::input_rgb_image_pyramid<dlib::pyramid_down<6>>>>>>>>;

// A path that cannot be opened yields an empty string, which DecodeImage then rejects later in the
// program.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A positive quality encodes JPEG; zero (the default in Copy) encodes PNG at fast compression, so
// only the JPEG 30 degradation adds lossy artefacts.
std::string Encode(const cv::Mat& bgr, int jpegQuality) {
    std::vector<unsigned char> file;
    if (jpegQuality > 0) {
        cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, jpegQuality});
    } else {
        cv::imencode(".png", bgr, file, {cv::IMWRITE_PNG_COMPRESSION, 1});
    }
    return std::string(file.begin(), file.end());
}

// Faces of a photo by the CNN searched on the whole picture, enlarged to about 1600 pixels.
std::vector<cv::Rect> ExpectedFaces(MmodNet& net, const cv::Mat& bgr) {
    // Enlarges at most twofold and otherwise aims the longest side at 1600: an 800-pixel photo
    // gets 2.0 and a 4000-pixel one gets 0.4.
    const double scale = std::min(2.0, 1600.0 / std::max(bgr.cols, bgr.rows));
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(), scale, scale,
               scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    cv::Mat rgb;
    // The network takes RGB pixels, so the OpenCV image is converted and then copied pixel by
    // pixel into a dlib matrix.
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    dlib::matrix<dlib::rgb_pixel> image(rgb.rows, rgb.cols);
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            const auto& p = rgb.at<cv::Vec3b>(y, x);
            image(y, x) = dlib::rgb_pixel(p[0], p[1], p[2]);
        }
    }
    std::vector<cv::Rect> faces;
    for (const auto& d : net(image)) {
        // Each detection is divided by the same scale, so the rectangles come back in the original
        // photo's coordinates.
        faces.emplace_back(cvRound(static_cast<double>(d.rect.left()) / scale),
                           cvRound(static_cast<double>(d.rect.top()) / scale),
                           cvRound(static_cast<double>(d.rect.width()) / scale),
                           cvRound(static_cast<double>(d.rect.height()) / scale));
    }
    return faces;
}

// A degraded copy and where a point of the original lands in it.
struct Copy {
    cv::Mat bgr;
    // Multiplying this 2x3 matrix by (x, y, 1) gives where an original point lands in the copy,
    // which lets the expected faces be compared with the detections made on the copy.
    cv::Mat toCopy;  // 2x3 affine map of original coordinates
    // Zero makes Encode write PNG; a positive value makes it write JPEG at that quality.
    int jpegQuality = 0;
};

using Degrade = std::function<Copy(const cv::Mat&)>;

cv::Mat Identity() {
    return (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
}

Copy Same(const cv::Mat& bgr) {
    return {bgr.clone(), Identity()};
}

Copy Sepia(const cv::Mat& bgr) {
    cv::Mat out;
    // The usual sepia matrix, rows for B, G, R.
    const cv::Matx33f m(0.131f, 0.534f, 0.272f, 0.168f, 0.686f, 0.349f, 0.189f, 0.769f, 0.393f);
    // Each output channel is the dot product of its row with the input (B, G, R); 8-bit results
    // above 255 saturate.
    cv::transform(bgr, out, m);
    return {out, Identity()};
}

Copy Grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    // Converted back to three channels, so encoding and detection get an image with the same
    // layout as the colour copies.
    cv::cvtColor(g, g, cv::COLOR_GRAY2BGR);
    return {g, Identity()};
}

Copy HalfContrast(const cv::Mat& bgr) {
    cv::Mat out;
    // out = 0.5 * in + 64, which squeezes 0..255 into about 64..192.
    bgr.convertTo(out, -1, 0.5, 64);
    return {out, Identity()};
}

Copy Darkened(const cv::Mat& bgr) {
    cv::Mat lut(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        // Squares the normalised level: 128 becomes about 64, while 0 and 255 stay put, so
        // mid-tones darken.
        lut.at<uchar>(i) = cv::saturate_cast<uchar>(255.0 * std::pow(i / 255.0, 2.0));
    }
    cv::Mat out;
    cv::LUT(bgr, lut, out);
    return {out, Identity()};
}

Copy Scaled(const cv::Mat& bgr, double s) {
    cv::Mat out;
    cv::resize(bgr, out, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    // Scaling the whole identity matrix leaves its zero translation at zero, so a point p maps to
    // s * p.
    cv::Mat m = Identity() * s;
    return {out, m};
}

Copy Blurred(const cv::Mat& bgr) {
    // Shrinks the longest side to 512 and then blurs at that size; the returned map is the scaling
    // map, since blurring moves nothing.
    Copy c = Scaled(bgr, 512.0 / std::max(bgr.cols, bgr.rows));
    cv::GaussianBlur(c.bgr, c.bgr, cv::Size(), 2.0);
    return c;
}

Copy Jpeg30(const cv::Mat& bgr) {
    // Pixels are unchanged; only the quality field differs, and Encode reads it.
    Copy c = Same(bgr);
    c.jpegQuality = 30;
    return c;
}

// Turned in the picture's plane on a canvas large enough for all of it.
Copy Rotated(const cv::Mat& bgr, double degrees) {
    const cv::Point2f centre(static_cast<float>(bgr.cols) / 2, static_cast<float>(bgr.rows) / 2);
    // getRotationMatrix2D with scale 1 turns about the picture's centre; the two lines below then
    // shift the translation so that centre lands at the centre of the enlarged canvas.
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
    const cv::Rect bounds =
        cv::RotatedRect(centre, bgr.size(), static_cast<float>(degrees)).boundingRect();
    m.at<double>(0, 2) += bounds.width / 2.0 - centre.x;
    m.at<double>(1, 2) += bounds.height / 2.0 - centre.y;
    cv::Mat out;
    // Canvas areas outside the rotated picture are filled with mid-grey 128.
    cv::warpAffine(bgr, out, m, bounds.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(128, 128, 128));
    return {out, m};
}

struct Degradation {
    const char* name;
    Degrade make;
};

// The rows are processed and printed in this order.
const Degradation kDegradations[] = {
    {"original", Same},
    {"sepia", Sepia},
    {"grey", Grey},
    {"contrast/2", HalfContrast},
    {"gamma 2", Darkened},
    {"blur 2@512", Blurred},
    {"jpeg 30", Jpeg30},
    {"half size", [](const cv::Mat& b) { return Scaled(b, 0.5); }},
    {"turned -15", [](const cv::Mat& b) { return Rotated(b, -15); }},
    {"turned +15", [](const cv::Mat& b) { return Rotated(b, 15); }},
    {"turned -30", [](const cv::Mat& b) { return Rotated(b, -30); }},
    {"turned +30", [](const cv::Mat& b) { return Rotated(b, 30); }},
};

struct Photo {
    std::string name;
    cv::Mat bgr;
    std::vector<cv::Rect> faces;
    bool sample = false;  // one of the project's own photos
};

struct Tally {
    int expected = 0;
    int found = 0;
    int falseFaces = 0;
    int pictures = 0;
    int mergeTried = 0;
    int mergeRefused = 0;
    double detectMs = 0;
    int detections = 0;
    // Starts high so the first matched face replaces it; a set with no matches prints this
    // starting value.
    double lowestTrue = 1e9;  // lowest score of a face found
};

// Applies the 2x3 affine map to a single point.
cv::Point2d Map(const cv::Mat& m, const cv::Point2d& p) {
    return {m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
            m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)};
}

double MapScale(const cv::Mat& m) {
    // The length of the first column is the map's uniform scale: 1 for a pure rotation and s for
    // Scaled.
    return std::hypot(m.at<double>(0, 0), m.at<double>(1, 0));
}

cv::Mat Gray(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Options {
    std::string people = QUILL_PEOPLE_DIR;
    bool verbose = false;
};

const char* const kSampleFaces[] = {"astronaut.png",   "grace_hopper.png", "grin.jpg",
                                    "turned_head.jpg", "talking.jpg",      "three_friends.jpg",
                                    "couple.jpg",      "beach.jpg",        "grey_portrait.jpg"};
const std::map<std::string, std::size_t> kKnownCounts = {
    {"three_friends.jpg", 3}, {"couple.jpg", 2}, {"two_people.jpg", 2}};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Flags that are not recognised are ignored, and --people without a following value is
        // ignored too.
        if (a == "--people" && i + 1 < argc) {
            options.people = argv[++i];
        } else if (a == "--verbose") {
            options.verbose = true;
        }
    }
    std::shared_ptr<const FaceModels> models;
    if (const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath, models)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    MmodNet net;
    try {
        dlib::deserialize(std::string(QUILL_SHARED_MODELS_DIR) + "/mmod_human_face_detector.dat") >>
            net;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load the CNN face detector: %s\n", e.what());
        return 1;
    }

    std::vector<std::string> files;
    for (const char* name : kSampleFaces) {
        files.push_back(std::string(QUILL_SAMPLES_DIR) + "/" + name);
    }
    // The people folder is optional and sorted by path, so the rows print in the same order on
    // every run.
    if (std::filesystem::is_directory(options.people)) {
        std::vector<std::string> people;
        for (const auto& entry : std::filesystem::directory_iterator(options.people)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".jpg" || ext == ".png") {
                people.push_back(entry.path().string());
            }
        }
        std::sort(people.begin(), people.end());
        files.insert(files.end(), people.begin(), people.end());
    } else {
        std::printf("no people folder at %s: the samples only\n", options.people.c_str());
    }

    std::vector<Photo> photos;
    for (const auto& file : files) {
        Photo photo;
        photo.name = std::filesystem::path(file).filename().string();
        // A photo counts as a sample when its path starts with the samples directory; only those
        // photos are cut into texture crops later.
        photo.sample = file.rfind(QUILL_SAMPLES_DIR, 0) == 0;
        // A non-empty result from DecodeImage means failure, and any photo that cannot be decoded
        // stops the program.
        if (DecodeImage(ReadFile(file), ServiceLimits(), photo.bgr)) {
            std::fprintf(stderr, "%s: cannot decode\n", photo.name.c_str());
            return 1;
        }
        // Expected faces are found once, on the unchanged photo; every degraded copy reuses them
        // through its map.
        photo.faces = ExpectedFaces(net, photo.bgr);
        const auto known = kKnownCounts.find(photo.name);
        const std::size_t count = known == kKnownCounts.end() ? 1 : known->second;
        std::printf("%-20s %4dx%-4d faces %zu", photo.name.c_str(), photo.bgr.cols, photo.bgr.rows,
                    photo.faces.size());
        for (const auto& f : photo.faces) {
            std::printf(" [%d,%d %dx%d]", f.x, f.y, f.width, f.height);
        }
        // A count that differs from the known one is only flagged; the run goes on with what the
        // CNN found.
        std::printf("%s\n", photo.faces.size() == count ? "" : "  (KNOWN COUNT DIFFERS)");
        photos.push_back(std::move(photo));
    }
    std::fflush(stdout);

    FaceAnalyzer analyzer(models);
    FaceWorker worker(models, ServiceLimits());
    const std::string partner = ReadFile(std::string(QUILL_SAMPLES_DIR) + "/grace_hopper.png");
    const int maxSide = ServiceLimits().detectMaxSide;
    // Decodes the encoded bytes the way the service would, so compression effects count, and times
    // only Detect on the grey image; the decoded picture comes back through the out parameter.
    auto detect = [&](const std::string& bytes, Tally& tally, cv::Mat& decoded) {
        DecodeImage(bytes, ServiceLimits(), decoded);
        const cv::Mat gray = Gray(decoded);
        const auto start = std::chrono::steady_clock::now();
        auto faces = analyzer.Detect(gray, maxSide);
        tally.detectMs += Ms(std::chrono::steady_clock::now() - start);
        ++tally.detections;
        return faces;
    };

    std::printf("\n%-12s %9s %6s %7s %9s %6s\n", "faces", "found", "false", "refused", "ms/detect",
                "lowest");
    Tally total;
    for (const auto& degradation : kDegradations) {
        Tally tally;
        std::string misses;
        for (const Photo& photo : photos) {
            const Copy copy = degradation.make(photo.bgr);
            const std::string bytes = Encode(copy.bgr, copy.jpegQuality);
            cv::Mat decoded;
            const auto found = detect(bytes, tally, decoded);
            ++tally.pictures;
            std::vector<bool> used(found.size(), false);
            for (const cv::Rect& face : photo.faces) {
                // The centre of each expected face is mapped into the copy, and its side is scaled
                // by the map's scale.
                const cv::Point2d centre =
                    Map(copy.toCopy, {face.x + face.width / 2.0, face.y + face.height / 2.0});
                const double side = face.width * MapScale(copy.toCopy);
                bool hit = false;
                for (std::size_t i = 0; i < found.size(); ++i) {
                    const cv::Rect& b = found[i].box;
                    const double d =
                        std::hypot(b.x + b.width / 2.0 - centre.x, b.y + b.height / 2.0 - centre.y);
                    const double ratio = b.width / side;
                    // The first unused detection whose centre is within 0.6 of a side and whose
                    // width is between 0.4 and 2.5 sides wins; for example, side 100 with a box 50
                    // px off and 150 px wide gives d 50 < 60 and ratio 1.5, so it is a hit.
                    if (!used[i] && d < 0.6 * side && ratio > 0.4 && ratio < 2.5) {
                        used[i] = true;
                        hit = true;
                        tally.lowestTrue = std::min(tally.lowestTrue, found[i].score);
                        break;
                    }
                }
                // Faces smaller than 60 px in the copy can still claim a detection, so it is not
                // counted as false, but they add nothing to expected; halving a 100-px face gives
                // 50, which is not counted.
                if (side >= 60) {
                    ++tally.expected;
                    tally.found += hit;
                    if (!hit) {
                        misses += " " + photo.name;
                    }
                }
            }
            // Any detection left unclaimed after all expected faces have been matched counts as a
            // false face.
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (!used[i]) {
                    ++tally.falseFaces;
                    char text[96];
                    std::snprintf(text, sizeof text, " false:%s(%.2f)", photo.name.c_str(),
                                  found[i].score);
                    misses += text;
                }
            }
            // Each copy is merged twice, once as the template and once as the target, against the
            // same partner photo, so mergeTried rises by 2 per picture.
            for (const bool asTemplate : {true, false}) {
                std::string jpeg;
                const auto failure = asTemplate ? worker.Merge(bytes, partner, std::nullopt, jpeg)
                                                : worker.Merge(partner, bytes, std::nullopt, jpeg);
                ++tally.mergeTried;
                if (failure) {
                    ++tally.mergeRefused;
                    misses += std::string(" refused(") + (asTemplate ? "tpl" : "tgt") +
                              "):" + photo.name + "=" + std::string(FailureMessage(*failure));
                }
            }
        }
        std::printf("%-12s %4d/%-4d %6d %3d/%-3d %9.1f %6.2f\n", degradation.name, tally.found,
                    tally.expected, tally.falseFaces, tally.mergeRefused, tally.mergeTried,
                    tally.detectMs / std::max(1, tally.detections), tally.lowestTrue);
        if (options.verbose && !misses.empty()) {
            std::printf("    %s\n", misses.c_str());
        }
        std::fflush(stdout);
        // The totals leave out pictures and lowestTrue, which is why the total line has no lowest
        // column.
        total.expected += tally.expected;
        total.found += tally.found;
        total.falseFaces += tally.falseFaces;
        total.mergeRefused += tally.mergeRefused;
        total.mergeTried += tally.mergeTried;
        total.detectMs += tally.detectMs;
        total.detections += tally.detections;
    }
    std::printf("%-12s %4d/%-4d %6d %3d/%-3d %9.1f\n", "all faces", total.found, total.expected,
                total.falseFaces, total.mergeRefused, total.mergeTried,
                total.detectMs / std::max(1, total.detections));

    // Pictures without a face.
    std::vector<std::pair<std::string, std::string>> negatives;  // label, file bytes
    for (const char* name : {"coffee.png", "chelsea.png", "rocket.jpg"}) {
        negatives.emplace_back(name, ReadFile(std::string(QUILL_SAMPLES_DIR) + "/" + name));
    }
    const cv::Mat astronaut = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/astronaut.png");
    // A 125x125 crop of the astronaut photo, enlarged to five sides at five JPEG qualities, giving
    // 25 pictures.
    const cv::Mat patch = astronaut(cv::Rect(110, 325, 125, 125));
    for (const int side : {256, 512, 1024, 2048, 4096}) {
        for (const int quality : {30, 50, 75, 90, 95}) {
            Copy c = Scaled(patch, static_cast<double>(side) / patch.cols);
            negatives.emplace_back("patch " + std::to_string(side) + " q" + std::to_string(quality),
                                   Encode(c.bgr, quality));
        }
    }
    // Cloth and textures: the quarters of each sample photo away from every face, enlarged.
    for (const Photo& photo : photos) {
        // Only the project's own photos are cut into crops.
        if (!photo.sample) {
            continue;
        }
        // Tiles a third of the width and height, so the loops walk a three-by-three grid.
        const int w = photo.bgr.cols / 3;
        const int h = photo.bgr.rows / 3;
        for (int y = 0; y + h <= photo.bgr.rows; y += h) {
            for (int x = 0; x + w <= photo.bgr.cols; x += w) {
                const cv::Rect tile(x, y, w, h);
                bool clear = true;
                for (const cv::Rect& f : photo.faces) {
                    const int g = f.width;
                    // Each face box is grown by its width on the left, right and top and by twice
                    // its width below, and a tile that touches any grown box is skipped.
                    if ((tile & cv::Rect(f.x - g, f.y - g, f.width + 2 * g, f.height + 3 * g))
                            .area() > 0) {
                        clear = false;
                    }
                }
                if (!clear) {
                    continue;
                }
                // Each kept tile is enlarged so its longest side is 512 and saved as JPEG at
                // quality 90.
                Copy c = Scaled(photo.bgr(tile), 512.0 / std::max(w, h));
                negatives.emplace_back(
                    "crop " + photo.name + " " + std::to_string(x) + "," + std::to_string(y),
                    Encode(c.bgr, 90));
            }
        }
    }
    std::printf("\n%-12s %9s %6s %9s\n", "no faces", "pictures", "false", "ms/detect");
    Tally none;
    std::string falses;
    for (const auto& [label, bytes] : negatives) {
        cv::Mat decoded;
        const auto found = detect(bytes, none, decoded);
        ++none.pictures;
        // Every detection on a picture with no face counts as false.
        none.falseFaces += static_cast<int>(found.size());
        for (const auto& f : found) {
            char text[160];
            std::snprintf(text, sizeof text, " [%s: %dx%d at %d,%d score %.2f]", label.c_str(),
                          f.box.width, f.box.height, f.box.x, f.box.y, f.score);
            falses += text;
        }
    }
    std::printf("%-12s %9d %6d %9.1f\n", "all", none.pictures, none.falseFaces,
                none.detectMs / std::max(1, none.detections));
    if (!falses.empty()) {
        std::printf("    %s\n", falses.c_str());
    }
    return 0;
}
