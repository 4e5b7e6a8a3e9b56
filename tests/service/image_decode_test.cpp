/*
 * Checks DecodeImage, which turns encoded bytes and ServiceLimits into a BGR cv::Mat or returns a
 * Failure. Every input is built in memory: OpenCV-encoded PNGs, some with their size fields
 * patched, BMP files assembled byte by byte, JPEGs tagged with an EXIF orientation, and PNGs with
 * extra chunks added. Each case checks the returned failure and that the output Mat is empty
 * exactly when decoding fails. A last test captures the standard error descriptor to show that
 * decoding a PNG with a bad colour profile writes nothing there.
 */
#include "service/image_decode.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/service/test_samples.h"
#include "tests/support/exif_orientation.h"

namespace quill::service {
namespace {

using testing::Sample;

class DecodeImageTest : public ::testing::Test {
  protected:
    // cv::Mat takes rows then columns, so height comes first. The picture is a solid colour.
    static std::string Png(int width, int height) {
        std::vector<unsigned char> png;
        cv::imencode(".png", cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 80, 120)), png);
        return std::string(png.begin(), png.end());
    }
};

TEST_F(DecodeImageTest, RefusesBeforeDecodingWhatIsOutOfBounds) {
    ServiceLimits limits;
    // 600 KiB, 90000 pixels and a 1000-pixel side. So 300 x 300 fits exactly, and 301 x 300, at
    // 90300 pixels, is over.
    limits.maxImageBytes = 600 * 1024;
    limits.maxPixels = 300 * 300;
    limits.maxSide = 1000;
    std::string bomb = Png(64, 64);
    // Bytes 16 to 23 of a PNG are the IHDR width and height. The header now claims a size far over
    // the limits while the data stays 64 x 64, so only a check before decoding can refuse it as
    // too large.
    bomb.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));  // 100000 square
    const std::string rocket = Sample("rocket.jpg");
    cv::Mat noise(200, 200, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<unsigned char> noisePng;
    cv::imencode(".png", noise, noisePng);
    std::string corruptPng(noisePng.begin(), noisePng.end());
    // Random noise barely compresses, so the middle of the file is compressed pixel data. Flipping
    // 64 bytes there keeps the file whole but makes it undecodable rather than truncated.
    for (std::size_t i = corruptPng.size() / 2; i < corruptPng.size() / 2 + 64; ++i) {
        corruptPng[i] = static_cast<char>(corruptPng[i] ^ 0x5A);
    }
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Failure> failure;
    };
    // 900 x 1 is also far from square, yet it is expected as too small. A ratio of 21 (336 x 16)
    // is thin, while 20 (320 x 16) is accepted, so the thin rule starts above 20.
    const Case cases[] = {
        {"fits", Png(300, 300), std::nullopt},
        {"too many pixels", Png(301, 300), Failure::ImageTooLarge},
        {"too long a side", Png(1001, 10), Failure::ImageTooLarge},
        {"bomb header", bomb, Failure::ImageTooLarge},
        {"too many bytes", Sample("astronaut.png"), Failure::ImageTooLarge},
        {"truncated jpeg", rocket.substr(0, rocket.size() * 6 / 10), Failure::ImageTruncated},
        {"jpeg without end marker", rocket.substr(0, rocket.size() - 2), Failure::ImageTruncated},
        {"truncated png header", Png(10, 10).substr(0, 20), Failure::ImageTruncated},
        {"corrupt png data", corruptPng, Failure::ImageUndecodable},
        {"a side under 16 pixels", Png(300, 15), Failure::ImageTooSmall},
        {"900 x 1", Png(900, 1), Failure::ImageTooSmall},
        {"thin", Png(21 * 16, 16), Failure::ImageTooThin},
        {"thin the other way", Png(16, 21 * 16), Failure::ImageTooThin},
        {"just not thin", Png(20 * 16, 16), std::nullopt},
        {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00", Failure::ImageFormat},
        {"text", "not a picture", Failure::ImageFormat},
        {"nothing", "", Failure::ImageEmpty},
    };
    for (const Case& c : cases) {
        cv::Mat bgr;
        EXPECT_EQ(DecodeImage(c.bytes, limits, bgr), c.failure) << c.name;
        // The output must be empty exactly when a failure is returned.
        EXPECT_EQ(bgr.empty(), c.failure.has_value()) << c.name;
    }
}

