// How good the merges look, measured: every ordered pair of the sample face photos, the shared
// photos of people when that folder is there, and side- and top-lit copies of two samples made
// on the fly, is merged and the result judged for face placement, identity, seam, shadow around
// the eyes, edges along the jaw and broken glasses frames, with the time of each merge. Writes
// contact sheets (template | target | result, face crops, every pair named) to look at.
//
//   merge_quality [--degree N] [--out DIR] [--only NAME] [--large] [--people DIR]
//
// --large adds a 12-megapixel copy of one photo (made on the fly) to the set. The people photos
// are read where they lie and never copied. Needs dlib's face recognition network from the
// shared models folder.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_choice.h"
#include "service/face_models.h"
#include "service/face_service.h"
#include "service/face_worker.h"
#include "service/image_decode.h"
#include "tests/service/face_identity.h"

namespace {

using namespace quill::service;
using quill::service::testing::FaceDescriptor;
using quill::service::testing::FaceIdentity;

// Above these a pair is counted as showing the fault (L* units).
constexpr double kShadowLimit = 15.0;
constexpr double kBeardLimit = 15.0;
constexpr double kGlassesLimit = 8.0;

struct Photo {
    std::string name;
    std::string bytes;
    cv::Mat bgr;
    cv::Rect box;
    Landmarks points;
    FaceDescriptor identity{};
};

struct Judged {
    const Photo* templ = nullptr;
    const Photo* target = nullptr;
    bool found = false;
    bool atPlace = false;
    double toTarget = NAN;
    double toTemplate = NAN;
    double seam = NAN;          // colour step across the face's edge, result
    double templateSeam = NAN;  // the same places in the template
    double darkest = NAN;       // darkest patch inside the face (L, 0 to 100), result
    double templateDarkest = NAN;
    double sharpness = NAN;  // detail inside the face, result over template
    double shadowStep = NAN;     // eye sockets against cheeks, how much darker than the template's
    double beardEdge = NAN;      // new luminance step along the jaw line
    double glassesRemnant = NAN; // lines in the eye-and-temple band from a frame left in pieces
    std::string refused;         // why the service refused the pair
    double wallMs = 0;
    double cpuMs = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double Median(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The face a merge would use, with its landmarks.
bool FindFace(FaceAnalyzer& analyzer, const cv::Mat& bgr, cv::Rect& box, Landmarks& points) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const auto faces = analyzer.Detect(gray, ServiceLimits().detectMaxSide);
    const auto chosen = MostProminentFace(faces, bgr.size());
    if (!chosen) {
        return false;
    }
    box = faces[*chosen].box;
    points = analyzer.Shape(gray, box);
    return true;
}

std::vector<cv::Point> Outline(const Landmarks& p, float grow, const cv::Point2f& centre) {
    std::vector<cv::Point> outline;
    const int order[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                         14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
    for (const int i : order) {
        const cv::Point2f q = centre + (p[static_cast<std::size_t>(i)] - centre) * grow;
        outline.emplace_back(cvRound(q.x), cvRound(q.y));
    }
    return outline;
}

cv::Mat FillOutline(const cv::Size& size, const Landmarks& p, float grow) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{Outline(p, grow, p[30])},
                 cv::Scalar(255));
    return mask;
}

// The colour step across the face's edge: in each of 12 sectors around the nose, the Lab
// distance between a band just inside the outline and a band just outside; the median over the
// sectors where both bands show mostly the same kind of thing (skin against skin) is not
// knowable, so all sectors count and the template's own figure at the same places is the yard-
// stick.
double ColourStep(const cv::Mat& bgr, const Landmarks& p) {
    cv::Mat lab;
    cv::Mat f;
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
    const cv::Mat inner = FillOutline(bgr.size(), p, 0.95f) & ~FillOutline(bgr.size(), p, 0.85f);
    const cv::Mat outer = FillOutline(bgr.size(), p, 1.15f) & ~FillOutline(bgr.size(), p, 1.05f);
    std::vector<double> steps;
    const cv::Point2f c = p[30];
    for (int sector = 0; sector < 12; ++sector) {
        cv::Mat wedge = cv::Mat::zeros(bgr.size(), CV_8UC1);
        const double a0 = sector * CV_PI / 6;
        const double a1 = (sector + 1) * CV_PI / 6;
        const double r = 4.0 * std::max(bgr.cols, bgr.rows);
        const std::vector<cv::Point> tri = {
            cv::Point(cvRound(c.x), cvRound(c.y)),
            cv::Point(cvRound(c.x + r * std::cos(a0)), cvRound(c.y + r * std::sin(a0))),
            cv::Point(cvRound(c.x + r * std::cos(a1)), cvRound(c.y + r * std::sin(a1)))};
        cv::fillConvexPoly(wedge, tri, cv::Scalar(255));
        const cv::Mat in = inner & wedge;
        const cv::Mat out = outer & wedge;
        if (cv::countNonZero(in) < 10 || cv::countNonZero(out) < 10) {
            continue;
        }
        const cv::Scalar a = cv::mean(lab, in);
        const cv::Scalar b = cv::mean(lab, out);
        steps.push_back(std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                  (a[2] - b[2]) * (a[2] - b[2])));
    }
    return Median(steps);
}

