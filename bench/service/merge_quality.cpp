// How good the merges look, measured: every ordered pair of the sample face photos is merged and
// the result judged for face placement, identity, seam and dark patches, with the time of each
// merge. Writes contact sheets (template | target | result, face crops) to look at.
//
//   merge_quality [--degree N] [--out DIR] [--only NAME] [--large] [--people DIR]
//
// The photos of people in the shared people folder join the set when it is there (read in place,
// never copied: most have no licence); --people names another folder, --people "" leaves them out.
//
// --large adds a 12-megapixel copy of one photo (made on the fly) to the set. Needs dlib's face
// recognition network from the shared models folder.
#include <algorithm>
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

// The bytes are kept for merging; bgr, box and points describe the face a merge would pick, and
// identity is its descriptor.
struct Photo {
    std::string name;
    std::string bytes;
    cv::Mat bgr;
    cv::Rect box;
    Landmarks points;
    FaceDescriptor identity{};
};

// Measures that are never taken stay NaN; a failed merge is still recorded with found false and
// every measure NaN.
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
    double wallMs = 0;
    double cpuMs = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU time of the calling thread only, in milliseconds.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// NaN values are dropped first, and with nothing left the result is NaN; for {1, 3, NaN, 4, 10} it
// keeps {1, 3, 4, 10} and returns (3 + 4) / 2 = 3.5.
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
    // Detection runs on grey at the service's size limit, and MostProminentFace picks among the
    // faces found; false means none was chosen.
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
    // Visits points 0 to 16 and then 26 back down to 17, building one closed polygon from the
    // landmarks.
    const int order[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                         14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
    for (const int i : order) {
        // Each point is moved away from the centre by the factor grow: 1.15 puts it 15% further
        // out, 0.85 pulls it 15% in.
        const cv::Point2f q = centre + (p[static_cast<std::size_t>(i)] - centre) * grow;
        outline.emplace_back(cvRound(q.x), cvRound(q.y));
    }
    return outline;
}

cv::Mat FillOutline(const cv::Size& size, const Landmarks& p, float grow) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    // p[30] is the centre for scaling, the same point ColourStep uses as the hub of its sectors.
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
    // Converting to float in 0..1 makes the Lab L channel run 0 to 100, so the distances are on
    // that scale.
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
    // The inner band lies between 0.85 and 0.95 of the outline and the outer band between 1.05 and
    // 1.15, so the two bands straddle the outline at 1.0.
    const cv::Mat inner = FillOutline(bgr.size(), p, 0.95f) & ~FillOutline(bgr.size(), p, 0.85f);
    const cv::Mat outer = FillOutline(bgr.size(), p, 1.15f) & ~FillOutline(bgr.size(), p, 1.05f);
    std::vector<double> steps;
    const cv::Point2f c = p[30];
    for (int sector = 0; sector < 12; ++sector) {
        cv::Mat wedge = cv::Mat::zeros(bgr.size(), CV_8UC1);
        const double a0 = sector * CV_PI / 6;
        const double a1 = (sector + 1) * CV_PI / 6;
        // A radius four times the longest side makes each 30-degree wedge reach past the image
        // edge in every direction.
        const double r = 4.0 * std::max(bgr.cols, bgr.rows);
        const std::vector<cv::Point> tri = {
            cv::Point(cvRound(c.x), cvRound(c.y)),
            cv::Point(cvRound(c.x + r * std::cos(a0)), cvRound(c.y + r * std::sin(a0))),
            cv::Point(cvRound(c.x + r * std::cos(a1)), cvRound(c.y + r * std::sin(a1)))};
        cv::fillConvexPoly(wedge, tri, cv::Scalar(255));
        const cv::Mat in = inner & wedge;
        const cv::Mat out = outer & wedge;
        // A sector where either band has fewer than 10 pixels, for example at an image edge, is
        // skipped; if every sector is skipped the median is NaN.
        if (cv::countNonZero(in) < 10 || cv::countNonZero(out) < 10) {
            continue;
        }
        const cv::Scalar a = cv::mean(lab, in);
        const cv::Scalar b = cv::mean(lab, out);
        // Euclidean distance between the mean Lab colours of the two bands.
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
    // The patch side is a tenth of the distance from point 0 to point 16, at least 3 px: a 200-px
    // span gives a 20-px box mean.
    const int side = std::max(3, cvRound(cv::norm(p[16] - p[0]) / 10));
    cv::Mat mean;
    cv::blur(gray, mean, {side, side});
    double lowest = 255;
    // Takes the lowest box mean only inside the outline shrunk to 0.8, and the grey level 0..255
    // is rescaled to 0..100.
    cv::minMaxLoc(mean, &lowest, nullptr, nullptr, nullptr, face);
    return lowest * 100.0 / 255.0;
}

