// The pictures Qt decodes for the picture boxes keep the window's one size limit.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "app/picture_decode.h"
#include "tests/support/exif_orientation.h"
#include "window/picture_box.h"

namespace quill {
namespace {

Bytes Jpeg(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 140, 200));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPG", 5));
    return Bytes(data.begin(), data.end());
}

// The same JPEG with the size its frame header declares changed.
Bytes WithDeclaredSize(Bytes jpeg, int width, int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

TEST(DecodeStillPicture, QtKindsShowUpToTheWindowsPictureLimit) {
    // 36 megapixels: above Qt's own default limit, within ours.
    const QImage large = DecodeStillPicture(Jpeg(6000, 6000));
    EXPECT_EQ(large.size(), QSize(6000, 6000));
    // Refused on the header alone: 8193 x 8193 is just above 64 megapixels.
    EXPECT_TRUE(DecodeStillPicture(WithDeclaredSize(Jpeg(16, 16), 8193, 8193)).isNull());
    static_assert(std::uint64_t{8192} * 8192 == kMaxPicturePixels);
}

// A phone's portrait is shown upright, the way the face service works on it; the stored
// picture is wide, its top half red.
TEST(DecodeStillPicture, PhonePortraitsAreShownUpright) {
    QImage stored(64, 32, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            stored.setPixel(x, y, qRgb(255, 0, 0));
        }
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(stored.save(&buffer, "JPG", 95));
    const std::string jpeg(data.constData(), static_cast<std::size_t>(data.size()));
    // Turned a quarter clockwise (6) the red half is on the right; anticlockwise (8), the left.
    for (const int orientation : {6, 8}) {
        const std::string tagged = test::WithExifOrientation(jpeg, orientation);
        const QImage shown = DecodeStillPicture(Bytes(tagged.begin(), tagged.end()));
        ASSERT_EQ(shown.size(), QSize(32, 64)) << orientation;
        const QPoint red = orientation == 6 ? QPoint(28, 32) : QPoint(3, 32);
        EXPECT_GT(qRed(shown.pixel(red)), 200) << orientation;
        EXPECT_LT(qBlue(shown.pixel(red)), 60) << orientation;
    }
}

// Deep-colour BMPs, 10 bits a channel, are not black.
TEST(DecodeStillPicture, BmpWithTenBitMasksKeepsItsColours) {
    Bytes bmp = {'B', 'M'};
    const auto put = [&bmp](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            bmp.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    put(14 + 40 + 12 + 8, 4);
    put(0, 4);
    put(14 + 40 + 12, 4);
    // The header, the three masks, then two pixels: full red and full green.
    const std::pair<std::uint32_t, int> fields[] = {
        {40, 4},         {2, 4},          {1, 4},          {1, 2},         {32, 2}, {3, 4},
        {8, 4},          {0, 4},          {0, 4},          {0, 4},         {0, 4},  {0x3FF00000, 4},
        {0x000FFC00, 4}, {0x000003FF, 4}, {0x3FF00000, 4}, {0x000FFC00, 4}};
    for (const auto& [value, bytes] : fields) {
        put(value, bytes);
    }
    const QImage shown = DecodeStillPicture(bmp);
    ASSERT_EQ(shown.size(), QSize(2, 1));
    EXPECT_EQ(shown.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(1, 0), qRgb(0, 255, 0));
}

}  // namespace
}  // namespace quill
