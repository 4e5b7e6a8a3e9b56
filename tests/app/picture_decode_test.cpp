// Picture kinds and the PNG and PCX decoders.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/picture_decode.h"
#include "tests/support/child_peak_memory.h"

namespace quill {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Each int is cut to its low eight bits by the cast, so byte tables can mix hex values, chars and
// small numbers, e.g. 0x89 and 'P' side by side.
ByteVector Of(std::initializer_list<int> values) {
    ByteVector bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Copies the string's bytes as they stand; a std::string built with an explicit length keeps
// embedded zero bytes, which the "bmp" case needs.
ByteVector OfText(const std::string& text) {
    return {text.begin(), text.end()};
}

// Each case gives DetectPictureKind a buffer whose leading bytes match or just miss one kind. The
// near misses (a different GIF version letter, an icon type of 3, a nonzero byte after the type,
// five bytes where six are needed) show that detection checks more than a short prefix. JPEG and
// PNG need at least six bytes, and an empty buffer gives None.
TEST(PictureKind, RecognisedByFirstBytes) {
    struct Case {
        const char* name;
        ByteVector bytes;
        PictureKind kind;
    };
    const Case cases[] = {
        {"jpeg", Of({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}), PictureKind::Jpeg},
        {"bmp", OfText(std::string("BM\x36\0\0\0", 6)), PictureKind::Bmp},
        {"icon", Of({0, 0, 1, 0, 1, 0}), PictureKind::Icon},
        {"cursor", Of({0, 0, 2, 0, 1, 0}), PictureKind::Cursor},
        {"gif87a", OfText("GIF87a"), PictureKind::Gif},
        {"gif89a", OfText("GIF89a\x01"), PictureKind::Gif},
        {"gif88a is no gif", OfText("GIF88a"), PictureKind::None},
        {"gif89b is no gif", OfText("GIF89b"), PictureKind::None},
        {"pcx", Of({0x0A, 5, 1, 8, 0, 0}), PictureKind::Pcx},
        {"png", Of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A}), PictureKind::Png},
        {"html", OfText("<!DOCTYPE html><html>"), PictureKind::None},
        {"icon with a third type", Of({0, 0, 3, 0, 1, 0}), PictureKind::None},
        {"icon with a high reserved byte", Of({0, 0, 1, 1, 1, 0}), PictureKind::None},
        {"five bytes of jpeg", Of({0xFF, 0xD8, 0xFF, 0xE0, 0}), PictureKind::None},
        {"five bytes of png", Of({0x89, 0x50, 0x4E, 0x47, 0x0D}), PictureKind::None},
        {"nothing", ByteVector{}, PictureKind::None},
    };
    // The case name goes into the failure message, so a failing kind is named rather than found by
    // its index.
    for (const Case& c : cases) {
        EXPECT_EQ(DetectPictureKind(c.bytes.data(), c.bytes.size()), c.kind) << c.name;
    }
}

// --- PNG ---

ByteVector RgbaPattern(int width, int height) {
    // Row-major RGBA: red rises by 40 a column, green by 60 a row, blue is fixed at 200, and
    // column 0 is half transparent, so alpha handling shows. Pixel (2, 1) is 80, 60, 200, 255.
    // From column 7 or row 5 on, red or green wrap through the cast, which the 40 x 30 picture
    // allows.
    ByteVector rgba;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgba.push_back(static_cast<std::uint8_t>(x * 40));
            rgba.push_back(static_cast<std::uint8_t>(y * 60));
            rgba.push_back(static_cast<std::uint8_t>(200));
            rgba.push_back(static_cast<std::uint8_t>(x == 0 ? 128 : 255));
        }
    }
    return rgba;
}

// Calls libpng's simplified writer twice. The first call, with a null buffer, only reports the
// size it needs. The second call writes into a buffer of that size and updates size to the bytes
// written, and resize trims to that. A row stride of 0 means packed rows of width * 4 bytes.
ByteVector EncodePng(int width, int height, const ByteVector& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
    ByteVector bytes(size);
    EXPECT_NE(png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr),
              0);
    bytes.resize(size);
    return bytes;
}

