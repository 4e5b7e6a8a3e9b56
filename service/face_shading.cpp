#include "service/face_shading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace quill::service::merge {

namespace {

// Side of the grid the colour statistics are found on: light and tone are smooth, so finding
// them coarsely and interpolating loses nothing.
constexpr int kStatsSide = 160;

// The finest scale of light taken from the template, in half eye distances: the shadow of a
// brow's ridge or a nose falls at about this scale, an eye's own shape is finer.
constexpr double kLightScale = 0.35;

// How far the template's light may lift or dim the target's face.
constexpr float kMinGain = 0.4f;
constexpr float kMaxGain = 3.0f;

// A smooth surface over the face: a plane, 1, x and y. Curved surfaces bent away where the
// skin is hidden (glasses, a small face with little skin between its features) and carried
// those bends into the other face.
constexpr int kTerms = 3;

void Terms(double x, double y, double* out) {
    out[0] = 1;
    out[1] = x;
    out[2] = y;
}

// Light and colour of a face as smooth surfaces, one per YCrCb channel, fitted to its skin with
// the darkest and brightest parts (eyes, brows, beard, glare) left out; and the spread of the
// detail around them.
struct Shading {
    cv::Mat coefficients;  // kTerms x 3
    cv::Scalar detail;
};

struct SkinSamples {
    std::vector<std::array<double, kTerms>> terms;
    std::vector<cv::Vec3d> values;
};

SkinSamples CollectSkin(const cv::Mat& ycc, const cv::Mat& skin, const cv::Point2d& centre,
                        double span) {
    SkinSamples samples;
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = ycc.ptr<cv::Vec3f>(y);
        const auto* m = skin.ptr<unsigned char>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            if (m[x] > 127) {
                std::array<double, kTerms> t{};
                Terms((x - centre.x) / span, (y - centre.y) / span, t.data());
                samples.terms.push_back(t);
                samples.values.emplace_back(in[x][0], in[x][1], in[x][2]);
            }
        }
    }
    return samples;
}

// Least squares over the kept samples; empty when too few are kept.
cv::Mat SolveSurface(const SkinSamples& samples, const std::vector<bool>& keep) {
    cv::Mat a(0, kTerms, CV_64F);
    cv::Mat b(0, 3, CV_64F);
    for (std::size_t i = 0; i < samples.values.size(); ++i) {
        if (keep[i]) {
            a.push_back(cv::Mat(1, kTerms, CV_64F, const_cast<double*>(samples.terms[i].data())));
            b.push_back(cv::Mat(1, 3, CV_64F, const_cast<double*>(samples.values[i].val)));
        }
    }
    if (a.rows < 2 * kTerms) {
        return {};
    }
    cv::Mat coefficients;
    cv::solve(a, b, coefficients, cv::DECOMP_SVD);
    return coefficients;
}

cv::Vec3d Residual(const SkinSamples& samples, std::size_t i, const cv::Mat& coefficients) {
    cv::Vec3d residual = samples.values[i];
    for (int k = 0; k < kTerms; ++k) {
        for (int c = 0; c < 3; ++c) {
            residual[c] -=
                samples.terms[i][static_cast<std::size_t>(k)] * coefficients.at<double>(k, c);
        }
    }
    return residual;
}

Shading FitShading(const cv::Mat& ycc, const cv::Mat& skin, const cv::Point2d& centre,
                   double span) {
    const SkinSamples samples = CollectSkin(ycc, skin, centre, span);
    Shading shading;
    shading.coefficients = cv::Mat::zeros(kTerms, 3, CV_64F);
    if (samples.values.size() < 4 * kTerms) {
        const cv::Scalar mean = cv::mean(ycc, skin);
        for (int c = 0; c < 3; ++c) {
            shading.coefficients.at<double>(0, c) = mean[c];
        }
        return shading;
    }
    // Two passes: the second leaves out what lies far from the first surface.
    std::vector<bool> keep(samples.values.size(), true);
    for (int pass = 0; pass < 2; ++pass) {
        const cv::Mat coefficients = SolveSurface(samples, keep);
        if (coefficients.empty()) {
            break;
        }
        shading.coefficients = coefficients;
        std::vector<cv::Vec3d> residuals(samples.values.size());
        cv::Vec3d sum2(0, 0, 0);
        int count = 0;
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            residuals[i] = Residual(samples, i, coefficients);
            if (keep[i]) {
                sum2 += residuals[i].mul(residuals[i]);
                ++count;
            }
        }
        for (int c = 0; c < 3; ++c) {
            shading.detail[c] = std::sqrt(sum2[c] / std::max(1, count));
        }
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            keep[i] = std::abs(residuals[i][0]) < 1.5 * shading.detail[0] + 1e-6;
        }
    }
    return shading;
}

