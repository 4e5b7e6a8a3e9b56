#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "app/picture_decode.h"

namespace quill {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t BigEndian(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
}

// Every chunk up to IEND must lie inside the bytes we hold, so that a truncated or lying file is
// refused before libpng is started at all. libpng does not reserve a chunk at its declared
// length: it checks each length against its per-chunk allocation cap (set below) first, and the
// ancillary chunks we ignore are skipped unread.
bool ChunksFitTheData(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
        return false;
    }
    std::size_t at = sizeof kSignature;
    while (size - at >= 12) {
        const std::uint64_t length = BigEndian(data + at);
        if (length > 0x7FFFFFFF || length + 12 > size - at) {
            return false;
        }
        const bool end = std::memcmp(data + at + 4, "IEND", 4) == 0;
        at += static_cast<std::size_t>(length) + 12;
        if (end) {
            return true;
        }
    }
    return false;
}

// Only what decides the pixels is read; every other ancillary chunk is skipped unread.
constexpr png_byte kIgnoredChunks[] =
    "bKGD\0cHRM\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
    "sBIT\0sCAL\0sPLT\0sTER\0tEXt\0tIME\0zTXt";

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (count > source->size - source->at) {
        png_error(png, "truncated");
    }
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

class ReadStruct {
  public:
    ReadStruct()
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning)),
          info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
    ~ReadStruct() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_;
    png_infop info_;
};

// Every object that outlives a longjmp here belongs to the caller, so none is skipped over.
bool ReadRgba(png_structp png, png_infop info, std::uint64_t maxPixels, RgbaPicture& picture,
              std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    // libpng's own limit of a million pixels a side stays: it bounds its row buffers.
    png_set_chunk_cache_max(png, 64);
    png_set_chunk_malloc_max(png, 1 << 20);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                                static_cast<int>(sizeof kIgnoredChunks / 5));
    png_read_info(png, info);

    const std::uint64_t width = png_get_image_width(png, info);
    const std::uint64_t height = png_get_image_height(png, info);
    if (width == 0 || height == 0 || width * height > maxPixels) {
        return false;
    }
    const int colorType = png_get_color_type(png, info);
    png_set_expand(png);  // palette and low bit depths to 8 bits, a transparent colour to alpha
    // Sixteen bits are scaled, never treated as linear light: 0x8080 is 128. A file that states
    // its gamma is still brought to sRGB below.
    png_set_scale_16(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_gray_to_rgb(png);
    }
    if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(png, info, PNG_INFO_tRNS) == 0) {
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != width * 4) {
        return false;
    }

    picture.rgba.resize(static_cast<std::size_t>(width * height * 4));
    rows.resize(static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = picture.rgba.data() + y * static_cast<std::size_t>(width) * 4;
    }
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    return true;
}

}  // namespace

RgbaPicture DecodePng(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
    if (data == nullptr || !ChunksFitTheData(data, size)) {
        return {};
    }
    try {
        ReadStruct read;
        if (read.png() == nullptr || read.info() == nullptr) {
            return {};
        }
        Source source{data, size, 0};
        png_set_read_fn(read.png(), &source, ReadBytes);
        RgbaPicture picture;
        std::vector<png_bytep> rows;
        if (!ReadRgba(read.png(), read.info(), maxPixels, picture, rows)) {
            return {};
        }
        return picture;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace quill