// Appends the value most significant byte first, the order PNG uses for chunk lengths and CRCs; 13
// becomes 00 00 00 0D.
void PutBigEndian(ByteVector& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A PNG signature and a valid IHDR chunk only.
ByteVector PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    // Layout: the eight signature bytes, the IHDR length 13, then the type, width, height and the
    // one-byte fields. Those are bit depth 8, colour type 6 (RGBA), and compression, filter and
    // interlace all 0.
    ByteVector bytes = Of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    PutBigEndian(bytes, 13);
    ByteVector chunk = OfText("IHDR");
    PutBigEndian(chunk, width);
    PutBigEndian(chunk, height);
    // The five single-byte IHDR fields; with width and height that makes the 13 data bytes the
    // length promised.
    for (int b : {8, 6, 0, 0, 0}) {
        chunk.push_back(static_cast<std::uint8_t>(b));
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    // The CRC covers the chunk type and data but not the length, so it is taken over `chunk`
    // before the bytes leave it. With no IDAT or IEND after it, a decoder can only refuse this
    // file, ideally on the header alone.
    PutBigEndian(bytes, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
    return bytes;
}

// Round trip of a 5 x 3 picture: width, height and every byte, the half-transparent column
// included, must come back unchanged. A decoder that premultiplied alpha or applied gamma would
// fail here.
TEST(DecodePng, GivesTheWrittenPixels) {
    const ByteVector rgba = RgbaPattern(5, 3);
    const ByteVector png = EncodePng(5, 3, rgba);
    const RgbaPicture picture = DecodePng(png.data(), png.size());
    ASSERT_EQ(picture.width, 5);
    ASSERT_EQ(picture.height, 3);
    EXPECT_EQ(picture.rgba, rgba);
}

// Any refusal must give an empty picture with no pixel bytes, never a partial one. "header only"
// keeps 33 bytes: the 8-byte signature plus IHDR's length, type, 13 data bytes and CRC (8 + 4 + 4
// + 13 + 4). The file holds 40 * 30 = 1200 pixels, so a limit of 1199 must refuse it.
TEST(DecodePng, RefusesBrokenOrOversizedPictures) {
    const ByteVector png = EncodePng(40, 30, RgbaPattern(40, 30));
    ByteVector corrupt = png;
    corrupt[corrupt.size() / 2] ^= 0xFF;  // inside the image data: its CRC no longer holds
    struct Case {
        const char* name;
        ByteVector bytes;
        std::uint64_t maxPixels;
    };
    const Case cases[] = {
        {"truncated", ByteVector(png.begin(), png.begin() + static_cast<long>(png.size() / 2)),
         kMaxPicturePixels},
        {"header only", ByteVector(png.begin(), png.begin() + 33), kMaxPicturePixels},
        {"corrupt data", corrupt, kMaxPicturePixels},
        {"one pixel over the limit", png, 40 * 30 - 1},
        // Refused on its header: nothing is allocated for 10^10 pixels.
        {"declares 100000 x 100000", PngHeaderOnly(100000, 100000), kMaxPicturePixels},
        {"signature only", ByteVector(png.begin(), png.begin() + 8), kMaxPicturePixels},
    };
    // Both checks are needed: a decoder that marked failure but kept a filled rgba buffer would
    // pass Empty() alone.
    for (const Case& c : cases) {
        const RgbaPicture picture = DecodePng(c.bytes.data(), c.bytes.size(), c.maxPixels);
        EXPECT_TRUE(picture.Empty()) << c.name;
        EXPECT_TRUE(picture.rgba.empty()) << c.name;
    }
    // The same file at a limit of exactly 1200 decodes, so maxPixels is a largest allowed count,
    // not a bound to stay under.
    EXPECT_FALSE(DecodePng(png.data(), png.size(), 40 * 30).Empty());
}

// A PNG written through libpng's full writer, for the layouts the simplified writer cannot make:
// 16 bits, palettes, low bit depths, Adam7, a stated gamma. `samples` holds one value a channel,
// row by row, at the file's bit depth.
struct PngLayout {
    int width = 1;
    int height = 1;
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_RGBA;
    bool interlaced = false;
    double gamma = 0;  // 0: no gAMA chunk
    // Written as a PLTE chunk only when not empty; the index values in `samples` must stay below
    // its size.
    std::vector<png_color> palette;
    ByteVector paletteAlpha;  // tRNS of a palette picture
};

// Samples a pixel for each PNG colour type. A palette pixel is one index, and the default branch
// covers RGBA, so any other value also counts as four.
int Channels(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// Write callback for libpng: the io pointer set by png_set_write_fn is the output vector, so every
// block libpng emits is appended in order.
void AppendToVector(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<ByteVector*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

ByteVector WritePng(const PngLayout& layout, const std::vector<unsigned>& samples) {
    ByteVector out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to this point, so it has to be set before any libpng call
    // that can fail. The branch frees both structs and returns no bytes, which the callers' size
    // checks then catch.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the fixture";
        return {};
    }
    // No flush callback is given; all output goes through AppendToVector into `out`.
    png_set_write_fn(png, &out, AppendToVector, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width),
                 static_cast<png_uint_32>(layout.height), layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PLTE and tRNS are written only when the layout has them, so non-palette layouts carry
    // neither chunk.
    if (!layout.palette.empty()) {
        png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
    }
    if (!layout.paletteAlpha.empty()) {
        png_set_tRNS(png, info, layout.paletteAlpha.data(),
                     static_cast<int>(layout.paletteAlpha.size()), nullptr);
    }
    // A gamma of 0 or below writes no gAMA chunk, so such files state no gamma at all.
    if (layout.gamma > 0) {
        png_set_gAMA(png, info, layout.gamma);
    }
    png_write_info(png, info);
    // Samples packed at the bit depth, most significant first.
    const std::size_t perRow = static_cast<std::size_t>(layout.width * Channels(layout.colorType));
    // Rounds the bit count up to whole bytes: 9 grey pixels at 1 bit are 9 bits, so 2 bytes. The
    // unused bits stay 0 from the zero-filled rows.
    const std::size_t rowBytes = (perRow * static_cast<std::size_t>(layout.bitDepth) + 7) / 8;
    std::vector<ByteVector> rows(static_cast<std::size_t>(layout.height), ByteVector(rowBytes, 0));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t i = 0; i < perRow; ++i) {
            const unsigned value = samples[y * perRow + i];
            // 16-bit samples are stored big-endian in two bytes.
            if (layout.bitDepth == 16) {
                rows[y][2 * i] = static_cast<std::uint8_t>(value >> 8);
                rows[y][2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
            } else {
                // Lower depths are ORed into place from the high bits down. At 2 bits, sample 2
                // starts at bit 4, so a value of 3 is shifted left by 8 - 2 - 4 = 2, giving 0x0C
                // in byte 0. A sample wider than the depth would spill into its neighbours, so
                // callers keep values at or below the depth's maximum.
                const std::size_t bit = i * static_cast<std::size_t>(layout.bitDepth);
                rows[y][bit / 8] |= static_cast<std::uint8_t>(
                    value << (8 - layout.bitDepth - static_cast<int>(bit % 8)));
            }
        }
    }
    // png_write_image takes one pointer a row and does the Adam7 passes itself when interlacing is
    // set, so rows are given in plain order either way.
    std::vector<png_bytep> pointers;
    for (ByteVector& row : rows) {
        pointers.push_back(row.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What libpng's simplified reader makes of the bytes; the reference for 8-bit pictures.
ByteVector SimplifiedDecode(const ByteVector& png) {
    // Returns an empty vector when libpng cannot parse the file; the caller's size assertion then
    // fails. Asking for PNG_FORMAT_RGBA makes libpng expand palettes, grey, tRNS and low depths to
    // 8-bit RGBA, and PNG_IMAGE_SIZE then gives width * height * 4 bytes.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    ByteVector rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        return {};
    }
    return rgba;
}

// Samples go row by row, pixel by pixel, channel by channel, the order WritePng reads them in.
std::vector<unsigned> SampleRamp(const PngLayout& layout, unsigned maxValue) {
    std::vector<unsigned> samples;
    const int channels = Channels(layout.colorType);
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Every row and column different, so a misplaced row shows.
                samples.push_back(static_cast<unsigned>(y * 37 + x * 11 + c * 53) * 2654435761U %
                                  (maxValue + 1));
            }
        }
    }
    return samples;
}

// Each layout is written with the full writer, read back with the simplified reader as the
// reference, and DecodePng must match it byte for byte. Only the gamma case is allowed one step
// off. The 16-entry palette covers every 4-bit index.
TEST(DecodePng, EightBitLayoutsMatchTheSimplifiedReader) {
    std::vector<png_color> palette;
    for (int i = 0; i < 16; ++i) {
        palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                           static_cast<png_byte>(i * 5)});
    }
    struct Case {
        const char* name;
        PngLayout layout;
        unsigned maxValue;
    };
    const auto layout = [](int width, int height, int bitDepth, int colorType) {
        PngLayout l;
        l.width = width;
        l.height = height;
        l.bitDepth = bitDepth;
        l.colorType = colorType;
        return l;
    };
    PngLayout translucentPalette = layout(7, 5, 4, PNG_COLOR_TYPE_PALETTE);
    translucentPalette.palette = palette;
    // tRNS gives alpha to the first four palette entries only, so indices 4 to 15 decode opaque.
    translucentPalette.paletteAlpha = {0, 128, 255, 7};
    // 13 x 11 is larger than 8 and odd both ways, so every one of the seven Adam7 passes holds
    // pixels and the last blocks are partial.
    PngLayout interlacedRgba = layout(13, 11, 8, PNG_COLOR_TYPE_RGBA);
    interlacedRgba.interlaced = true;
    PngLayout interlacedPalette = layout(13, 11, 4, PNG_COLOR_TYPE_PALETTE);
    interlacedPalette.palette = palette;
    interlacedPalette.interlaced = true;
    PngLayout linear = layout(7, 5, 8, PNG_COLOR_TYPE_RGB);
    linear.gamma = 1.0;
    const Case cases[] = {
        {"rgba", layout(7, 5, 8, PNG_COLOR_TYPE_RGBA), 255},
        {"rgb", layout(7, 5, 8, PNG_COLOR_TYPE_RGB), 255},
        {"grey", layout(7, 5, 8, PNG_COLOR_TYPE_GRAY), 255},
        {"grey and alpha", layout(7, 5, 8, PNG_COLOR_TYPE_GRAY_ALPHA), 255},
        {"grey, 2 bits", layout(7, 5, 2, PNG_COLOR_TYPE_GRAY), 3},
        {"grey, 1 bit", layout(9, 3, 1, PNG_COLOR_TYPE_GRAY), 1},
        {"palette, 4 bits, part transparent", translucentPalette, 15},
        {"interlaced rgba", interlacedRgba, 255},
        {"interlaced palette", interlacedPalette, 15},
        {"rgb stating linear light", linear, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteVector png = WritePng(c.layout, SampleRamp(c.layout, c.maxValue));
        const ByteVector expected = SimplifiedDecode(png);
        // Checks that the reference decode worked and gave four bytes a pixel before it is used to
        // judge DecodePng.
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.layout.width * c.layout.height * 4));
        const RgbaPicture picture = DecodePng(png.data(), png.size());
        ASSERT_EQ(picture.width, c.layout.width);
        ASSERT_EQ(picture.height, c.layout.height);
        ASSERT_EQ(picture.rgba.size(), expected.size());
        // Gamma tables may round one step apart; pictures without a stated gamma are exact.
        const int tolerance = c.layout.gamma > 0 ? 1 : 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Both bytes are promoted to int before subtracting, so the difference can be negative
            // and std::abs gives its size.
            ASSERT_LE(std::abs(picture.rgba[i] - expected[i]), tolerance) << "byte " << i;
        }
    }
}