// The surface evaluated over a grid of `size`, whose cells stand for `step` work pixels.
cv::Mat EvaluateShading(const Shading& shading, const cv::Size& size, double step,
                        const cv::Point2d& centre, double span) {
    cv::Mat out(size, CV_32FC3);
    std::array<double, kTerms> t{};
    for (int y = 0; y < size.height; ++y) {
        auto* row = out.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            Terms(((x + 0.5) * step - 0.5 - centre.x) / span,
                  ((y + 0.5) * step - 0.5 - centre.y) / span, t.data());
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < kTerms; ++k) {
                    v += t[static_cast<std::size_t>(k)] * shading.coefficients.at<double>(k, c);
                }
                row[x][c] = static_cast<float>(v);
            }
        }
    }
    return out;
}

// `ycc * gain + offset` in YCrCb (0 to 1), done in one pass over the BGR pixels: YCrCb is
// linear in BGR, so the gain is one 3x3 matrix and the offset a smooth BGR field, found at the
// offset's own size and interpolated.
cv::Mat ApplyInYcc(const cv::Mat& bgr, const cv::Vec3f& gain, const cv::Mat& offset) {
    // BGR to (Y, Cr - 1/2, Cb - 1/2), as OpenCV defines YCrCb.
    const cv::Matx33d toYcc(0.114, 0.587, 0.299,                                   // Y
                            -0.713 * 0.114, -0.713 * 0.587, 0.713 * (1 - 0.299),   // Cr
                            0.564 * (1 - 0.114), -0.564 * 0.587, -0.564 * 0.299);  // Cb
    const cv::Matx33d fromYcc = toYcc.inv();
    const cv::Matx33d g = cv::Matx33d::diag(cv::Vec3d(gain[0], gain[1], gain[2]));
    const cv::Matx33f linear = fromYcc * g * toYcc;
    // The chroma's centre of 1/2 is scaled by the gain too; what that moves comes back here.
    const cv::Vec3d centre(0.0, 0.5, 0.5);
    cv::Mat shift(offset.size(), CV_32FC3);
    for (int y = 0; y < offset.rows; ++y) {
        const auto* in = offset.ptr<cv::Vec3f>(y);
        auto* out = shift.ptr<cv::Vec3f>(y);
        for (int x = 0; x < offset.cols; ++x) {
            const cv::Vec3d o(in[x][0], in[x][1], in[x][2]);
            out[x] = cv::Vec3f(fromYcc * (g * centre - centre + o) * 255.0);
        }
    }
    cv::resize(shift, shift, bgr.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat out(bgr.size(), CV_8UC3);
    const float* m = linear.val;
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* in = bgr.ptr<cv::Vec3b>(y);
        const auto* add = shift.ptr<cv::Vec3f>(y);
        auto* dst = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            const float b = in[x][0];
            const float gr = in[x][1];
            const float r = in[x][2];
            dst[x] =
                cv::Vec3b(cv::saturate_cast<uchar>(m[0] * b + m[1] * gr + m[2] * r + add[x][0]),
                          cv::saturate_cast<uchar>(m[3] * b + m[4] * gr + m[5] * r + add[x][1]),
                          cv::saturate_cast<uchar>(m[6] * b + m[7] * gr + m[8] * r + add[x][2]));
        }
    }
    return out;
}

// How much each pixel has the hue of the skin under `skin`, lightness aside: chroma divided by
// lightness, so that skin in shadow keeps its likeness. A grey picture is all alike.
cv::Mat HueLikeness(const cv::Mat& ycc, const cv::Mat& skin) {
    cv::Mat hue(ycc.size(), CV_32FC2);
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = ycc.ptr<cv::Vec3f>(y);
        auto* out = hue.ptr<cv::Vec2f>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            const float l = in[x][0] + 0.05f;
            out[x] = cv::Vec2f((in[x][1] - 0.5f) / l, (in[x][2] - 0.5f) / l);
        }
    }
    cv::Scalar mean;
    cv::Scalar spread;
    cv::meanStdDev(hue, mean, spread, skin);
    cv::Mat likeness(ycc.size(), CV_32F);
    for (int y = 0; y < ycc.rows; ++y) {
        const auto* in = hue.ptr<cv::Vec2f>(y);
        auto* out = likeness.ptr<float>(y);
        for (int x = 0; x < ycc.cols; ++x) {
            double d2 = 0;
            for (int c = 0; c < 2; ++c) {
                const double d = (in[x][c] - mean[c]) / (2.5 * spread[c] + 0.04);
                d2 += d * d;
            }
            out[x] = static_cast<float>(std::exp(-0.5 * d2));
        }
    }
    return likeness;
}

