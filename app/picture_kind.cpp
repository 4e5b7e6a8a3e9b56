/*
 * Names a picture kind from its leading bytes, testing fixed signatures in order and returning the
 * first match; a null pointer, fewer than six bytes or no match give None.
 */
#include "app/picture_decode.h"

namespace quill {

PictureKind DetectPictureKind(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 6) {
        return PictureKind::None;
    }
    const auto at = [data](std::size_t i) { return data[i]; };
    if (at(0) == 0xFF && at(1) == 0xD8) {
        return PictureKind::Jpeg;
    }
    if (at(0) == 0x42 && at(1) == 0x4D) {
        return PictureKind::Bmp;
    }
    // Icon and cursor share zero bytes 0, 1 and 3 and differ only in byte 2.
    if (at(0) == 0x00 && at(1) == 0x00 && at(3) == 0x00) {
        if (at(2) == 0x01) {
            return PictureKind::Icon;
        }
        if (at(2) == 0x02) {
            return PictureKind::Cursor;
        }
    }
    if (at(0) == 0x47 && at(1) == 0x49 && at(2) == 0x46 && at(3) == 0x38 &&
        (at(4) == 0x37 || at(4) == 0x39) && at(5) == 0x61) {
        return PictureKind::Gif;
    }
    // One byte decides PCX, the same first byte DecodePcx's header check requires.
    if (at(0) == 0x0A) {
        return PictureKind::Pcx;
    }
    if (at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) {
        return PictureKind::Png;
    }
    return PictureKind::None;
}

}  // namespace quill