// The 8-bit value nearest to a 16-bit one.
std::uint8_t Scaled(unsigned value) {
    // Adds about half of 65535 before dividing, so the result is rounded to nearest. For 0x8080
    // (32896): (32896 * 255 + 32767) / 65535 = 128. The largest product, 65535 * 255 + 32767,
    // still fits in unsigned.
    return static_cast<std::uint8_t>((value * 255 + 32767) / 65535);
}

// The expected RGBA is rebuilt from the 16-bit samples. Grey repeats its one sample into R, G and
// B, and a layout without alpha gets 255. A row put back in the wrong place by deinterlacing would
// show, because SampleRamp makes every row differ.
TEST(DecodePng, SixteenBitsAreScaledAndRowsStayInPlace) {
    struct Case {
        const char* name;
        int colorType;
        bool interlaced;
    };
    const Case cases[] = {
        {"rgba", PNG_COLOR_TYPE_RGBA, false},
        {"interlaced rgba", PNG_COLOR_TYPE_RGBA, true},
        {"interlaced rgb", PNG_COLOR_TYPE_RGB, true},
        {"interlaced grey", PNG_COLOR_TYPE_GRAY, true},
        {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngLayout layout;
        layout.width = 13;
        layout.height = 11;
        layout.bitDepth = 16;
        layout.colorType = c.colorType;
        layout.interlaced = c.interlaced;
        std::vector<unsigned> samples = SampleRamp(layout, 65535);
        samples[0] = 0x8080;  // mid grey: 128, not 186 as if it were linear light
        const ByteVector png = WritePng(layout, samples);
        const RgbaPicture picture = DecodePng(png.data(), png.size());
        ASSERT_EQ(picture.width, layout.width);
        ASSERT_EQ(picture.height, layout.height);
        EXPECT_EQ(picture.rgba[0], 128);
        const int channels = Channels(c.colorType);
        // The colour and alpha bits of the PNG colour type decide which samples feed R, G, B and
        // A.
        const bool colour = (c.colorType & PNG_COLOR_MASK_COLOR) != 0;
        const bool alpha = (c.colorType & PNG_COLOR_MASK_ALPHA) != 0;
        ByteVector expected;
        // p moves one pixel of samples at a time, so samples[p] is always the pixel's first
        // channel.
        for (std::size_t p = 0; p < samples.size(); p += static_cast<std::size_t>(channels)) {
            for (int k = 0; k < 3; ++k) {
                expected.push_back(Scaled(samples[p + (colour ? static_cast<std::size_t>(k) : 0)]));
            }
            expected.push_back(alpha ? Scaled(samples[p + static_cast<std::size_t>(channels) - 1])
                                     : 255);
        }
        EXPECT_EQ(picture.rgba, expected);
    }
}

TEST(DecodePng, ChunkClaimingMoreThanTheFileHoldsCostsNoMemory) {
    // 54 bytes: a text chunk that claims 2 GiB.
    ByteVector bytes = PngHeaderOnly(1, 1);
    // The next chunk's length claims 0x7FFFFFFF bytes while only 17 follow: its type, a key, a
    // zero and some text. 33 + 4 + 17 = 54.
    PutBigEndian(bytes, 0x7FFFFFFF);
    const std::string rest("tEXta\0bcdefghijkl", 17);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_TRUE(DecodePng(bytes.data(), bytes.size()).Empty());
    // The decode runs again under test::WorkPeakKilobytes, which must give a count of kilobytes.
    // Staying under 64 MiB shows that the claimed 2 GiB was never allocated on the length's word.
    const std::int64_t peak =
        test::WorkPeakKilobytes([&] { (void)DecodePng(bytes.data(), bytes.size()); });
    ASSERT_GE(peak, 0);
    EXPECT_LT(peak, 64 * 1024);
}

TEST(DecodePng, AncillaryChunksAreSkippedUnread) {
    // A valid picture with a 3 MB text chunk before its pixels still decodes.
    const ByteVector small = EncodePng(2, 2, RgbaPattern(2, 2));
    ByteVector text = OfText("tEXt");
    text.insert(text.end(), {'k', 0});
    // resize fills with 'x' up to 3 << 20 = 3145728 bytes, the type "tEXt" and the key "k", 0
    // included.
    text.resize(3 << 20, 'x');
    ByteVector png(small.begin(), small.begin() + 33);  // signature and IHDR
    // A chunk length leaves out the four type bytes.
    PutBigEndian(png, static_cast<std::uint32_t>(text.size() - 4));
    png.insert(png.end(), text.begin(), text.end());
    // The CRC covers type and data, so a reader that checks it still accepts the chunk.
    PutBigEndian(png, static_cast<std::uint32_t>(crc32(0, text.data(), static_cast<uInt>(text.size()))));
    // The rest of the valid file, from byte 33 on, follows the text chunk unchanged, so the pixels
    // must still decode after the skip.
    png.insert(png.end(), small.begin() + 33, small.end());
    const RgbaPicture picture = DecodePng(png.data(), png.size());
    ASSERT_EQ(picture.width, 2);
    EXPECT_EQ(picture.rgba, RgbaPattern(2, 2));
}

// --- PCX ---

struct PcxLayout {
    // The cases build layouts in field order: bits a pixel, planes, width, height, bytes a line,
    // encoding.
    int bitsPerPixel = 8;
    int planes = 1;
    int width = 1;
    int height = 1;
    int bytesPerLine = 2;
    // EncodePcx run-length codes the stream only when this is 1; any other value writes the raw
    // bytes.
    int encoding = 1;
};

// Run-length codes over the whole stream, the way most writers do; bytes of C0 and above
// always go as runs.
ByteVector RunLength(const ByteVector& raw) {
    ByteVector out;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t run = 1;
        // A run is capped at 63, the most the count byte's low six bits hold; 0xC0 | 63 is 0xFF.
        // Seven 5s become C7 05. A lone 0xC5 becomes C1 C5, so a reader does not take it for a
        // count.
        while (i + run < raw.size() && raw[i + run] == raw[i] && run < 63) {
            ++run;
        }
        if (run > 1 || raw[i] >= 0xC0) {
            out.push_back(static_cast<std::uint8_t>(0xC0 | run));
        }
        out.push_back(raw[i]);
        i += run;
    }
    return out;
}

