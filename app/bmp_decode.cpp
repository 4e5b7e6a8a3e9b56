/*
 * Decodes 16- and 32-bit BMP files whose pixels are laid out by bit masks (compression 3 or 6)
 * into top-down RGBA bytes. IsMaskedBmp checks the signature and header fields. DecodeMaskedBmp
 * then reads the size, builds a Channel per mask, bounds the pixel count and the pixel data's
 * extent, and scales each masked field to 0..255. Any failed check yields an empty RgbaPicture.
 */
#include <bit>
#include <cstdint>

#include "app/picture_decode.h"

namespace quill {
namespace {

// The info header starts right after these bytes, at offset 14.
constexpr std::size_t kFileHeaderSize = 14;

// Little-endian: the loop runs from the last byte down, so data[at] ends lowest; bytes 0x36 0x00
// give 0x36.
std::uint32_t Little(const std::uint8_t* data, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | data[at + static_cast<std::size_t>(i)];
    }
    return v;
}

// One channel of a pixel, from its mask to 0..255 by rounding, whatever the mask's width.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t top = 0;  // the largest value under the mask

    explicit Channel(std::uint32_t m) : mask(m) {
        if (mask != 0) {
            // A mask 0x07E0 gives shift 5 and top 0x3F, which is 63.
            shift = std::countr_zero(mask);
            top = mask >> shift;
        }
    }
    // True when the set bits form one run: 0x3F & 0x40 is 0. An empty mask, with top 0, also
    // passes.
    bool Contiguous() const { return (top & (top + 1)) == 0; }
    std::uint8_t Take(std::uint32_t pixel, std::uint8_t absent) const {
        if (top == 0) {
            return absent;
        }
        // Rounds to nearest: the 6-bit value 32 gives (32*255+31)/63 = 130, and 63 gives 255.
        return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + top / 2) / top);
    }
};

}  // namespace

bool IsMaskedBmp(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kFileHeaderSize + 40 || data[0] != 'B' || data[1] != 'M') {
        return false;
    }
    const std::uint32_t headerSize = Little(data, 14, 4);
    const std::uint32_t bits = Little(data, 28, 2);
    const std::uint32_t compression = Little(data, 30, 4);
    // Every field read here lies within the first 54 bytes that the size check guarantees.
    return headerSize >= 40 && (compression == 3 || compression == 6) && (bits == 16 || bits == 32);
}

RgbaPicture DecodeMaskedBmp(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
    // The extra 12 bytes cover the three colour masks at offsets 54 to 65.
    if (!IsMaskedBmp(data, size) || size < kFileHeaderSize + 40 + 12) {
        return {};
    }
    const std::uint32_t headerSize = Little(data, 14, 4);
    const auto width = static_cast<std::int32_t>(Little(data, 18, 4));
    const auto height = static_cast<std::int32_t>(Little(data, 22, 4));
    const std::uint32_t bits = Little(data, 28, 2);
    const std::uint32_t compression = Little(data, 30, 4);
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        return {};
    }
    // A negative height marks rows stored top-down; its magnitude is the row count.
    const bool topDown = height < 0;
    const std::uint64_t rows = topDown ? static_cast<std::uint64_t>(-std::int64_t{height})
                                       : static_cast<std::uint64_t>(height);
    const auto columns = static_cast<std::uint64_t>(width);
    // Both factors are below 2^31, so the 64-bit product cannot overflow before the comparison.
    if (columns * rows > maxPixels) {
        return {};
    }
    // The masks follow a 40-byte header, or sit at the same place inside a longer one; the
    // alpha mask comes fourth where the header holds it or the compression says it follows.
    const Channel red(Little(data, 54, 4));
    const Channel green(Little(data, 58, 4));
    const Channel blue(Little(data, 62, 4));
    // A header of 56 bytes or more reaches the alpha mask field; compression 6 also says an alpha
    // mask follows.
    const bool hasAlpha = headerSize >= 56 || compression == 6;
    if (hasAlpha && size < kFileHeaderSize + 40 + 16) {
        return {};
    }
    const Channel alpha(hasAlpha ? Little(data, 66, 4) : 0);
    for (const Channel* channel : {&red, &green, &blue, &alpha}) {
        // A 16-bit pixel has no bits above bit 15, so a mask reaching there is refused, as is a
        // split mask.
        if (!channel->Contiguous() || (bits == 16 && (channel->mask >> 16) != 0)) {
            return {};
        }
    }
    // Rows pad to 4 bytes: 3 columns at 16 bits give (48+31)/32*4 = 8 bytes.
    const std::uint64_t stride = (columns * bits + 31) / 32 * 4;
    const std::uint64_t offset = Little(data, 10, 4);
    // The offset is compared first, so size - offset cannot go below zero.
    if (offset > size || stride * rows > size - offset) {
        return {};
    }
    RgbaPicture picture;
    picture.width = width;
    picture.height = static_cast<int>(rows);
    picture.rgba.resize(static_cast<std::size_t>(columns * rows * 4));
    const int bytesPerPixel = static_cast<int>(bits / 8);
    std::uint8_t* out = picture.rgba.data();
    for (std::uint64_t row = 0; row < rows; ++row) {
        // Bottom-up files store the picture's last row first, so output row 0 is always the top.
        const std::uint64_t stored = topDown ? row : rows - 1 - row;
        auto at = static_cast<std::size_t>(offset + stored * stride);
        for (std::uint64_t x = 0; x < columns; ++x, at += static_cast<std::size_t>(bytesPerPixel)) {
            const std::uint32_t pixel = Little(data, at, bytesPerPixel);
            *out++ = red.Take(pixel, 0);
            *out++ = green.Take(pixel, 0);
            *out++ = blue.Take(pixel, 0);
            *out++ = alpha.Take(pixel, 255);
        }
    }
    return picture;
}

}  // namespace quill