// The darkest patch (a tenth of the face's width) inside the face, as Lab lightness.
double DarkestPatch(const cv::Mat& bgr, const Landmarks& p) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const cv::Mat face = FillOutline(bgr.size(), p, 0.8f);
    const int side = std::max(3, cvRound(cv::norm(p[16] - p[0]) / 10));
    cv::Mat mean;
    cv::blur(gray, mean, {side, side});
    double lowest = 255;
    cv::minMaxLoc(mean, &lowest, nullptr, nullptr, nullptr, face);
    return lowest * 100.0 / 255.0;
}

cv::Mat Lightness(const cv::Mat& bgr) {
    cv::Mat f;
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::Mat lab;
    cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
    cv::Mat l;
    cv::extractChannel(lab, l, 0);
    return l;
}

double FaceWidth(const Landmarks& p) { return cv::norm(p[16] - p[0]); }

double MedianUnder(const cv::Mat& l, const cv::Mat& mask) {
    std::vector<double> values;
    for (int y = 0; y < l.rows; ++y) {
        const float* in = l.ptr<float>(y);
        const uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < l.cols; ++x) {
            if (m[x]) {
                values.push_back(in[x]);
            }
        }
    }
    return Median(values);
}

cv::Mat Hull(const cv::Size& size, const Landmarks& p, const std::vector<int>& indices) {
    std::vector<cv::Point> points;
    for (const int i : indices) {
        points.emplace_back(cvRound(p[static_cast<std::size_t>(i)].x),
                            cvRound(p[static_cast<std::size_t>(i)].y));
    }
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull);
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::fillConvexPoly(mask, hull, cv::Scalar(255));
    return mask;
}

// How much darker each eye socket is than the cheek below it, in L*: the socket is the skin
// between brow and eye (the eye's own opening left out), the cheek a disc under the eye.
std::array<double, 2> SocketDepth(const cv::Mat& bgr, const Landmarks& p) {
    const cv::Mat l = Lightness(bgr);
    const double w = FaceWidth(p);
    const int eye = std::max(1, cvRound(0.03 * w));
    std::array<double, 2> depth{};
    const std::vector<int> sides[2][2] = {{{17, 18, 19, 20, 21, 39, 40, 41, 36}, {36, 37, 38, 39, 40, 41}},
                                          {{22, 23, 24, 25, 26, 45, 46, 47, 42}, {42, 43, 44, 45, 46, 47}}};
    const int cheekOf[2][2] = {{31, 2}, {35, 14}};
    for (int k = 0; k < 2; ++k) {
        cv::Mat socket = Hull(bgr.size(), p, sides[k][0]);
        cv::Mat opening = Hull(bgr.size(), p, sides[k][1]);
        cv::dilate(opening, opening,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * eye + 1, 2 * eye + 1}));
        socket &= ~opening;
        const cv::Point2f c = (p[static_cast<std::size_t>(cheekOf[k][0])] +
                               p[static_cast<std::size_t>(cheekOf[k][1])]) * 0.5f;
        cv::Mat cheek = cv::Mat::zeros(bgr.size(), CV_8UC1);
        cv::circle(cheek, cv::Point(cvRound(c.x), cvRound(c.y)), std::max(2, cvRound(0.07 * w)),
                   cv::Scalar(255), cv::FILLED);
        if (cv::countNonZero(socket) < 4 || cv::countNonZero(cheek) < 4) {
            depth[static_cast<std::size_t>(k)] = NAN;
            continue;
        }
        depth[static_cast<std::size_t>(k)] = MedianUnder(l, cheek) - MedianUnder(l, socket);
    }
    return depth;
}