double Detail(const cv::Mat& bgr, const Landmarks& p) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::Mat lap;
    cv::Laplacian(gray, lap, CV_32F);
    cv::Scalar mean;
    cv::Scalar dev;
    // The standard deviation of the Laplacian inside the 0.8 outline rises with fine detail; main
    // divides the result's value by the template's.
    cv::meanStdDev(lap, mean, dev, FillOutline(bgr.size(), p, 0.8f));
    return dev[0];
}

cv::Mat FaceTile(const cv::Mat& bgr, const cv::Rect& box, int side) {
    const int grow = box.width / 2;
    // Grows the box by half its width on every side and clips it to the image: a 100-wide box at x
    // = 20 gives a tile starting at x = 0.
    const cv::Rect around =
        cv::Rect(box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow) &
        cv::Rect(0, 0, bgr.cols, bgr.rows);
    cv::Mat tile;
    const double s = static_cast<double>(side) / std::max(around.width, around.height);
    cv::resize(bgr(around), tile, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    cv::Mat out(side, side, CV_8UC3, cv::Scalar(40, 40, 40));
    // The scaled crop goes in the top-left corner of a dark grey square, so clipped or non-square
    // crops leave grey margins.
    tile.copyTo(out(cv::Rect(0, 0, std::min(side, tile.cols), std::min(side, tile.rows))));
    return out;
}

void Label(cv::Mat& tile, const std::string& text, int line) {
    const cv::Point at(4, 16 + 16 * line);
    // A thick black stroke under a thin white one keeps the text readable on any background; each
    // line sits 16 px below the last.
    cv::putText(tile, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 3);
    cv::putText(tile, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1);
}

struct Options {
    // Negative means no degree was given, and main passes nullopt instead.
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
            // stod and stoi throw on values that are not numbers.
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

std::string EncodeCameraJpeg(const cv::Mat& bgr) {
    std::vector<unsigned char> file;
    cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, 92});
    return std::string(file.begin(), file.end());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::shared_ptr<const FaceModels> models;
    if (const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath,
                             std::string(QUILL_SAMPLES_DIR) + "/../models/" + kDetectorModelFile, models)) {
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
    // An empty --people skips the folder without printing anything.
    if (!options.people.empty() && std::filesystem::is_directory(options.people)) {
        std::vector<std::filesystem::path> people;
        for (const auto& entry : std::filesystem::directory_iterator(options.people)) {
            const auto ext = entry.path().extension();
            if (ext == ".jpg" || ext == ".png") {
                people.push_back(entry.path());
            }
        }
        std::sort(people.begin(), people.end());
        for (const auto& path : people) {
            Photo photo;
            photo.name = path.filename().string();
            photo.bytes = ReadFile(path.string());
            photos.push_back(std::move(photo));
        }
    } else if (!options.people.empty()) {
        std::printf("no people photos at %s: the samples only\n", options.people.c_str());
    }
    if (options.large) {
        // A 12-megapixel copy of the grin photo, enlarged; JPEG as a camera would give it.
        const cv::Mat small = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/grin.jpg");
        cv::Mat large;
        // 4224 x 2898 is about 12.2 million pixels.
        cv::resize(small, large, cv::Size(4224, 2898), 0, 0, cv::INTER_LANCZOS4);
        Photo photo;
        photo.name = "grin_12mp";
        photo.bytes = EncodeCameraJpeg(large);
        photos.push_back(std::move(photo));
    }
    // Any photo that cannot be decoded or has no face stops the program before any merge runs.
    for (auto& photo : photos) {
        if (DecodeImage(photo.bytes, ServiceLimits(), photo.bgr) ||
            !FindFace(analyzer, photo.bgr, photo.box, photo.points)) {
            std::fprintf(stderr, "%s: no face\n", photo.name.c_str());
            return 1;
        }
        photo.identity = identity->Describe(photo.bgr, photo.box, photo.points);
    }

    std::filesystem::create_directories(options.out);
    FaceWorker worker(models, ServiceLimits());
    std::vector<Judged> all;
    std::vector<cv::Mat> rows;
    cv::Mat row;
    int sheet = 0;
    // Pads a partial row with black to the full width and adds it to the sheet, then writes a
    // sheet once the rows reach options.rows, or sooner when forced; files are numbered sheet_01,
    // sheet_02 and so on.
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
    std::printf("%-18s %-18s %5s %5s %6s %6s %6s %6s %6s %6s %6s %7s\n", "template", "target",
                "found", "place", "d_tgt", "d_tpl", "seam", "seam_t", "dark", "dark_t", "sharp",
                "ms");
    for (const auto& t : photos) {
        for (const auto& g : photos) {
            // Runs every ordered pair of distinct photos, n(n-1) merges for n photos; with --only
            // a pair is kept when either name contains the text.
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
            // A refused merge or an undecodable result is printed and recorded but gets no
            // contact-sheet tile.
            if (failure || DecodeImage(jpeg, ServiceLimits(), result)) {
                std::printf("%-18s %-18s merge failed: %s\n", t.name.c_str(), g.name.c_str(),
                            failure ? std::string(FailureMessage(*failure)).c_str() : "decode");
                all.push_back(j);
                continue;
            }
            cv::Rect box;
            Landmarks points;
            j.found = FindFace(analyzer, result, box, points);
            if (j.found) {
                // Placed when the overlap is more than half the smaller box: 100x100 and 120x120
                // boxes overlapping 60x100 gives 6000 > 5000.
                j.atPlace = (box & t.box).area() > 0.5 * std::min(box.area(), t.box.area());
                const FaceDescriptor d = identity->Describe(result, box, points);
                j.toTarget = FaceIdentity::Distance(d, g.identity);
                j.toTemplate = FaceIdentity::Distance(d, t.identity);
            }
            // The seam, dark-patch and detail figures use the template's landmarks for both
            // images, so the result and the template are measured at the same places.
            j.seam = ColourStep(result, t.points);
            j.templateSeam = ColourStep(t.bgr, t.points);
            j.darkest = DarkestPatch(result, t.points);
            j.templateDarkest = DarkestPatch(t.bgr, t.points);
            // max(1e-6, ...) keeps the ratio finite when the template has no detail.
            j.sharpness = Detail(result, t.points) / std::max(1e-6, Detail(t.bgr, t.points));
            all.push_back(j);
            std::printf("%-18s %-18s %5s %5s %6.3f %6.3f %6.1f %6.1f %6.1f %6.1f %6.2f %7.1f\n",
                        t.name.c_str(), g.name.c_str(), j.found ? "yes" : "NO",
                        j.atPlace ? "yes" : "NO", j.toTarget, j.toTemplate, j.seam, j.templateSeam,
                        j.darkest, j.templateDarkest, j.sharpness, j.wallMs);
            std::fflush(stdout);

            cv::Mat a = FaceTile(t.bgr, t.box, 256);
            cv::Mat b = FaceTile(g.bgr, g.box, 256);
            cv::Mat c = FaceTile(result, t.box, 256);
            // The number is the pair's position in all, counted from 1 and including failed
            // merges, so it matches the order of the printed rows.
            Label(a, std::to_string(all.size()) + " " + t.name, 0);
            Label(b, g.name, 0);
            char text[96];
            std::snprintf(text, sizeof text, "tgt %.2f tpl %.2f", j.toTarget, j.toTemplate);
            Label(c, text, 0);
            std::snprintf(text, sizeof text, "seam %.1f/%.1f", j.seam, j.templateSeam);
            Label(c, text, 1);
            cv::Mat triple;
            cv::hconcat(std::vector<cv::Mat>{a, b, c}, triple);
            if (row.empty()) {
                row = triple;
            } else {
                cv::hconcat(row, triple, row);
            }
            // A full row goes onto the sheet immediately, and flushSheet(false) writes the sheet
            // only once enough rows are collected.
            if (row.cols >= 3 * 256 * options.columns) {
                rows.push_back(row);
                row = cv::Mat();
                flushSheet(false);
            }
        }
    }
    // Forced, so the last partial row and sheet are written even when they are short.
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
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Judged& j = all[k];
        ++pairs;
        found += j.found;
        atPlace += j.atPlace;
        seam.push_back(j.seam);
        templateSeam.push_back(j.templateSeam);
        // A NaN seam makes the comparison false, so unmeasured pairs never count as acceptable.
        seamOk += j.seam <= j.templateSeam + 1.0;
        wall.push_back(j.wallMs);
        cpu.push_back(j.cpuMs);
        sharp.push_back(j.sharpness);
        toTarget.push_back(j.toTarget);
        toTemplate.push_back(j.toTemplate);
    }
    for (const Judged& j : all) {
        // Pairs whose template and target descriptors are already within kSamePerson of each other
        // are left out of the identity figures.
        if (FaceIdentity::Distance(j.templ->identity, j.target->identity) < testing::kSamePerson) {
            continue;
        }
        ++different;
        // Closer means the result's descriptor is nearer the target than the template; a NaN
        // distance counts as neither closer nor within.
        closer += j.toTarget < j.toTemplate;
        within += j.toTarget < testing::kSamePerson;
    }
    std::printf("\npairs %d; face found %d, at the template's place %d\n", pairs, found, atPlace);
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
