/*
 * Decodes PCX pictures into RGBA. The 128-byte header is vetted, the palette comes from the
 * header, the 769-byte tail or a grey ramp, and LineReader expands the raw or run-length stream
 * one scan line at a time into a reused buffer. Each line holds its planes back to back,
 * bytesPerLine bytes each, and becomes pixels either directly (8 bits, 3 or 4 planes) or through
 * palette indices. Any failed check or short stream gives an empty picture.
 */
#include <algorithm>
#include <array>

#include "app/picture_decode.h"

namespace quill {
namespace {

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kTailPaletteSize = 769;  // the 0x0C marker and 256 RGB entries

struct PcxHeader {
    int encoding = 0;
    int bitsPerPixel = 0;
    int planes = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t bytesPerLine = 0;
    const std::uint8_t* palette16 = nullptr;
};

// Little-endian 16-bit field: bytes 0x7F 0x02 give 0x027F, 639.
unsigned Word(const std::uint8_t* at) {
    return at[0] | (unsigned{at[1]} << 8);
}

// Requires more than the header, so at least one stream byte exists. Bounds are inclusive: xMin 0
// and xMax 639 give a width of 640, so width and height lie in 1..65536.
bool ReadHeader(const std::uint8_t* data, std::size_t size, PcxHeader& header) {
    if (size <= kHeaderSize || data[0] != 0x0A) {
        return false;
    }
    header.encoding = data[2];
    header.bitsPerPixel = data[3];
    const int xMin = static_cast<int>(Word(data + 4));
    const int yMin = static_cast<int>(Word(data + 6));
    const int xMax = static_cast<int>(Word(data + 8));
    const int yMax = static_cast<int>(Word(data + 10));
    header.palette16 = data + 16;
    header.planes = data[65];
    header.bytesPerLine = Word(data + 66);
    // Only encoding 0 (raw) and 1 (run-length, see LineReader) are accepted.
    if (xMax < xMin || yMax < yMin || (header.encoding != 0 && header.encoding != 1)) {
        return false;
    }
    header.width = xMax - xMin + 1;
    header.height = yMax - yMin + 1;
    return true;
}

// These are the layouts the pixel loop can expand: 1 bit in up to four planes, 2 or 4 bits packed
// in one plane, or 8 bits as one indexed plane or three or four colour planes.
bool SupportedLayout(const PcxHeader& h) {
    switch (h.bitsPerPixel) {
        case 1:
            return h.planes >= 1 && h.planes <= 4;
        case 2:
        case 4:
            return h.planes == 1;
        case 8:
            return h.planes == 1 || h.planes == 3 || h.planes == 4;
        default:
            return false;
    }
}

// The pixel stream, expanded one line at a time: memory follows the picture, not the stream.
class LineReader {
  public:
    LineReader(bool runLength, const std::uint8_t* in, std::size_t size)
        : runLength_(runLength), in_(in), size_(size) {}

    // Fills `line` whole; false when the stream ends first.
    bool Next(std::vector<std::uint8_t>& line) {
        const std::size_t total = line.size();
        if (!runLength_) {
            if (size_ - pos_ < total) {
                return false;
            }
            std::copy(in_ + pos_, in_ + pos_ + total, line.begin());
            pos_ += total;
            return true;
        }
        std::size_t filled = 0;
        while (filled < total) {
            // A byte with both top bits set is a count in its low six bits followed by the value,
            // so 0xC5 0x7F gives five 0x7F bytes; any other byte stands for itself once. pending_
            // and value_ outlive the call, so a run's remainder starts the next line.
            if (pending_ == 0) {
                if (pos_ >= size_) {
                    return false;
                }
                value_ = in_[pos_++];
                pending_ = 1;
                if ((value_ & 0xC0) == 0xC0) {
                    pending_ = value_ & 0x3F;
                    if (pos_ >= size_) {
                        return false;
                    }
                    value_ = in_[pos_++];
                }
            }
            // Runs may cross line ends; what the last one gives beyond the picture is dropped.
            const std::size_t take = std::min(pending_, total - filled);
            std::fill_n(line.begin() + static_cast<std::ptrdiff_t>(filled), take, value_);
            filled += take;
            pending_ -= take;
        }
        return true;
    }

  private:
    bool runLength_;
    const std::uint8_t* in_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t pending_ = 0;
    std::uint8_t value_ = 0;
};

using Palette = std::array<std::array<std::uint8_t, 3>, 256>;

// Entries 16 to 255 stay black; only the sixteen triples at header offset 16 are copied.
Palette HeaderPalette(const PcxHeader& h) {
    Palette palette{};
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) {
            palette[i][c] = h.palette16[i * 3 + c];
        }
    }
    return palette;
}

}  // namespace