double ShadowStep(const cv::Mat& result, const cv::Mat& templ, const Landmarks& p) {
    const auto a = SocketDepth(result, p);
    const auto b = SocketDepth(templ, p);
    return std::max(a[0] - b[0], a[1] - b[1]);
}

// The luminance step across the jaw line at each of its points from ear to ear: across a band
// reaching from a fifth of the face's width inside the jaw to a little outside it, the largest
// difference between neighbouring positions a twentieth of the face's width apart.
std::vector<double> JawSteps(const cv::Mat& bgr, const Landmarks& p) {
    cv::Mat l = Lightness(bgr);
    const double w = FaceWidth(p);
    cv::GaussianBlur(l, l, cv::Size(), std::max(0.7, 0.01 * w));
    std::vector<double> steps;
    for (int i = 3; i <= 13; ++i) {
        const cv::Point2f a = p[static_cast<std::size_t>(i - 1)];
        const cv::Point2f b = p[static_cast<std::size_t>(i + 1)];
        cv::Point2f normal(b.y - a.y, -(b.x - a.x));  // points out of the face
        const double n = cv::norm(normal);
        if (n < 1e-6) {
            steps.push_back(NAN);
            continue;
        }
        normal *= static_cast<float>(1.0 / n);
        const cv::Point2f at = p[static_cast<std::size_t>(i)];
        std::vector<double> profile;
        for (double d = -0.2; d <= 0.06 + 1e-9; d += 0.01) {
            const cv::Point2f q = at + normal * static_cast<float>(d * w);
            const int x = std::clamp(cvRound(q.x), 0, l.cols - 1);
            const int y = std::clamp(cvRound(q.y), 0, l.rows - 1);
            profile.push_back(l.at<float>(y, x));
        }
        double step = 0;
        for (std::size_t k = 5; k < profile.size(); ++k) {
            step = std::max(step, std::abs(profile[k] - profile[k - 5]));
        }
        steps.push_back(step);
    }
    return steps;
}

// The largest step along the result's jaw that neither the template (at the same place) nor
// the target (at the same point of its own jaw) had.
double BeardEdge(const cv::Mat& result, const Photo& templ, const Photo& target) {
    const auto r = JawSteps(result, templ.points);
    const auto t = JawSteps(templ.bgr, templ.points);
    const auto g = JawSteps(target.bgr, target.points);
    double edge = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        edge = std::max(edge, r[i] - std::max(t[i], g[i]));
    }
    return edge;
}

// Thin dark lines (a frame, its arms) in five parts of the eye-and-temple band: each temple,
// each eye, the bridge. The strength is the 90th percentile of a black-hat of L* a fiftieth of
// the face's width wide.
std::array<double, 5> LineStrength(const cv::Mat& bgr, const Landmarks& p) {
    const cv::Mat l = Lightness(bgr);
    const double w = FaceWidth(p);
    const int r = std::max(1, cvRound(0.02 * w));
    cv::Mat closed;
    cv::morphologyEx(l, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * r + 1, 2 * r + 1}));
    const cv::Mat hat = closed - l;
    const std::vector<int> zones[5] = {{0, 17, 36, 1},        {17, 21, 39, 40, 41, 36},
                                       {21, 22, 42, 28, 39},  {22, 26, 45, 46, 47, 42},
                                       {16, 26, 45, 15}};
    std::array<double, 5> strength{};
    for (std::size_t z = 0; z < 5; ++z) {
        const cv::Mat mask = Hull(bgr.size(), p, zones[z]);
        std::vector<double> values;
        for (int y = 0; y < hat.rows; ++y) {
            const float* in = hat.ptr<float>(y);
            const uchar* m = mask.ptr<uchar>(y);
            for (int x = 0; x < hat.cols; ++x) {
                if (m[x]) {
                    values.push_back(in[x]);
                }
            }
        }
        if (values.size() < 4) {
            strength[z] = 0;
            continue;
        }
        std::sort(values.begin(), values.end());
        strength[z] = values[values.size() * 9 / 10];
    }
    return strength;
}