using Palette16 = std::array<std::array<std::uint8_t, 3>, 16>;

// Builds a 128-byte header and then the stream. Two-byte fields go in little-endian through
// `word`. The extent is inclusive, so a width of 3 gives xMin 10 and xMax 12. The 16-colour
// palette sits at offset 16, the planes at 65 and the bytes a line at 66. The run-length stream
// follows from offset 128, then any tail.
ByteVector EncodePcx(const PcxLayout& layout, const ByteVector& raw, const Palette16& palette = {},
                     const ByteVector& tail = {}) {
    ByteVector bytes(128, 0);
    bytes[0] = 0x0A;
    bytes[1] = 5;
    bytes[2] = static_cast<std::uint8_t>(layout.encoding);
    bytes[3] = static_cast<std::uint8_t>(layout.bitsPerPixel);
    const auto word = [&bytes](int at, int value) {
        bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    };
    word(4, 10);  // pictures need not start at 0, 0
    word(6, 20);
    word(8, 10 + layout.width - 1);
    word(10, 20 + layout.height - 1);
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) {
            bytes[16 + i * 3 + c] = palette[i][c];
        }
    }
    bytes[65] = static_cast<std::uint8_t>(layout.planes);
    word(66, layout.bytesPerLine);
    const ByteVector body = layout.encoding == 1 ? RunLength(raw) : raw;
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// 769 bytes: a marker byte of 0x0C and then 256 RGB triples. Only the listed colours are set, and
// the rest stay black.
ByteVector TailPalette(std::initializer_list<std::array<int, 3>> first) {
    ByteVector tail(769, 0);
    tail[0] = 0x0C;
    int i = 0;
    for (const auto& rgb : first) {
        for (int c = 0; c < 3; ++c) {
            tail[1 + i * 3 + c] = static_cast<std::uint8_t>(rgb[c]);
        }
        ++i;
    }
    return tail;
}