// `core` without the hair below the nose: a beard fitted as skin tilts the light surface, which
// then lightens the beard and darkens the eyes.
cv::Mat BareSkin(const Geometry& g, const cv::Mat& ycc, const cv::Mat& core, double scale) {
    const cv::Mat cheeks = UpperCheeks(g, ycc.size(), scale);
    if (cv::countNonZero(cheeks) < 16) {
        return core;
    }
    const cv::Mat likeness = SkinLikeness(ycc, MeasureSkin(ycc, cheeks));
    cv::Mat skin;
    cv::compare(likeness, 0.3, skin, cv::CMP_GT);
    const int noseRow = std::clamp(cvRound(g.shapeMesh[33].y * scale), 0, ycc.rows);
    skin.rowRange(0, noseRow).setTo(255);
    return core & skin;
}

// The skin each face's light is measured on at fine scale: the whole face inside its outline,
// eye sockets included (their shadow is the light to be replaced), without the eyes' openings,
// brows, nostrils and lips, and below the nose only where the face shows skin, so that a beard
// or moustache counts as hair, not as shade.
cv::Mat LightSkin(const Geometry& g, const cv::Mat& ycc, double scale) {
    const cv::Size size = ycc.size();
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{FaceAndForehead(g, scale)},
                 cv::Scalar(255));
    auto cut = [&](const std::vector<int>& indices, bool closed, double thickness) {
        const std::vector<cv::Point> line = Polygon(g.shapeMesh, indices, scale);
        const int t = std::max(1, cvRound(thickness * g.unit * scale));
        if (closed) {
            cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{line}, cv::Scalar(0));
        }
        cv::polylines(mask, line, closed, cv::Scalar(0), 2 * t);
    };
    cut({36, 37, 38, 39, 40, 41}, true, 0.12);
    cut({42, 43, 44, 45, 46, 47}, true, 0.12);
    cut({17, 18, 19, 20, 21}, false, 0.15);
    cut({22, 23, 24, 25, 26}, false, 0.15);
    cut({31, 32, 33, 34, 35}, false, 0.08);
    cut({48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}, true, 0.1);
    cv::Mat weight;
    mask.convertTo(weight, CV_32F, 1.0 / 255.0);
    // Hair above the brows and below the nose: what lies far from the cheeks' own skin tone.
    // Between them shade is what darkens the skin, so only its hue counts there: sunglasses
    // and frames are grey, a shadow keeps the skin's hue.
    const cv::Mat cheeks = SkinMask(g, size, scale);
    const cv::Mat likeness = SkinLikeness(ycc, MeasureSkin(ycc, cheeks));
    const cv::Mat hue = HueLikeness(ycc, cheeks);
    const float browY = std::min(g.shapeMesh[19].y, g.shapeMesh[24].y);
    const int browRow = std::clamp(cvRound(browY * scale), 0, size.height);
    const int noseRow = std::clamp(cvRound(g.shapeMesh[33].y * scale), browRow, size.height);
    for (const cv::Range rows : {cv::Range(0, browRow), cv::Range(noseRow, size.height)}) {
        cv::Mat part = weight.rowRange(rows);
        cv::multiply(part, likeness.rowRange(rows), part);
    }
    cv::Mat middle = weight.rowRange(browRow, noseRow);
    cv::multiply(middle, hue.rowRange(browRow, noseRow), middle);
    return weight;
}

// A face's light: its lightness blurred over its skin only (a normalised convolution), so that
// eyes, brows and hair do not darken it; and how much skin each place's figure rests on.
void LowLight(const cv::Mat& gray, const cv::Mat& skin, double sigma, cv::Mat& light,
              cv::Mat& support) {
    cv::Mat weighted = gray.mul(skin);
    cv::GaussianBlur(weighted, light, cv::Size(), sigma);
    cv::GaussianBlur(skin, support, cv::Size(), sigma);
    light /= cv::max(support, 1e-4);
}

// The face and the scene at most kStatsSide across, where light and colour are measured:
// `scale` takes the work area's coordinates there.
struct StatsView {
    double scale;
    cv::Mat face;
    cv::Mat scene;
};

StatsView ShrinkForStats(const cv::Mat& face, const cv::Mat& scene) {
    const cv::Size work = face.size();
    StatsView view;
    view.scale = std::min(1.0, static_cast<double>(kStatsSide) / std::max(work.width, work.height));
    const cv::Size size(std::max(1, cvRound(work.width * view.scale)),
                        std::max(1, cvRound(work.height * view.scale)));
    cv::resize(face, view.face, size, 0, 0, cv::INTER_AREA);
    cv::resize(scene, view.scene, size, 0, 0, cv::INTER_AREA);
    return view;
}

}  // namespace

