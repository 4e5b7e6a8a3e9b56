// JPEG files that carry an EXIF orientation, made from any JPEG, as a phone writes them.
#pragma once

#include <cstdint>
#include <string>

namespace quill::test {

// `jpeg` with an APP1 "Exif" segment just after its start marker whose only tag is the
// orientation (1 to 8), little-endian like most phones, or big-endian.
inline std::string WithExifOrientation(std::string jpeg, int orientation, bool bigEndian = false) {
    const auto u16 = [bigEndian](std::uint16_t v) {
        return bigEndian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}
                         : std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    const auto u32 = [&u16, bigEndian](std::uint32_t v) {
        const auto high = static_cast<std::uint16_t>(v >> 16);
        const auto low = static_cast<std::uint16_t>(v & 0xFFFF);
        return bigEndian ? u16(high) + u16(low) : u16(low) + u16(high);
    };
    std::string tiff = bigEndian ? std::string("MM", 2) : std::string("II", 2);
    tiff += u16(42) + u32(8);               // the first directory follows the header
    tiff += u16(1);                         // one entry:
    tiff += u16(0x0112) + u16(3) + u32(1);  // orientation, SHORT, one value,
    tiff += u16(static_cast<std::uint16_t>(orientation)) + u16(0);  // left-aligned in 4 bytes
    tiff += u32(0);                                                 // no further directory
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += payload;
    jpeg.insert(2, segment);
    return jpeg;
}

}  // namespace quill::test
