// The pictures Qt decodes for the picture boxes keep the window's one size limit.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "app/picture_decode.h"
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

}  // namespace
}  // namespace quill