// The template's light at every scale down to a fraction of the eye distance, over the
// target's face: the face's lightness is divided by its own low-pass light and multiplied by
// the template's, both measured on skin only. A face lit from one side or from above loses its
// shadows and takes the template's; its detail (pores, wrinkles, the eyes' own darkness) stays.
cv::Mat Relight(const cv::Mat& face, const cv::Mat& scene, const Geometry& g) {
    const cv::Size work = face.size();
    const StatsView small = ShrinkForStats(face, scene);
    const double s = small.scale;
    const cv::Size size = small.face.size();
    const cv::Mat& faceSmall = small.face;
    const cv::Mat& sceneSmall = small.scene;
    const cv::Mat faceYcc = ToYcc(faceSmall);
    const cv::Mat sceneYcc = ToYcc(sceneSmall);
    cv::Mat faceY;
    cv::Mat sceneY;
    cv::extractChannel(faceYcc, faceY, 0);
    cv::extractChannel(sceneYcc, sceneY, 0);
    const double sigma = std::max(0.8, kLightScale * g.unit * s);
    cv::Mat faceLight, faceSupport, sceneLight, sceneSupport;
    LowLight(faceY, LightSkin(g, faceYcc, s), sigma, faceLight, faceSupport);
    LowLight(sceneY, LightSkin(g, sceneYcc, s), sigma, sceneLight, sceneSupport);
    cv::Mat gain(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        const float* fl = faceLight.ptr<float>(y);
        const float* fs = faceSupport.ptr<float>(y);
        const float* sl = sceneLight.ptr<float>(y);
        const float* ss = sceneSupport.ptr<float>(y);
        float* out = gain.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            // Where little skin lies near, the figures are guesses; the gain fades to none.
            const float trust = std::clamp(std::min(fs[x], ss[x]) / 0.25f, 0.0f, 1.0f);
            const float ratio = std::clamp((sl[x] + 0.01f) / (fl[x] + 0.01f), kMinGain, kMaxGain);
            out[x] = 1.0f + trust * (ratio - 1.0f);
        }
    }
    cv::resize(gain, gain, work, 0, 0, cv::INTER_LINEAR);
    cv::Mat out(work, CV_8UC3);
    for (int y = 0; y < work.height; ++y) {
        const auto* in = face.ptr<cv::Vec3b>(y);
        const float* k = gain.ptr<float>(y);
        auto* dst = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < work.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                dst[x][c] = cv::saturate_cast<uchar>(in[x][c] * k[x]);
            }
        }
    }
    return out;
}

cv::Mat MatchColours(const cv::Mat& face, const cv::Mat& scene, const Geometry& g) {
    const StatsView small = ShrinkForStats(face, scene);
    const double s = small.scale;
    const cv::Size size = small.face.size();
    const cv::Mat& faceSmall = small.face;
    const cv::Mat& sceneSmall = small.scene;
    const cv::Mat core = SkinMask(g, size, s);
    const cv::Point2f nose = g.shapeMesh[30];
    const cv::Point2d centre(nose.x * s, nose.y * s);
    const double span = 3.0 * g.unit * s;
    const cv::Mat faceYcc = ToYcc(faceSmall);
    const cv::Mat sceneYcc = ToYcc(sceneSmall);
    const Shading faceShading = FitShading(faceYcc, BareSkin(g, faceYcc, core, s), centre, span);
    const Shading sceneShading = FitShading(sceneYcc, BareSkin(g, sceneYcc, core, s), centre, span);

    cv::Vec3f gain;
    gain[0] = static_cast<float>(
        std::clamp(sceneShading.detail[0] / std::max(1e-3, faceShading.detail[0]), 0.8, 1.25));
    const double faceChroma = std::hypot(faceShading.detail[1], faceShading.detail[2]);
    const double sceneChroma = std::hypot(sceneShading.detail[1], sceneShading.detail[2]);
    gain[1] = gain[2] =
        static_cast<float>(std::clamp(sceneChroma / std::max(1e-3, faceChroma), 0.0, 1.0));

    const cv::Point2d workCentre(nose.x, nose.y);
    const double workSpan = 3.0 * g.unit;
    const double step = 1.0 / s;
    const cv::Mat sceneSurface = EvaluateShading(sceneShading, size, step, workCentre, workSpan);
    const cv::Mat faceSurface = EvaluateShading(faceShading, size, step, workCentre, workSpan);
    const cv::Mat offset = sceneSurface - faceSurface.mul(cv::Scalar(gain[0], gain[1], gain[2]));
    return ApplyInYcc(face, gain, offset);
}

}  // namespace quill::service::merge
