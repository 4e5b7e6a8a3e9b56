#include "service/image_decode.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "service/image_probe.h"

namespace quill::service {

namespace {

// A face needs more than this on each side; thinner pictures would vanish when scaled for the
// search.
constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxAspect = 20;

std::uint32_t Little(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// One colour channel of a BMP pixel, from its mask to 0..255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t top = 0;  // the largest value under the mask

    explicit Channel(std::uint32_t m) : mask(m) {
        if (mask != 0) {
            shift = std::countr_zero(mask);
            top = mask >> shift;
        }
    }
    bool Contiguous() const { return (top & (top + 1)) == 0; }
    unsigned char Take(std::uint32_t pixel) const {
        if (top == 0) {
            return 0;
        }
        return static_cast<unsigned char>((((pixel & mask) >> shift) * 255 + top / 2) / top);
    }
};

enum class BmpPath { OpenCv, Ours, Refused };

// Uncompressed pixels of 16, 24 or 32 bits are read here whatever the header's version, since
// the library skips the colour masks of V4 and V5 headers. Palettes and run-length coding go to
// the library; pixels stored as JPEG or PNG, and other layouts, are refused.
BmpPath ChooseBmpPath(std::string_view bytes) {
    if (bytes.size() < 54) {
        return BmpPath::OpenCv;  // the probe has judged it already
    }
    const std::uint32_t headerSize = Little(bytes, 14, 4);
    if (headerSize < 40) {
        return BmpPath::OpenCv;  // the old OS/2 header: palettes or 24 bits only
    }
    const std::uint32_t bits = Little(bytes, 28, 2);
    const std::uint32_t compression = Little(bytes, 30, 4);
    const bool masked = compression == 3 || compression == 6;
    if ((compression == 0 || masked) && (bits == 16 || bits == 24 || bits == 32)) {
        return bits == 24 && masked ? BmpPath::Refused : BmpPath::Ours;
    }
    if ((compression == 0 && (bits == 1 || bits == 4 || bits == 8)) ||
        (compression == 1 && bits == 8) || (compression == 2 && bits == 4)) {
        return BmpPath::OpenCv;
    }
    return BmpPath::Refused;
}

std::optional<Failure> DecodeBmpPixels(std::string_view bytes, const ImageProbe& probe,
                                       cv::Mat& bgr) {
    const std::uint32_t bits = Little(bytes, 28, 2);
    const std::uint32_t compression = Little(bytes, 30, 4);
    const bool topDown = static_cast<std::int32_t>(Little(bytes, 22, 4)) < 0;
    std::uint32_t red = 0x7C00;
    std::uint32_t green = 0x03E0;
    std::uint32_t blue = 0x001F;
    if (bits == 32 || bits == 24) {
        red = 0xFF0000;
        green = 0x00FF00;
        blue = 0x0000FF;
    }
    if (compression == 3 || compression == 6) {
        // Masks follow a 40-byte header, or sit inside a longer one at the same place.
        if (bytes.size() < 14 + 40 + 12) {
            return Failure::ImageTruncated;
        }
        red = Little(bytes, 54, 4);
        green = Little(bytes, 58, 4);
        blue = Little(bytes, 62, 4);
    }
    const Channel r(red);
    const Channel g(green);
    const Channel b(blue);
    if (!r.Contiguous() || !g.Contiguous() || !b.Contiguous() ||
        (bits == 16 && ((red | green | blue) >> 16) != 0)) {
        return Failure::BmpLayout;
    }
    const std::uint64_t width = probe.width;
    const std::uint64_t height = probe.height;
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    const std::uint64_t offset = Little(bytes, 10, 4);
    if (offset > bytes.size() || stride * height > bytes.size() - offset) {
        return Failure::ImageTruncated;
    }
    const int bytesPerPixel = static_cast<int>(bits / 8);
    bgr.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (std::uint64_t row = 0; row < height; ++row) {
        const std::uint64_t stored = topDown ? row : height - 1 - row;
        std::size_t at = static_cast<std::size_t>(offset + stored * stride);
        auto* out = bgr.ptr<cv::Vec3b>(static_cast<int>(row));
        for (std::uint64_t x = 0; x < width; ++x, at += static_cast<std::size_t>(bytesPerPixel)) {
            const std::uint32_t pixel = Little(bytes, at, bytesPerPixel);
            out[x] = cv::Vec3b(b.Take(pixel), g.Take(pixel), r.Take(pixel));
        }
    }
    return std::nullopt;
}

// A phone stores a portrait photo as a landscape one and says in its EXIF orientation how to
// turn it; faces are searched and merged in the picture as the window shows it, upright. The
// window turns JPEGs only, so a PNG's eXIf orientation is left alone here too, lest the merge
// come back turned against what the user saw.
int OrientationFlag(const ImageProbe& probe) {
    return probe.format == ImageFormat::Jpeg ? 0 : cv::IMREAD_IGNORE_ORIENTATION;
}

std::uint32_t Big32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    }
    return v;
}