// Flattens RGBA quadruples into the byte order RgbaPicture.rgba holds.
ByteVector Pixels(std::initializer_list<std::array<int, 4>> pixels) {
    ByteVector rgba;
    for (const auto& p : pixels) {
        for (int c = 0; c < 4; ++c) {
            rgba.push_back(static_cast<std::uint8_t>(p[c]));
        }
    }
    return rgba;
}

TEST(DecodePcx, DecodesEachLayout) {
    // Only the entries the cases use are set, so a wrong index reads as black or as a different
    // known colour.
    Palette16 ega{};
    ega[1] = {10, 20, 30};
    ega[2] = {40, 50, 60};
    ega[5] = {1, 2, 3};
    ega[10] = {4, 5, 6};
    ega[15] = {250, 251, 252};
    struct Case {
        const char* name;
        ByteVector file;
        int width, height;
        ByteVector rgba;
    };
    // Lines are bytesPerLine long whatever the width, and the padding is dropped. Indices {0, 1,
    // 2, 0, 2, 2, 2, 0} with 4 bytes a line for a width of 3 give red, green and blue, then three
    // blues. In the 24-bit case each line holds all the reds, then the greens, then the blues: 1 2
    // | 3 4 | 5 6 gives (1, 3, 5) and (2, 4, 6).
    const Case cases[] = {
        {"256 colours with the palette at the end",
         EncodePcx({8, 1, 3, 2, 4, 1}, Of({0, 1, 2, 0, 2, 2, 2, 0}), {},
                   TailPalette({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}})),
         3, 2,
         Pixels({{255, 0, 0, 255},
                 {0, 255, 0, 255},
                 {0, 0, 255, 255},
                 {0, 0, 255, 255},
                 {0, 0, 255, 255},
                 {0, 0, 255, 255}})},
        {"256 colours without a palette are grey", EncodePcx({8, 1, 2, 1, 2, 1}, Of({7, 200})), 2,
         1, Pixels({{7, 7, 7, 255}, {200, 200, 200, 255}})},
        {"24-bit, one plane a colour",
         EncodePcx({8, 3, 2, 2, 2, 1}, Of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})), 2, 2,
         Pixels({{1, 3, 5, 255}, {2, 4, 6, 255}, {7, 9, 11, 255}, {8, 10, 12, 255}})},
        {"32-bit with alpha", EncodePcx({8, 4, 1, 1, 2, 1}, Of({9, 0, 8, 0, 7, 0, 6, 0})), 1, 1,
         Pixels({{9, 8, 7, 6}})},
        {"monochrome, ten pixels over two bytes",
         EncodePcx({1, 1, 10, 1, 2, 1}, Of({0b10110000, 0b01000000})), 10, 1,
         Pixels({{255, 255, 255, 255},
                 {0, 0, 0, 255},
                 {255, 255, 255, 255},
                 {255, 255, 255, 255},
                 {0, 0, 0, 255},
                 {0, 0, 0, 255},
                 {0, 0, 0, 255},
                 {0, 0, 0, 255},
                 {0, 0, 0, 255},
                 {255, 255, 255, 255}})},
        {"16 colours in four bit planes",
         // index 5 = planes 0 and 2; index 10 = planes 1 and 3
         EncodePcx({1, 4, 2, 1, 2, 1}, Of({0x80, 0, 0x40, 0, 0x80, 0, 0x40, 0}), ega), 2, 1,
         Pixels({{1, 2, 3, 255}, {4, 5, 6, 255}})},
        {"16 colours packed four bits a pixel",
         EncodePcx({4, 1, 3, 1, 2, 1}, Of({0x12, 0xF0}), ega), 3, 1,
         Pixels({{10, 20, 30, 255}, {40, 50, 60, 255}, {250, 251, 252, 255}})},
        {"4 colours packed two bits a pixel",
         EncodePcx({2, 1, 3, 1, 2, 1}, Of({0b01100100, 0}), ega), 3, 1,
         Pixels({{10, 20, 30, 255}, {40, 50, 60, 255}, {10, 20, 30, 255}})},
        {"not run-length coded", EncodePcx({8, 1, 2, 1, 2, 0}, Of({0xC5, 0xFF})), 2, 1,
         Pixels({{0xC5, 0xC5, 0xC5, 255}, {0xFF, 0xFF, 0xFF, 255}})},
    };
    // More worked cases: monochrome bits 10110000 01 give white, black, white, white, four blacks,
    // black, white, so set bits are white. Packed 0x12 0xF0 gives indices 1, 2, 15. Two-bit 01 10
    // 01 gives 1, 2, 1. Uncoded 0xC5 is a plain value.
    for (const Case& c : cases) {
        const RgbaPicture picture = DecodePcx(c.file.data(), c.file.size());
        ASSERT_EQ(picture.width, c.width) << c.name;
        ASSERT_EQ(picture.height, c.height) << c.name;
        EXPECT_EQ(picture.rgba, c.rgba) << c.name;
    }
}

