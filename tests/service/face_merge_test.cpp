// The merge on drawn faces, each the smallest picture that shows one way a merge goes wrong on
// everyday photos: a target lit from one side or from above, a bearded target, a template
// wearing glasses.
#include "service/face_merge.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace quill::service {
namespace {

// A face 160 pixels wide in a 320-pixel picture: landmarks in the usual 68-point order, drawn
// from a face two units wide whose eyes lie on y = 0.
constexpr float kScale = 80;
const cv::Point2f kCentre(160, 130);

cv::Point2f At(float x, float y) { return kCentre + cv::Point2f(x, y) * kScale; }

Landmarks DrawnLandmarks() {
    Landmarks p;
    for (int i = 0; i <= 16; ++i) {
        const double t = CV_PI * i / 16;
        p[static_cast<std::size_t>(i)] =
            At(static_cast<float>(-std::cos(t)), static_cast<float>(0.05 + 1.15 * std::sin(t)));
    }
    const float brow[5][2] = {{-0.8f, -0.28f}, {-0.65f, -0.36f}, {-0.48f, -0.38f},
                              {-0.31f, -0.36f}, {-0.15f, -0.3f}};
    for (int i = 0; i < 5; ++i) {
        p[static_cast<std::size_t>(17 + i)] = At(brow[i][0], brow[i][1]);
        p[static_cast<std::size_t>(26 - i)] = At(-brow[i][0], brow[i][1]);
    }
    const float rest[][2] = {
        {0, -0.15f},      {0, 0.05f},       {0, 0.25f},       {0, 0.45f},       // 27-30 nose
        {-0.2f, 0.55f},   {-0.1f, 0.58f},   {0, 0.6f},        {0.1f, 0.58f},    // 31-34
        {0.2f, 0.55f},                                                          // 35
        {-0.65f, 0},      {-0.52f, -0.06f}, {-0.38f, -0.06f}, {-0.25f, 0},      // 36-39 eye
        {-0.38f, 0.06f},  {-0.52f, 0.06f},                                      // 40-41
        {0.25f, 0},       {0.38f, -0.06f},  {0.52f, -0.06f},  {0.65f, 0},       // 42-45 eye
        {0.52f, 0.06f},   {0.38f, 0.06f},                                       // 46-47
        {-0.35f, 0.82f},  {-0.22f, 0.76f},  {-0.1f, 0.73f},   {0, 0.75f},       // 48-51 lips
        {0.1f, 0.73f},    {0.22f, 0.76f},   {0.35f, 0.82f},   {0.22f, 0.9f},    // 52-55
        {0.1f, 0.93f},    {0, 0.94f},       {-0.1f, 0.93f},   {-0.22f, 0.9f},   // 56-59
        {-0.3f, 0.82f},   {-0.1f, 0.8f},    {0, 0.8f},        {0.1f, 0.8f},     // 60-63 inner
        {0.3f, 0.82f},    {0.1f, 0.84f},    {0, 0.84f},       {-0.1f, 0.84f}};  // 64-67
    for (int i = 27; i < 68; ++i) {
        p[static_cast<std::size_t>(i)] = At(rest[i - 27][0], rest[i - 27][1]);
    }
    return p;
}

std::vector<cv::Point> Pixels(const Landmarks& p, std::initializer_list<int> indices) {
    std::vector<cv::Point> out;
    for (const int i : indices) {
        out.emplace_back(cvRound(p[static_cast<std::size_t>(i)].x),
                         cvRound(p[static_cast<std::size_t>(i)].y));
    }
    return out;
}

// A plainly lit face of skin tone `skin` (BGR) on a grey wall, with a little grain.
cv::Mat DrawnFace(const cv::Scalar& skin) {
    const Landmarks p = DrawnLandmarks();
    cv::Mat face(320, 320, CV_8UC3, cv::Scalar(150, 140, 130));
    cv::ellipse(face, At(0, 0.25f), cv::Size(cvRound(1.05 * kScale), cvRound(1.05 * kScale)), 0,
                0, 360, skin, cv::FILLED);
    cv::ellipse(face, At(0, -0.75f), cv::Size(cvRound(1.1 * kScale), cvRound(0.45 * kScale)), 0,
                180, 360, cv::Scalar(30, 40, 60), cv::FILLED);  // hair
    for (const auto& eye : {Pixels(p, {36, 37, 38, 39, 40, 41}), Pixels(p, {42, 43, 44, 45, 46, 47})}) {
        cv::fillPoly(face, std::vector<std::vector<cv::Point>>{eye}, cv::Scalar(235, 235, 235));
        const cv::Point c = (eye[0] + eye[3]) / 2;
        cv::circle(face, c, 5, cv::Scalar(50, 60, 70), cv::FILLED);
    }
    cv::polylines(face, Pixels(p, {17, 18, 19, 20, 21}), false, cv::Scalar(40, 50, 70), 5);
    cv::polylines(face, Pixels(p, {22, 23, 24, 25, 26}), false, cv::Scalar(40, 50, 70), 5);
    cv::polylines(face, Pixels(p, {31, 32, 33, 34, 35}), false, skin * 0.7, 2);
    cv::fillPoly(face,
                 std::vector<std::vector<cv::Point>>{
                     Pixels(p, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59})},
                 cv::Scalar(90, 90, 170));
    cv::Mat grain(face.size(), CV_16SC3);
    cv::RNG rng(7);
    rng.fill(grain, cv::RNG::NORMAL, 0, 4);
    cv::Mat out;
    cv::add(face, grain, out, cv::noArray(), CV_8UC3);
    return out;
}