RgbaPicture DecodePcx(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
    PcxHeader h;
    if (data == nullptr || !ReadHeader(data, size, h) || !SupportedLayout(h)) {
        return {};
    }
    // Both factors are at most 65536, so the 64-bit product cannot overflow.
    const std::uint64_t pixels = static_cast<std::uint64_t>(h.width) * h.height;
    if (pixels > maxPixels) {
        return {};
    }
    // These are the bytes one plane line needs: 639 pixels at 1 bit give (639 + 7) / 8 = 80. Bytes
    // beyond this in bytesPerLine are padding the loop never reads.
    const std::uint64_t minLine = (static_cast<std::uint64_t>(h.width) * h.bitsPerPixel + 7) / 8;
    if (h.bytesPerLine < minLine) {
        return {};
    }

    // 256-colour pictures keep their palette after the pixel data.
    std::size_t dataEnd = size;
    Palette palette = HeaderPalette(h);
    const bool tailPalette = h.bitsPerPixel == 8 && h.planes == 1;
    if (tailPalette) {
        // The tail palette counts only when a 0x0C byte stands exactly 769 bytes from the end;
        // without it the pixel bytes are shown as greys.
        if (size >= kHeaderSize + kTailPaletteSize && data[size - kTailPaletteSize] == 0x0C) {
            dataEnd = size - kTailPaletteSize;
            const std::uint8_t* entries = data + dataEnd + 1;
            for (int i = 0; i < 256; ++i) {
                for (int c = 0; c < 3; ++c) {
                    palette[i][c] = entries[i * 3 + c];
                }
            }
        } else {
            for (int i = 0; i < 256; ++i) {
                palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                              static_cast<std::uint8_t>(i)};
            }
        }
    }
    // Single-plane 1-bit pictures are black and white whatever the header palette holds.
    if (h.bitsPerPixel == 1 && h.planes == 1) {
        palette[0] = {0, 0, 0};
        palette[1] = {255, 255, 255};
    }

    const std::uint64_t stride = static_cast<std::uint64_t>(h.bytesPerLine) * h.planes;
    const std::uint64_t total = stride * h.height;
    const std::size_t inSize = dataEnd - kHeaderSize;
    // A two-byte run gives at most 63 bytes: a stream too short for the picture is refused
    // before the picture is allocated. Beyond the picture, one line is held at a time.
    if (total > static_cast<std::uint64_t>(inSize) * 32) {
        return {};
    }
    LineReader reader(h.encoding == 1, data + kHeaderSize, inSize);
    std::vector<std::uint8_t> lineBuffer(static_cast<std::size_t>(stride));

    RgbaPicture picture;
    picture.width = static_cast<int>(h.width);
    picture.height = static_cast<int>(h.height);
    picture.rgba.resize(static_cast<std::size_t>(pixels * 4));
    const std::size_t lineBytes = h.bytesPerLine;
    std::uint8_t* out = picture.rgba.data();
    for (std::int64_t y = 0; y < h.height; ++y) {
        if (!reader.Next(lineBuffer)) {
            return {};
        }
        const std::uint8_t* line = lineBuffer.data();
        for (std::int64_t x = 0; x < h.width; ++x, out += 4) {
            // Planes are red, green, blue and, when there are four, alpha; with three planes each
            // pixel is opaque.
            if (h.bitsPerPixel == 8 && h.planes >= 3) {
                out[0] = line[x];
                out[1] = line[lineBytes + x];
                out[2] = line[2 * lineBytes + x];
                out[3] = h.planes == 4 ? line[3 * lineBytes + x] : 255;
                continue;
            }
            unsigned index = 0;
            if (h.bitsPerPixel == 1) {
                // One bit a plane, the first plane the lowest bit.
                for (int p = 0; p < h.planes; ++p) {
                    // Four planes with bits 1, 0, 1, 1 give index 0b1101, which is 13.
                    const std::uint8_t byte = line[p * lineBytes + static_cast<std::size_t>(x / 8)];
                    index |= ((byte >> (7 - x % 8)) & 1u) << p;
                }
            } else {
                const int perByte = 8 / h.bitsPerPixel;
                const std::uint8_t byte = line[static_cast<std::size_t>(x / perByte)];
                // Pixels are packed from the high bits. At 4 bits, x = 3 reads the low nibble of
                // byte 1 (shift 0); at 2 bits, x = 0 reads bits 7-6 (shift 6).
                const int shift = 8 - h.bitsPerPixel * (static_cast<int>(x % perByte) + 1);
                index = (byte >> shift) & ((1u << h.bitsPerPixel) - 1);
            }
            out[0] = palette[index][0];
            out[1] = palette[index][1];
            out[2] = palette[index][2];
            out[3] = 255;
        }
    }
    return picture;
}

}  // namespace quill