TEST(DecodePcx, RunsMayCrossLinesAndOvershootTheEnd) {
    // One run fills both lines and goes 10 bytes past the picture.
    ByteVector file = EncodePcx({8, 1, 4, 2, 4, 1}, {});
    file.push_back(0xC0 | 18);
    file.push_back(77);
    const RgbaPicture picture = DecodePcx(file.data(), file.size());
    ASSERT_EQ(picture.width, 4);
    ASSERT_EQ(picture.height, 2);
    ByteVector grey;
    for (int i = 0; i < 8; ++i) {
        grey.insert(grey.end(), {77, 77, 77, 255});
    }
    EXPECT_EQ(picture.rgba, grey);
}

// good is 4 x 4 pixels in three 8-bit planes of 4 bytes: 48 bytes of 0x33, coded as one run, F0
// 33. Dropping the last byte leaves a count with no value. The others change one header byte each:
// 2 is the encoding, 3 the bits, 8 and 9 xMax, 65 the planes, 66 the bytes a line.
TEST(DecodePcx, RefusesWhatItCannotDecodeWhole) {
    const ByteVector good = EncodePcx({8, 3, 4, 4, 4, 1}, ByteVector(48, 0x33));
    ByteVector badEncoding = good;
    badEncoding[2] = 2;
    ByteVector inverted = good;
    inverted[8] = 5;  // xMax below xMin
    inverted[9] = 0;
    ByteVector lineTooShort = good;
    lineTooShort[66] = 3;  // 3 bytes cannot hold 4 pixels of 8 bits
    ByteVector twoPlanes = good;
    twoPlanes[65] = 2;
    ByteVector bits16 = good;
    bits16[3] = 16;
    ByteVector huge = good;
    // xMax and yMax at 0xFFFF give an extent of 65526 x 65516 from a two-byte stream. That passes
    // the default limit only if the size is checked against the data.
    huge[8] = 0xFF;  // 65000 x 65000 from a tiny stream
    huge[9] = 0xFF;
    huge[10] = 0xFF;
    huge[11] = 0xFF;
    ByteVector danglingRun = EncodePcx({8, 1, 2, 1, 2, 1}, {});
    danglingRun.push_back(0xC2);  // a run count with no value after it
    struct Case {
        const char* name;
        ByteVector bytes;
        std::uint64_t maxPixels = kMaxPicturePixels;
    };
    const Case cases[] = {
        {"truncated stream", ByteVector(good.begin(), good.end() - 1)},
        {"header only", ByteVector(good.begin(), good.begin() + 128)},
        {"short header", ByteVector(good.begin(), good.begin() + 60)},
        {"unknown encoding", badEncoding},
        {"inverted extent", inverted},
        {"line shorter than the picture", lineTooShort},
        {"two planes of 8 bits", twoPlanes},
        {"16 bits a pixel", bits16},
        {"pixels beyond the limit", good, 15},
        {"huge extent from a tiny stream", huge},
        {"run without a value", danglingRun},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(DecodePcx(c.bytes.data(), c.bytes.size(), c.maxPixels).Empty()) << c.name;
    }
    // 16 pixels at a limit of exactly 16 decode, so the limit may be reached.
    EXPECT_FALSE(DecodePcx(good.data(), good.size(), 16).Empty());
}