// `face` with its light multiplied by `shade`, 0 to 1 at each pixel.
cv::Mat Shaded(const cv::Mat& face, const cv::Mat& shade) {
    cv::Mat f;
    face.convertTo(f, CV_32FC3);
    cv::Mat shade3;
    cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
    cv::Mat out;
    const cv::Mat lit = f.mul(shade3);
    lit.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat SideShade() {
    cv::Mat shade(320, 320, CV_32F);
    for (int x = 0; x < shade.cols; ++x) {
        const double t = (static_cast<double>(x) - kCentre.x) / (0.3 * kScale);
        shade.col(x).setTo(0.2 + 0.8 / (1.0 + std::exp(-3.0 * t)));
    }
    return shade;
}

cv::Mat TopShade() {
    cv::Mat shade(320, 320, CV_32F, cv::Scalar(1));
    for (const float side : {-1.0f, 1.0f}) {
        cv::ellipse(shade, At(0.45f * side, -0.05f),
                    cv::Size(cvRound(0.3 * kScale), cvRound(0.2 * kScale)), 0, 0, 360,
                    cv::Scalar(0.3), cv::FILLED);
    }
    cv::GaussianBlur(shade, shade, cv::Size(), 0.08 * kScale);
    return shade;
}

cv::Mat Lightness(const cv::Mat& bgr) {
    cv::Mat f;
    bgr.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::cvtColor(f, f, cv::COLOR_BGR2Lab);
    cv::Mat l;
    cv::extractChannel(f, l, 0);
    return l;
}

double MeanIn(const cv::Mat& l, const cv::Rect& r) { return cv::mean(l(r))[0]; }

cv::Rect Patch(float x, float y, float side = 0.16f) {
    const cv::Point2f c = At(x, y);
    const int s = cvRound(side * kScale);
    return {cvRound(c.x) - s / 2, cvRound(c.y) - s / 2, s, s};
}

cv::Mat Merged(const cv::Mat& templ, const cv::Mat& target) {
    cv::Mat merged = templ.clone();
    const Landmarks p = DrawnLandmarks();
    EXPECT_EQ(PlaceFace(merged, p, target, p, 100), std::nullopt);
    return merged;
}

// A target lit from one side or from above gives a face lit as the template is: the skin
// beside and under the eyes and both cheeks keep the template's light, not the target's shadow.
TEST(FaceMergeTest, TargetsShadowsGiveWayToTheTemplatesLight) {
    const cv::Mat templ = DrawnFace(cv::Scalar(150, 170, 215));
    const cv::Mat plain = DrawnFace(cv::Scalar(140, 165, 205));
    struct Case {
        const char* name;
        cv::Mat shade;
    };
    const Case cases[] = {{"from one side", SideShade()}, {"from above", TopShade()}};
    const cv::Mat before = Lightness(templ);
    // Skin around the eyes (under, outside, above) and the cheeks, on both sides.
    const cv::Rect patches[] = {Patch(-0.45f, 0.2f), Patch(0.45f, 0.2f),  Patch(-0.8f, 0.0f),
                                Patch(0.8f, 0.0f),   Patch(-0.45f, -0.2f, 0.1f),
                                Patch(0.45f, -0.2f, 0.1f), Patch(-0.5f, 0.6f), Patch(0.5f, 0.6f)};
    for (const Case& c : cases) {
        const cv::Mat after = Lightness(Merged(templ, Shaded(plain, c.shade)));
        for (const cv::Rect& r : patches) {
            // The drawn shadow takes the template's light down to 30% there; what stays of it
            // between brow and eye, where little skin shows, is under half.
            EXPECT_NEAR(MeanIn(after, r), MeanIn(before, r), 15.0)
                << c.name << " at " << r.x << "," << r.y;
        }
    }
}

// A bearded target's beard is not cut at the jaw: under a bare-chinned template, the skin just
// inside the jaw line is as light as just outside it, as in the template. A beard once also
// tilted the fitted light, which lightened it to a band under the nose and darkened the eyes.
TEST(FaceMergeTest, BeardIsNeverCutAtTheJaw) {
    const cv::Mat templ = DrawnFace(cv::Scalar(150, 170, 215));
    cv::Mat target = DrawnFace(cv::Scalar(140, 165, 205));
    // A full beard: chin, jaw and upper lip, past the jaw line onto the neck.
    cv::Mat beard = cv::Mat::zeros(target.size(), CV_8UC1);
    cv::ellipse(beard, At(0, 0.85f), cv::Size(cvRound(0.95 * kScale), cvRound(0.55 * kScale)), 0,
                0, 360, cv::Scalar(255), cv::FILLED);
    cv::rectangle(beard, cv::Rect(0, 0, 320, cvRound(At(0, 0.62f).y)), cv::Scalar(0),
                  cv::FILLED);
    const Landmarks p = DrawnLandmarks();
    cv::fillPoly(beard,
                 std::vector<std::vector<cv::Point>>{
                     Pixels(p, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59})},
                 cv::Scalar(0));
    cv::Mat hair(target.size(), CV_8UC3);
    cv::RNG rng(3);
    rng.fill(hair, cv::RNG::UNIFORM, cv::Scalar(20, 30, 45), cv::Scalar(60, 70, 90));
    hair.copyTo(target, beard);

    const cv::Mat before = Lightness(templ);
    const cv::Mat merged = Merged(templ, target);
    const cv::Mat after = Lightness(merged);
    for (const int i : {5, 6, 7, 8, 9, 10, 11}) {
        const cv::Point2f jaw = p[static_cast<std::size_t>(i)];
        const cv::Point2f in = jaw + (kCentre + cv::Point2f(0, 0.5f * kScale) - jaw) * 0.25f;
        const cv::Point2f out = jaw - (kCentre + cv::Point2f(0, 0.5f * kScale) - jaw) * 0.06f;
        const int s = 5;
        const cv::Rect inside(cvRound(in.x) - s / 2, cvRound(in.y) - s / 2, s, s);
        const cv::Rect outside(cvRound(out.x) - s / 2, cvRound(out.y) - s / 2, s, s);
        const double templStep = std::abs(MeanIn(before, inside) - MeanIn(before, outside));
        const double step = std::abs(MeanIn(after, inside) - MeanIn(after, outside));
        EXPECT_LT(step, templStep + 12.0) << "jaw point " << i;
    }
    // Nor does its top edge under the nose show as a band: across it, on both cheeks, the
    // light changes little more than on the template (a lightened beard gave 24 L*, a beard
    // half let in along its edge 15).
    for (const float side : {-1.0f, 1.0f}) {
        const cv::Rect above = Patch(0.4f * side, 0.5f, 0.08f);
        const cv::Rect below = Patch(0.4f * side, 0.72f, 0.08f);
        const double templStep = std::abs(MeanIn(before, above) - MeanIn(before, below));
        const double step = std::abs(MeanIn(after, above) - MeanIn(after, below));
        EXPECT_LT(step, templStep + 8.0) << "under the nose, side " << side;
    }
}