// The PNG without its embedded colour profiles; empty when it has none. The decoder does not
// use a profile, yet libpng checks it and writes a warning to the log for every photograph
// whose camera or editor wrote a slightly wrong one, which is common. Only whole chunks are
// dropped, so the pixels are the same.
std::string PngWithoutProfile(std::string_view png) {
    constexpr std::size_t kSignature = 8;
    std::string kept;
    std::size_t copiedTo = 0;
    for (std::size_t at = kSignature; png.size() - at >= 12;) {
        const std::uint64_t length = Big32(png, at);
        if (length > png.size() - at - 12) {
            break;
        }
        const std::size_t next = at + 12 + static_cast<std::size_t>(length);
        const std::string_view type = png.substr(at + 4, 4);
        if (type == "iCCP") {
            if (kept.empty()) {
                kept.reserve(png.size());
            }
            kept.append(png.substr(copiedTo, at - copiedTo));
            copiedTo = next;
        }
        if (type == "IEND") {
            break;
        }
        at = next;
    }
    if (copiedTo == 0) {
        return {};
    }
    kept.append(png.substr(copiedTo));
    return kept;
}

int ReducedFlag(const ImageProbe& probe, int shrinkFrom) {
    if (probe.format != ImageFormat::Jpeg || shrinkFrom <= 0) {
        return cv::IMREAD_COLOR;
    }
    const std::uint32_t longer = std::max(probe.width, probe.height);
    const auto from = static_cast<std::uint32_t>(shrinkFrom);
    if (longer / 8 >= from) {
        return cv::IMREAD_REDUCED_COLOR_8;
    }
    if (longer / 4 >= from) {
        return cv::IMREAD_REDUCED_COLOR_4;
    }
    if (longer / 2 >= from) {
        return cv::IMREAD_REDUCED_COLOR_2;
    }
    return cv::IMREAD_COLOR;
}

}  // namespace

std::optional<Failure> DecodeImage(std::string_view bytes, const ServiceLimits& limits,
                                   cv::Mat& bgr, int shrinkFrom) {
    bgr.release();
    if (bytes.empty()) {
        return Failure::ImageEmpty;
    }
    if (bytes.size() > limits.maxImageBytes) {
        return Failure::ImageTooLarge;
    }
    const ImageProbe probe = ProbeImage(bytes);
    if (probe.format == ImageFormat::Unknown) {
        return Failure::ImageFormat;
    }
    if (probe.truncated) {
        return Failure::ImageTruncated;
    }
    if (!probe.wellFormed || probe.scans > limits.maxJpegScans) {
        return Failure::ImageUndecodable;
    }
    const auto side = static_cast<std::uint32_t>(limits.maxSide);
    if (probe.width > side || probe.height > side ||
        std::uint64_t{probe.width} * probe.height > limits.maxPixels) {
        return Failure::ImageTooLarge;
    }
    const std::uint32_t shorter = std::min(probe.width, probe.height);
    const std::uint32_t longer = std::max(probe.width, probe.height);
    if (shorter < kMinSide) {
        return Failure::ImageTooSmall;
    }
    if (longer > kMaxAspect * shorter) {
        return Failure::ImageTooThin;
    }
    if (probe.format == ImageFormat::Bmp) {
        const BmpPath path = ChooseBmpPath(bytes);
        if (path == BmpPath::Refused) {
            return Failure::BmpLayout;
        }
        if (path == BmpPath::Ours) {
            if (auto failure = DecodeBmpPixels(bytes, probe, bgr)) {
                bgr.release();
                return failure;
            }
            return std::nullopt;
        }
    }
    std::string withoutProfile;
    if (probe.format == ImageFormat::Png) {
        withoutProfile = PngWithoutProfile(bytes);
        if (!withoutProfile.empty()) {
            bytes = withoutProfile;
        }
    }
    try {
        const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<char*>(bytes.data()));
        bgr = cv::imdecode(raw, ReducedFlag(probe, shrinkFrom) | OrientationFlag(probe));
    } catch (const cv::Exception&) {
        bgr.release();
    }
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        bgr.release();
        return Failure::ImageUndecodable;
    }
    return std::nullopt;
}

std::string EncodeJpeg(const cv::Mat& bgr, int quality) {
    std::vector<unsigned char> file;
    try {
        if (!cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, quality})) {
            return {};
        }
    } catch (const cv::Exception&) {
        return {};
    }
    return std::string(file.begin(), file.end());
}

}  // namespace quill::service