TEST(DecodePcx, MemoryFollowsThePictureNotTheStream) {
    // 8 x 128 pixels in four planes of 65535 bytes a line: 32 MiB of padding from about 1 MiB of
    // runs, of which one line at a time is needed.
    PcxLayout layout{8, 4, 8, 128, 65535, 1};
    ByteVector file = EncodePcx(layout, {});
    // 65535 * 4 * 128 = 33553920 decoded bytes. With 63 a run that is 532602 runs, 1065204 file
    // bytes. The last run goes 6 bytes past the end, which the decoder allows.
    const std::size_t total = std::size_t{65535} * 4 * 128;
    for (std::size_t made = 0; made < total; made += 63) {
        file.push_back(0xC0 | 63);
        // The value is the line number, made / 262140, at most 127, so each line is mostly one
        // grey.
        file.push_back(static_cast<std::uint8_t>(made / (65535 * 4)));
    }
    const RgbaPicture picture = DecodePcx(file.data(), file.size());
    ASSERT_EQ(picture.width, 8);
    ASSERT_EQ(picture.height, 128);
    const std::int64_t peak =
        test::WorkPeakKilobytes([&] { (void)DecodePcx(file.data(), file.size()); });
    ASSERT_GE(peak, 0);
    // 8 * 1024 kilobytes is 8 MiB, a quarter of the padding the whole stream would decode to.
    EXPECT_LT(peak, 8 * 1024);
}