// Lines in the result's eye-and-temple band that the target does not have at the same part of
// its face come from the template. Where the template has a frame (lines 4 L* stronger than the
// target's in some parts), the result must keep it in every such part (at least 60% as strong)
// or in none; what is left of a frame kept in some parts and lost in others is the remnant.
double GlassesRemnant(const cv::Mat& result, const Photo& templ, const Photo& target) {
    constexpr double kFrame = 4.0;
    const auto r = LineStrength(result, templ.points);
    const auto t = LineStrength(templ.bgr, templ.points);
    const auto g = LineStrength(target.bgr, target.points);
    double strongest = 0;
    double keptLeast = 1;
    bool frame = false;
    for (std::size_t z = 0; z < 5; ++z) {
        const double own = std::max(0.0, r[z] - g[z]);
        const double excess = t[z] - g[z];
        if (excess > kFrame) {
            frame = true;
            strongest = std::max(strongest, own);
            keptLeast = std::min(keptLeast, own / excess);
        }
    }
    return frame ? strongest * (1.0 - std::clamp(keptLeast / 0.6, 0.0, 1.0)) : 0.0;
}

double Detail(const cv::Mat& bgr, const Landmarks& p) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::Mat lap;
    cv::Laplacian(gray, lap, CV_32F);
    cv::Scalar mean;
    cv::Scalar dev;
    cv::meanStdDev(lap, mean, dev, FillOutline(bgr.size(), p, 0.8f));
    return dev[0];
}

cv::Mat FaceTile(const cv::Mat& bgr, const cv::Rect& box, int side) {
    const int grow = box.width / 2;
    const cv::Rect around =
        cv::Rect(box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow) &
        cv::Rect(0, 0, bgr.cols, bgr.rows);
    cv::Mat tile;
    const double s = static_cast<double>(side) / std::max(around.width, around.height);
    cv::resize(bgr(around), tile, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    cv::Mat out(side, side, CV_8UC3, cv::Scalar(40, 40, 40));
    tile.copyTo(out(cv::Rect(0, 0, std::min(side, tile.cols), std::min(side, tile.rows))));
    return out;
}

void Label(cv::Mat& tile, const std::string& text, int line) {
    const cv::Point at(4, 16 + 16 * line);
    cv::putText(tile, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 3);
    cv::putText(tile, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1);
}

struct Options {
    double degree = -1;  // the service's default
    std::string out = "merge_quality";
    std::string only;
    bool large = false;
    std::string people = QUILL_PEOPLE_DIR;
    int columns = 2;  // pairs side by side on a contact sheet
    int rows = 8;     // rows of pairs on one sheet
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--degree" && i + 1 < argc) {
            o.degree = std::stod(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--columns" && i + 1 < argc) {
            o.columns = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--rows" && i + 1 < argc) {
            o.rows = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--people" && i + 1 < argc) {
            o.people = argv[++i];
        } else if (a == "--large") {
            o.large = true;
        }
    }
    return o;
}

const char* const kPhotos[] = {"astronaut.png",   "grace_hopper.png", "grin.jpg",
                               "turned_head.jpg", "talking.jpg",      "three_friends.jpg",
                               "couple.jpg",      "beach.jpg",        "grey_portrait.jpg"};