// Pictures far larger than the limits allow are refused from their header alone, whatever
// their shape; a thin one used to reach the search and fail there.
TEST_F(DecodeImageTest, RefusesThinPicturesOfEveryKind) {
    ServiceLimits limits;
    std::string header = Png(64, 64);
    // Each size is refused either for a side under 16 or for a ratio above 20 (16384 x 700 is over
    // 23), so either failure is accepted. The data stays 64 x 64.
    for (const auto& [width, height] : {std::pair{16384u, 4u}, std::pair{2561u, 1u},
                                        std::pair{4u, 16384u}, std::pair{16384u, 700u}}) {
        std::string bytes = header;
        for (int i = 0; i < 4; ++i) {
            // PNG stores both fields big-endian. Width 16384, which is 0x4000, gives bytes 00 00
            // 40 00 at offsets 16 to 19.
            bytes[16 + i] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
            bytes[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
        }
        cv::Mat bgr;
        const auto failure = DecodeImage(bytes, limits, bgr);
        EXPECT_TRUE(failure == Failure::ImageTooSmall || failure == Failure::ImageTooThin)
            << width << "x" << height;
        EXPECT_TRUE(bgr.empty());
    }
}

// A BMP file: a 14-byte file header, an info header of `headerSize` bytes (40, 108 or 124),
// colour masks after a 40-byte header when `masksAfter`, then the rows.
struct Bmp {
    // 40, 108 or 124, written as the info header's first field.
    std::uint32_t headerSize = 40;
    std::uint16_t bits = 24;
    // 0 for uncompressed rows, 3 for bit-field masks, and 4 or 5 for embedded JPEG or PNG data.
    std::uint32_t compression = 0;
    // Red, green and blue masks, in that order.
    std::uint32_t masks[3] = {0, 0, 0};
    // Writes the masks after a 40-byte header, 52 bytes in all, while the header size field still
    // says 40.
    bool masksAfter = false;
    // Stored as a negative height, with the first row at the top.
    bool topDown = false;
};

// Little-endian, low byte first: Put(out, 0x1234, 2) appends 0x34 then 0x12.
void Put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// 17 x 16 pixels, so that rows of every depth need padding; pixel (x, y) has red 15x,
// green 15y, blue 200.
constexpr int kBmpWidth = 17;
constexpr int kBmpHeight = 16;

cv::Vec3b Expected(int x, int y) {
    // BGR order. The largest values, 15 * 16 = 240 for red and 15 * 15 = 225 for green, fit a
    // uchar.
    return cv::Vec3b(200, static_cast<uchar>(15 * y), static_cast<uchar>(15 * x));
}

std::string MakeBmp(const Bmp& bmp, int width = kBmpWidth, int height = kBmpHeight) {
    std::string info;
    Put(info, bmp.headerSize, 4);
    Put(info, static_cast<std::uint32_t>(width), 4);
    // A negative height wraps to its two's-complement bit pattern in the unsigned field.
    Put(info, static_cast<std::uint32_t>(bmp.topDown ? -height : height), 4);
    Put(info, 1, 2);
    Put(info, bmp.bits, 2);
    Put(info, bmp.compression, 4);
    Put(info, 0, 4);
    Put(info, 2835, 4);
    Put(info, 2835, 4);
    Put(info, 0, 4);
    Put(info, 0, 4);
    // The v4 and v5 headers hold the masks within themselves; a 40-byte header gets them only when
    // masksAfter.
    if (bmp.headerSize > 40 || bmp.masksAfter) {
        for (const std::uint32_t mask : bmp.masks) {
            Put(info, mask, 4);
        }
    }
    // Pads the v4 and v5 headers with zeros up to their size.
    info.resize(bmp.masksAfter ? 52 : bmp.headerSize, '\0');
    // Rows are padded to a multiple of 4 bytes. 17 pixels at 24 bits take 51 bytes, so the stride
    // is 52; at 16 bits they take 34 bytes, so the stride is 36.
    const int stride = (width * bmp.bits + 31) / 32 * 4;
    std::string pixels;
    for (int row = 0; row < height; ++row) {
        // Bottom-up files store the last row first.
        const int y = bmp.topDown ? row : height - 1 - row;
        std::string line;
        for (int x = 0; x < width; ++x) {
            const cv::Vec3b c = Expected(x, y);
            const std::uint32_t r = c[2];
            const std::uint32_t g = c[1];
            const std::uint32_t b = c[0];
            if (bmp.bits == 24) {
                Put(line, b | (g << 8) | (r << 16), 3);
            } else if (bmp.bits == 32) {
                // The top byte, an opaque alpha, lies outside all three masks.
                Put(line, b | (g << 8) | (r << 16) | 0xFF000000u, 4);
            } else if (bmp.masks[0] == 0xF800) {
                // The 565 layout, chosen by its red mask, keeps the top 5, 6 and 5 bits. Red 240
                // becomes 30 in bits 11 to 15.
                Put(line, ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3), 2);
            } else {
                // The default 16-bit layout is 555: five bits a channel.
                Put(line, ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3), 2);
            }
        }
        line.resize(static_cast<std::size_t>(stride), '\0');
        pixels += line;
    }
    std::string file = "BM";
    // The 14-byte file header holds "BM", the total size, a reserved zero and the offset of the
    // pixels.
    Put(file, static_cast<std::uint32_t>(14 + info.size() + pixels.size()), 4);
    Put(file, 0, 4);
    Put(file, static_cast<std::uint32_t>(14 + info.size()), 4);
    return file + info + pixels;
}