// A masked BMP: a 40-byte header with the three masks after it, or a longer header that holds
// them and an alpha mask; `pixels` are whole rows as stored.
ByteVector MaskedBmp(int width, int height, int bits, std::vector<std::uint32_t> masks,
                     const ByteVector& pixels, std::uint32_t headerSize = 40,
                     std::uint32_t compression = 3) {
    ByteVector file;
    const auto put = [&file](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    // The pixels start after the 14-byte file header and the longer of the stated header and 40
    // bytes plus the masks. 3 masks in a 40-byte header give 66, and 4 masks with a 108-byte
    // header give 122.
    const std::uint32_t offset =
        14 + std::max(headerSize, static_cast<std::uint32_t>(40 + 4 * masks.size()));
    // Writes 'BM', the file size, a zero reserved word and the pixel offset. Then come the header
    // size, width, height, one plane, the bit count and the compression. A negative height reaches
    // the file as its two's complement through the cast.
    file = {'B', 'M'};
    put(offset + static_cast<std::uint32_t>(pixels.size()), 4);
    put(0, 4);
    put(offset, 4);
    put(headerSize, 4);
    put(static_cast<std::uint32_t>(width), 4);
    put(static_cast<std::uint32_t>(height), 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(bits), 2);
    put(compression, 4);
    // The five remaining words of a 40-byte header, all zero; the masks follow directly at header
    // offset 40.
    for (int i = 0; i < 5; ++i) {
        put(0, 4);
    }
    for (std::uint32_t mask : masks) {
        put(mask, 4);
    }
    // Zero-fills up to the pixel offset, so a 108-byte header has zeros after its masks.
    file.resize(offset, 0);
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// Each word is written little-endian, the order BMP pixels and masks are stored in.
ByteVector Words32(std::initializer_list<std::uint32_t> words) {
    ByteVector bytes;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

// Each mask width is scaled to eight bits. With 10-bit masks, 0x3FF80000 holds red 0x3FF, giving
// 255, and green 512, giving 128. Without an alpha mask, alpha is 255. In 5-6-5 a 2-byte pixel is
// padded to a 4-byte row, and the first stored row is the bottom one, so green comes out on top. A
// height of -2 stores the top row first.
TEST(DecodeMaskedBmp, ScalesEveryMaskWidthToEightBits) {
    const std::vector<std::uint32_t> tenBits = {0x3FF00000, 0x000FFC00, 0x000003FF};
    struct Case {
        const char* name;
        ByteVector file;
        int width;
        int height;
        ByteVector rgba;
    };
    const Case cases[] = {
        {"10 bits a channel", MaskedBmp(2, 1, 32, tenBits, Words32({0x3FF80000, 0x000003FF})), 2, 1,
         Of({255, 128, 0, 255, 0, 0, 255, 255})},
        {"8 bits a channel", MaskedBmp(1, 1, 32, {0xFF0000, 0xFF00, 0xFF}, Words32({0x00102030})),
         1, 1, Of({0x10, 0x20, 0x30, 255})},
        {"5-6-5, rows bottom-up",
         MaskedBmp(1, 2, 16, {0xF800, 0x07E0, 0x001F},
                   Of({0x1F, 0x00, 0x00, 0x00, 0xE0, 0x07, 0, 0})),
         1, 2, Of({0, 255, 0, 255, 0, 0, 255, 255})},
        {"rows top-down", MaskedBmp(1, -2, 32, tenBits, Words32({0x3FF00000, 0x000003FF})), 1, 2,
         Of({255, 0, 0, 255, 0, 0, 255, 255})},
        {"alpha mask in a long header",
         MaskedBmp(1, 1, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, Words32({0x80FF0000}), 108), 1,
         1, Of({255, 0, 0, 128})},
        {"no red mask", MaskedBmp(1, 1, 32, {0, 0xFF00, 0xFF}, Words32({0xFFFFFFFF})), 1, 1,
         Of({0, 255, 255, 255})},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(IsMaskedBmp(c.file.data(), c.file.size())) << c.name;
        const RgbaPicture picture = DecodeMaskedBmp(c.file.data(), c.file.size());
        EXPECT_EQ(picture.width, c.width) << c.name;
        EXPECT_EQ(picture.height, c.height) << c.name;
        EXPECT_EQ(picture.rgba, c.rgba) << c.name;
    }
}

// good is 2 x 2 at 32 bits, so 16 bytes of rows. Dropping one byte leaves the last row short.
// 0x3F0F0000 has a gap in its bits, and 10-bit masks reach past a 16-bit pixel.
TEST(DecodeMaskedBmp, RefusesWhatItCannotDecodeWhole) {
    const std::vector<std::uint32_t> tenBits = {0x3FF00000, 0x000FFC00, 0x000003FF};
    const ByteVector good = MaskedBmp(2, 2, 32, tenBits, ByteVector(16, 0x55));
    ByteVector truncated = good;
    truncated.pop_back();
    struct Case {
        const char* name;
        ByteVector file;
        std::uint64_t maxPixels;
    };
    const Case cases[] = {
        {"rows cut short", truncated, kMaxPicturePixels},
        {"mask with a hole", MaskedBmp(2, 2, 32, {0x3F0F0000, 0xFF00, 0xFF}, ByteVector(16)),
         kMaxPicturePixels},
        {"16-bit pixel, 32-bit mask", MaskedBmp(2, 2, 16, tenBits, ByteVector(8)),
         kMaxPicturePixels},
        {"no width", MaskedBmp(0, 2, 32, tenBits, ByteVector(16)), kMaxPicturePixels},
        {"too many pixels", good, 3},
        {"claims a billion rows", MaskedBmp(2, 1 << 30, 32, tenBits, ByteVector(16)),
         std::uint64_t{1} << 40},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(DecodeMaskedBmp(c.file.data(), c.file.size(), c.maxPixels).Empty()) << c.name;
    }
    // 4 pixels at a limit of exactly 4 decode.
    EXPECT_FALSE(DecodeMaskedBmp(good.data(), good.size(), 4).Empty());
    // Palettes, 24 bits and run-length coding are for the general reader.
    const std::pair<int, std::uint32_t> others[] = {{24, 3}, {32, 0}, {8, 1}, {16, 0}};
    // IsMaskedBmp must refuse each of these pairs of bit count and compression, though their masks
    // are valid.
    for (const auto& [bits, compression] : others) {
        const ByteVector other = MaskedBmp(2, 2, bits, tenBits, ByteVector(16), 40, compression);
        EXPECT_FALSE(IsMaskedBmp(other.data(), other.size())) << bits << " " << compression;
    }
}

}  // namespace
}  // namespace quill
