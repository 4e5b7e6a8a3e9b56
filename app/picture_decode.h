// Picture kinds recognised by their first bytes, and the decoders that need no Qt: PNG through
// libpng's full read interface (png_read_info, png_read_image) over the bytes in memory, and PCX
// and bit-masked BMP through our own decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill {

enum class PictureKind { None, Jpeg, Bmp, Icon, Cursor, Gif, Pcx, Png };

// None for fewer than 6 bytes or an unknown signature.
PictureKind DetectPictureKind(const std::uint8_t* data, std::size_t size);

// Decoded pixels, 4 bytes a pixel in R, G, B, A order, rows without padding.
struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool Empty() const { return width <= 0 || height <= 0; }
};

// Larger pictures are refused rather than decoded (64 megapixels, 256 MiB of pixels), whatever
// their kind: the Qt readers of the window keep the same limit.
constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{1} << 26;

// An empty picture when the bytes are not a whole, valid picture of that kind, or when it has
// more than `maxPixels` pixels.
RgbaPicture DecodePng(const std::uint8_t* data, std::size_t size,
                      std::uint64_t maxPixels = kMaxPicturePixels);
// BMP whose colours are given by bit masks (16 or 32 bits a pixel): every mask width is scaled
// to 8 bits, the 10-bit masks of deep-colour pictures as well as 5-6-5. Other BMP layouts are
// left to a general reader.
bool IsMaskedBmp(const std::uint8_t* data, std::size_t size);
RgbaPicture DecodeMaskedBmp(const std::uint8_t* data, std::size_t size,
                            std::uint64_t maxPixels = kMaxPicturePixels);
RgbaPicture DecodePcx(const std::uint8_t* data, std::size_t size,
                      std::uint64_t maxPixels = kMaxPicturePixels);

}  // namespace quill