// A copy of `photo` lit hard from one side (`top` false: its left half falls into deep shadow)
// or from above (the eye sockets and everything under the brows darkened), as light from a
// window or a ceiling lamp gives it. The shade follows the face's landmarks.
cv::Mat Relit(const Photo& photo, bool top) {
    const Landmarks& p = photo.points;
    const double w = FaceWidth(p);
    cv::Mat shade(photo.bgr.size(), CV_32F);
    const cv::Point2f nose = p[30];
    const float browY = (p[19].y + p[24].y) / 2;
    const float eyeY = (p[37].y + p[44].y) / 2;
    for (int y = 0; y < shade.rows; ++y) {
        auto* row = shade.ptr<float>(y);
        const double py = y;
        for (int x = 0; x < shade.cols; ++x) {
            const double px = x;
            double f = 1.0;
            if (top) {
                // Sockets: a dark ellipse round each eye, under the brow's ridge.
                for (const int i : {0, 1}) {
                    const cv::Point2f e = i == 0 ? (p[37] + p[40]) * 0.5f : (p[43] + p[46]) * 0.5f;
                    const double dx = (px - e.x) / (0.16 * w);
                    const double dy = (py - (e.y - 0.02 * w)) / (0.10 * w);
                    f -= 0.6 * std::exp(-0.5 * (dx * dx + dy * dy) * 1.5);
                }
                // Under the nose and chin.
                const double below = (py - (eyeY + 0.05 * w)) / (0.6 * w);
                if (py > browY) {
                    f -= 0.15 * std::clamp(below, 0.0, 1.0);
                }
            } else {
                const double t = (px - nose.x) / (0.25 * w);
                f = 0.2 + 0.8 / (1.0 + std::exp(-3.0 * t));
            }
            row[x] = static_cast<float>(std::clamp(f, 0.15, 1.0));
        }
    }
    cv::Mat f;
    photo.bgr.convertTo(f, CV_32F);
    std::vector<cv::Mat> channels;
    cv::split(f, channels);
    for (auto& c : channels) {
        c = c.mul(shade);
    }
    cv::merge(channels, f);
    cv::Mat out;
    f.convertTo(out, CV_8UC3);
    return out;
}