// A template's glasses stay whole over the new face: both rims, the bridge and both arms are
// as dark in the result as in the template. Not yet so: keeping the template's frame lines in
// front also kept its eyes' surroundings, and the merged face came out nearer the template's
// identity than the target's.
TEST(FaceMergeTest, DISABLED_TemplatesGlassesStayWhole) {
    cv::Mat templ = DrawnFace(cv::Scalar(150, 170, 215));
    const cv::Mat target = DrawnFace(cv::Scalar(110, 140, 190));
    const cv::Scalar frame(25, 25, 25);
    cv::Mat drawn = cv::Mat::zeros(templ.size(), CV_8UC1);
    for (cv::Mat* m : {&templ, &drawn}) {
        const cv::Scalar colour = m == &templ ? frame : cv::Scalar(255);
        for (const float side : {-1.0f, 1.0f}) {
            cv::ellipse(*m, At(0.45f * side, 0.0f),
                        cv::Size(cvRound(0.28 * kScale), cvRound(0.2 * kScale)), 0, 0, 360,
                        colour, 3);
            cv::line(*m, At(0.73f * side, -0.02f), At(1.1f * side, -0.1f), colour, 3);  // arm
        }
        cv::line(*m, At(-0.17f, -0.05f), At(0.17f, -0.05f), colour, 3);  // bridge
    }
    const cv::Mat merged = Merged(templ, target);
    const cv::Mat before = Lightness(templ);
    const cv::Mat after = Lightness(merged);
    // Each part of the frame on its own: a frame in pieces keeps some and loses others.
    const cv::Rect parts[] = {Patch(-0.45f, 0.2f, 0.12f), Patch(0.45f, 0.2f, 0.12f),
                              Patch(0, -0.05f, 0.12f),     Patch(-0.73f, 0.0f, 0.12f),
                              Patch(0.73f, 0.0f, 0.12f),   Patch(-0.45f, -0.2f, 0.12f)};
    for (const cv::Rect& r : parts) {
        const cv::Mat lines = drawn(r);
        ASSERT_GT(cv::countNonZero(lines), 4);
        const double was = cv::mean(before(r), lines)[0];
        const double is = cv::mean(after(r), lines)[0];
        EXPECT_LT(is, was + 10.0) << "frame at " << r.x << "," << r.y;
    }
}

}  // namespace
}  // namespace quill::service