TEST_F(DecodeImageTest, ReadsBmpOfEveryHeaderAndDepthOrSaysWhyNot) {
    ServiceLimits limits;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Failure> failure;
        // Dropping the low 3 bits of a channel loses up to 7, so 8 covers both the 555 and the 565
        // layouts.
        int tolerance;  // 16-bit pixels keep 5 or 6 bits a channel
    };
    const Case cases[] = {
        {"v3 24-bit", MakeBmp({}), std::nullopt, 0},
        {"v4 24-bit", MakeBmp({.headerSize = 108}), std::nullopt, 0},
        {"v5 24-bit top-down", MakeBmp({.headerSize = 124, .topDown = true}), std::nullopt, 0},
        {"v5 32-bit masks",
         MakeBmp(
             {.headerSize = 124, .bits = 32, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF}}),
         std::nullopt, 0},
        {"v3 16-bit 555", MakeBmp({.bits = 16}), std::nullopt, 8},
        {"v3 16-bit 565 masks",
         MakeBmp(
             {.bits = 16, .compression = 3, .masks = {0xF800, 0x7E0, 0x1F}, .masksAfter = true}),
         std::nullopt, 8},
        {"v4 16-bit 565",
         MakeBmp({.headerSize = 108, .bits = 16, .compression = 3, .masks = {0xF800, 0x7E0, 0x1F}}),
         std::nullopt, 8},
        {"v5 16-bit 565",
         MakeBmp({.headerSize = 124, .bits = 16, .compression = 3, .masks = {0xF800, 0x7E0, 0x1F}}),
         std::nullopt, 8},
        {"jpeg inside", MakeBmp({.headerSize = 124, .compression = 4}), Failure::BmpLayout, 0},
        {"png inside", MakeBmp({.headerSize = 124, .compression = 5}), Failure::BmpLayout, 0},
        {"masks on 24 bits", MakeBmp({.bits = 24, .compression = 3, .masksAfter = true}),
         Failure::BmpLayout, 0},
        {"broken mask",
         MakeBmp(
             {.headerSize = 124, .bits = 32, .compression = 3, .masks = {0xF0F000, 0xFF00, 0xFF}}),
         Failure::BmpLayout, 0},
        {"rows cut short", MakeBmp({.headerSize = 124}).substr(0, 14 + 124 + 20),
         Failure::ImageTruncated, 0},
    };
    for (const Case& c : cases) {
        cv::Mat bgr;
        ASSERT_EQ(DecodeImage(c.bytes, limits, bgr), c.failure) << c.name;
        if (c.failure) {
            EXPECT_TRUE(bgr.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(bgr.size(), cv::Size(kBmpWidth, kBmpHeight)) << c.name;
        for (int y = 0; y < kBmpHeight; ++y) {
            for (int x = 0; x < kBmpWidth; ++x) {
                // Vec3i keeps the subtraction from wrapping as unsigned bytes would. NORM_INF
                // gives the largest channel difference.
                EXPECT_LE(cv::norm(cv::Vec3i(bgr.at<cv::Vec3b>(y, x)) - cv::Vec3i(Expected(x, y)),
                                   cv::NORM_INF),
                          c.tolerance)
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

// Four quarters of different colours, so that every turn and mirror gives another picture.
cv::Mat Quarters(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    const int w = width / 2;
    const int h = height / 2;
    // The colours are red, green, blue and white, by quarter. The right and bottom quarters take
    // the remainder, so odd sizes are covered.
    picture(cv::Rect(0, 0, w, h)).setTo(cv::Scalar(0, 0, 255));
    picture(cv::Rect(w, 0, width - w, h)).setTo(cv::Scalar(0, 255, 0));
    picture(cv::Rect(0, h, w, height - h)).setTo(cv::Scalar(255, 0, 0));
    picture(cv::Rect(w, h, width - w, height - h)).setTo(cv::Scalar(255, 255, 255));
    return picture;
}

std::string Encoded(const cv::Mat& picture, const char* extension) {
    std::vector<unsigned char> file;
    cv::imencode(extension, picture, file);
    return std::string(file.begin(), file.end());
}

// The picture as a viewer shows it, from the stored one and its EXIF orientation.
cv::Mat Upright(const cv::Mat& stored, int orientation) {
    // The clone serves orientation 1 and any value outside 2 to 8, which leave the picture as
    // stored.
    cv::Mat out = stored.clone();
    switch (orientation) {
        case 2:
            cv::flip(stored, out, 1);
            break;
        case 3:
            cv::rotate(stored, out, cv::ROTATE_180);
            break;
        case 4:
            cv::flip(stored, out, 0);
            break;
        case 5:
            // Orientation 5 is a transpose. Orientation 7 is a transpose turned 180 degrees.
            cv::transpose(stored, out);
            break;
        case 6:
            cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE);
            break;
        case 7:
            cv::transpose(stored, out);
            cv::rotate(out, out, cv::ROTATE_180);
            break;
        case 8:
            cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        default:
            break;
    }
    return out;
}

TEST_F(DecodeImageTest, TurnsAJpegUprightByItsExifOrientation) {
    const cv::Mat stored = Quarters(64, 48);
    const std::string jpeg = Encoded(stored, ".jpg");
    cv::Mat plain;
    // Decoding the untagged file first makes the expected pictures carry the same JPEG loss, so a
    // small tolerance suffices.
    ASSERT_EQ(DecodeImage(jpeg, ServiceLimits(), plain), std::nullopt);
    for (const bool bigEndian : {false, true}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const std::string what = "orientation " + std::to_string(orientation) +
                                     (bigEndian ? ", big-endian" : ", little-endian");
            // Both TIFF byte orders must be read, for each of the eight orientations.
            const std::string tagged = test::WithExifOrientation(jpeg, orientation, bigEndian);
            cv::Mat bgr;
            ASSERT_EQ(DecodeImage(tagged, ServiceLimits(), bgr), std::nullopt) << what;
            const cv::Mat expected = Upright(plain, orientation);
            ASSERT_EQ(bgr.size(), expected.size()) << what;
            EXPECT_LT(cv::norm(bgr, expected, cv::NORM_INF), 8) << what;
        }
    }
    // Read at a fraction of its size, a large one is turned too.
    const std::string large = test::WithExifOrientation(Encoded(Quarters(400, 200), ".jpg"), 6);
    cv::Mat reduced;
    ASSERT_EQ(DecodeImage(large, ServiceLimits(), reduced, 100), std::nullopt);
    // Orientation 6 turns the stored 400 x 200 into 200 x 400, read here at 50 x 100.
    EXPECT_EQ(reduced.size(), cv::Size(50, 100));  // a quarter of 200 x 400
    // The re-encoded result carries no EXIF block, so a reader cannot turn the already upright
    // pixels a second time.
    EXPECT_EQ(EncodeJpeg(reduced).find("Exif"), std::string::npos);
}

// The window shows a PNG as stored, whatever an eXIf chunk says, and so must the service.
TEST_F(DecodeImageTest, LeavesAPngAsStoredWhateverItsExifSays) {
    const cv::Mat stored = Quarters(64, 48);
    const std::string exif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
    const std::string png = testing::PngWithChunk(Encoded(stored, ".png"), "eXIf", exif);
    cv::Mat bgr;
    ASSERT_EQ(DecodeImage(png, ServiceLimits(), bgr), std::nullopt);
    ASSERT_EQ(bgr.size(), stored.size());
    // PNG is lossless, so the pixels must match exactly, with no turn applied.
    EXPECT_EQ(cv::norm(bgr, stored, cv::NORM_INF), 0);
}

// What the code under test writes to the standard error stream while `run` runs.
template <class Run>
std::string StandardErrorOf(Run run) {
    // Flushes first so that earlier buffered output does not land in the capture.
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    // Redirects descriptor 2 itself, so writes that bypass stdio are caught as well.
    dup2(fileno(capture), STDERR_FILENO);
    run();
    // Flushes again so that output buffered during run reaches the file before the old descriptor
    // is restored.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(capture);
    return text;
}

// Photographs often carry a slightly wrong colour profile; the log must not fill with libpng's
// complaints about it, and the pixels are the same without it.
TEST_F(DecodeImageTest, ReadsAPngWithABadColourProfileQuietly) {
    const cv::Mat stored = Quarters(64, 48);
    // A profile named "x" that is the deflated text "not a profile".
    const std::string profile(
        "x\0\0\x78\x9c\xcb\xcb\x2f\x51\x48\x54\x28\x28\xca\x4f\xcb\xcc\x49\x05\x00\x21\x73\x04\xe4",
        24);
    const std::string once = testing::PngWithChunk(Encoded(stored, ".png"), "iCCP", profile);
    // A second iCCP chunk must be just as quiet.
    const std::string twice = testing::PngWithChunk(once, "iCCP", profile);
    for (const std::string& png : {once, twice}) {
        cv::Mat bgr;
        // Starts as Internal, so a run that never assigns to it fails the check.
        std::optional<Failure> failure = Failure::Internal;
        const std::string log = StandardErrorOf([&] { failure = DecodeImage(png, {}, bgr); });
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(log, "");
        ASSERT_EQ(bgr.size(), stored.size());
        EXPECT_EQ(cv::norm(bgr, stored, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace quill::service