std::string EncodeCameraJpeg(const cv::Mat& bgr) {
    std::vector<unsigned char> file;
    cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, 92});
    return std::string(file.begin(), file.end());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::shared_ptr<const FaceModels> models;
    if (const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath, models)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    std::string error;
    const auto identity =
        FaceIdentity::Load(quill::service::testing::RecognitionNetworkPath(), error);
    if (!identity) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    FaceAnalyzer analyzer(models);
    std::vector<Photo> photos;
    for (const char* name : kPhotos) {
        Photo photo;
        photo.name = name;
        photo.bytes = ReadFile(std::string(QUILL_SAMPLES_DIR) + "/" + name);
        photos.push_back(std::move(photo));
    }
    std::error_code noPeople;
    if (std::filesystem::is_directory(options.people, noPeople)) {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(options.people, noPeople)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".jpg" || ext == ".png") {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        for (const auto& path : found) {
            Photo photo;
            photo.name = path.stem().string();
            photo.bytes = ReadFile(path.string());
            photos.push_back(std::move(photo));
        }
    } else {
        std::printf("no photos of people at %s: measuring the samples only\n",
                    options.people.c_str());
    }
    if (options.large) {
        // A 12-megapixel copy of the grin photo, enlarged; JPEG as a camera would give it.
        const cv::Mat small = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/grin.jpg");
        cv::Mat large;
        cv::resize(small, large, cv::Size(4224, 2898), 0, 0, cv::INTER_LANCZOS4);
        Photo photo;
        photo.name = "grin_12mp";
        photo.bytes = EncodeCameraJpeg(large);
        photos.push_back(std::move(photo));
    }
    std::vector<Photo> usable;
    for (auto& photo : photos) {
        if (DecodeImage(photo.bytes, ServiceLimits(), photo.bgr) ||
            !FindFace(analyzer, photo.bgr, photo.box, photo.points)) {
            std::printf("%s: no face, left out\n", photo.name.c_str());
            continue;
        }
        usable.push_back(std::move(photo));
    }
    photos = std::move(usable);
    // Side- and top-lit copies of two samples, so that the set holds hard light for sure.
    const std::size_t plain = photos.size();
    for (std::size_t k = 0; k < plain; ++k) {
        if (photos[k].name != "grace_hopper.png" && photos[k].name != "talking.jpg") {
            continue;
        }
        for (const bool top : {false, true}) {
            Photo lit;
            lit.name = photos[k].name.substr(0, photos[k].name.find('.')) +
                       (top ? "_toplit" : "_sidelit");
            lit.bytes = EncodeCameraJpeg(Relit(photos[k], top));
            if (DecodeImage(lit.bytes, ServiceLimits(), lit.bgr) ||
                !FindFace(analyzer, lit.bgr, lit.box, lit.points)) {
                std::printf("%s: no face, left out\n", lit.name.c_str());
                continue;
            }
            photos.push_back(std::move(lit));
        }
    }
    for (auto& photo : photos) {
        photo.identity = identity->Describe(photo.bgr, photo.box, photo.points);
    }

    std::filesystem::create_directories(options.out);
    FaceWorker worker(models, ServiceLimits());
    std::vector<Judged> all;
    std::vector<cv::Mat> rows;
    cv::Mat row;
    int sheet = 0;
    auto flushSheet = [&](bool force) {
        if (!row.empty()) {
            const int width = 3 * 256 * options.columns;
            if (row.cols < width) {
                cv::hconcat(row, cv::Mat(256, width - row.cols, CV_8UC3, cv::Scalar(0, 0, 0)), row);
            }
            rows.push_back(row);
            row = cv::Mat();
        }
        if (rows.empty() || (!force && static_cast<int>(rows.size()) < options.rows)) {
            return;
        }
        cv::Mat out;
        cv::vconcat(rows, out);
        char name[64];
        std::snprintf(name, sizeof name, "/sheet_%02d.png", ++sheet);
        cv::imwrite(options.out + name, out);
        rows.clear();
    };
    std::printf("%-18s %-18s %5s %5s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %7s\n", "template",
                "target", "found", "place", "d_tgt", "d_tpl", "seam", "seam_t", "dark", "dark_t",
                "sharp", "shadow", "beard", "glass", "ms");
    for (const auto& t : photos) {
        for (const auto& g : photos) {
            if (&t == &g ||
                (!options.only.empty() && t.name.find(options.only) == std::string::npos &&
                 g.name.find(options.only) == std::string::npos)) {
                continue;
            }
            Judged j;
            j.templ = &t;
            j.target = &g;
            std::string jpeg;
            const auto wallStart = std::chrono::steady_clock::now();
            const double cpuStart = ThreadCpuMs();
            const auto failure = worker.Merge(
                t.bytes, g.bytes,
                options.degree >= 0 ? std::optional<double>(options.degree) : std::nullopt, jpeg);
            j.cpuMs = ThreadCpuMs() - cpuStart;
            j.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 wallStart)
                           .count();
            cv::Mat result;
            if (failure || DecodeImage(jpeg, ServiceLimits(), result)) {
                j.refused = failure ? std::string(FailureMessage(*failure)) : "undecodable result";
                std::printf("%-18s %-18s REFUSED: %s\n", t.name.c_str(), g.name.c_str(),
                            j.refused.c_str());
                all.push_back(j);
                continue;
            }
            cv::Rect box;
            Landmarks points;
            j.found = FindFace(analyzer, result, box, points);
            if (j.found) {
                j.atPlace = (box & t.box).area() > 0.5 * std::min(box.area(), t.box.area());
                const FaceDescriptor d = identity->Describe(result, box, points);
                j.toTarget = FaceIdentity::Distance(d, g.identity);
                j.toTemplate = FaceIdentity::Distance(d, t.identity);
            }
            j.seam = ColourStep(result, t.points);
            j.templateSeam = ColourStep(t.bgr, t.points);
            j.darkest = DarkestPatch(result, t.points);
            j.templateDarkest = DarkestPatch(t.bgr, t.points);
            j.sharpness = Detail(result, t.points) / std::max(1e-6, Detail(t.bgr, t.points));
            j.shadowStep = ShadowStep(result, t.bgr, t.points);
            j.beardEdge = BeardEdge(result, t, g);
            j.glassesRemnant = GlassesRemnant(result, t, g);
            all.push_back(j);
            std::printf(
                "%-18s %-18s %5s %5s %6.3f %6.3f %6.1f %6.1f %6.1f %6.1f %6.2f %6.1f %6.1f %6.1f "
                "%7.1f\n",
                t.name.c_str(), g.name.c_str(), j.found ? "yes" : "NO", j.atPlace ? "yes" : "NO",
                j.toTarget, j.toTemplate, j.seam, j.templateSeam, j.darkest, j.templateDarkest,
                j.sharpness, j.shadowStep, j.beardEdge, j.glassesRemnant, j.wallMs);
            std::fflush(stdout);

            cv::Mat a = FaceTile(t.bgr, t.box, 256);
            cv::Mat b = FaceTile(g.bgr, g.box, 256);
            cv::Mat c = FaceTile(result, t.box, 256);
            Label(a, std::to_string(all.size()) + " template", 0);
            Label(a, t.name, 1);
            Label(b, "target", 0);
            Label(b, g.name, 1);
            char text[96];
            std::snprintf(text, sizeof text, "tgt %.2f tpl %.2f", j.toTarget, j.toTemplate);
            Label(c, text, 0);
            std::snprintf(text, sizeof text, "seam %.1f/%.1f", j.seam, j.templateSeam);
            Label(c, text, 1);
            std::snprintf(text, sizeof text, "shadow %.0f beard %.0f glass %.0f", j.shadowStep,
                          j.beardEdge, j.glassesRemnant);
            Label(c, text, 2);
            cv::Mat triple;
            cv::hconcat(std::vector<cv::Mat>{a, b, c}, triple);
            if (row.empty()) {
                row = triple;
            } else {
                cv::hconcat(row, triple, row);
            }
            if (row.cols >= 3 * 256 * options.columns) {
                rows.push_back(row);
                row = cv::Mat();
                flushSheet(false);
            }
        }
    }
    flushSheet(true);

    // Identity figures count pairs of two different people only.
    int pairs = 0;
    int found = 0;
    int atPlace = 0;
    int different = 0;
    int closer = 0;
    int within = 0;
    int seamOk = 0;
    std::vector<double> toTarget, toTemplate, seam, templateSeam, wall, cpu, sharp;
    int refused = 0;
    std::vector<double> shadow, beard, glasses;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Judged& j = all[k];
        ++pairs;
        if (!j.refused.empty()) {
            ++refused;
            continue;
        }
        shadow.push_back(j.shadowStep);
        beard.push_back(j.beardEdge);
        glasses.push_back(j.glassesRemnant);
        found += j.found;
        atPlace += j.atPlace;
        seam.push_back(j.seam);
        templateSeam.push_back(j.templateSeam);
        seamOk += j.seam <= j.templateSeam + 1.0;
        wall.push_back(j.wallMs);
        cpu.push_back(j.cpuMs);
        sharp.push_back(j.sharpness);
        toTarget.push_back(j.toTarget);
        toTemplate.push_back(j.toTemplate);
    }
    for (const Judged& j : all) {
        if (!j.refused.empty() ||
            FaceIdentity::Distance(j.templ->identity, j.target->identity) < testing::kSamePerson) {
            continue;
        }
        ++different;
        closer += j.toTarget < j.toTemplate;
        within += j.toTarget < testing::kSamePerson;
    }
    std::printf("\npairs %d, refused %d; face found %d, at the template's place %d\n", pairs,
                refused, found, atPlace);
    for (const Judged& j : all) {
        if (!j.refused.empty()) {
            std::printf("  refused: %s onto %s: %s\n", j.target->name.c_str(),
                        j.templ->name.c_str(), j.refused.c_str());
        }
    }
    auto over = [](const std::vector<double>& values, double limit) {
        return std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; });
    };
    std::printf(
        "shadow step over %.0f: %td pairs (largest %.1f); beard edge over %.0f: %td (largest "
        "%.1f); glasses remnant over %.0f: %td (largest %.1f)\n",
        kShadowLimit, over(shadow, kShadowLimit),
        shadow.empty() ? NAN : *std::max_element(shadow.begin(), shadow.end()), kBeardLimit,
        over(beard, kBeardLimit), beard.empty() ? NAN : *std::max_element(beard.begin(), beard.end()),
        kGlassesLimit, over(glasses, kGlassesLimit),
        glasses.empty() ? NAN : *std::max_element(glasses.begin(), glasses.end()));
    std::printf(
        "pairs of different people %d: closer to target %d (%.0f%%), within 0.6 of target "
        "%d (%.0f%%)\n",
        different, closer, 100.0 * closer / std::max(1, different), within,
        100.0 * within / std::max(1, different));
    std::printf("median distance to target %.3f, to template %.3f\n", Median(toTarget),
                Median(toTemplate));
    std::printf(
        "median colour step %.2f (template's own %.2f); pairs within 1 of the template's "
        "%d\n",
        Median(seam), Median(templateSeam), seamOk);
    std::printf("median detail ratio %.2f; median merge %.1f ms wall, %.1f ms CPU\n", Median(sharp),
                Median(wall), Median(cpu));
    std::printf("contact sheets in %s/\n", options.out.c_str());
    return 0;
}
