/*
 * Works out where a picture goes inside a client area: kept at its own size when it fits, else
 * shrunk to the largest size that keeps its shape, and centred either way. A zero or negative size
 * on either side yields an all-zero rect.
 */
#include "window/picture_layout.h"

#include <cstdint>

namespace quill {

FitRect FitPicture(int clientWidth, int clientHeight, int pictureWidth, int pictureHeight) {
    if (clientWidth <= 0 || clientHeight <= 0 || pictureWidth <= 0 || pictureHeight <= 0) {
        return {};
    }
    std::int64_t width = pictureWidth;
    std::int64_t height = pictureHeight;
    // Say a 400x300 picture goes in a 200x100 client: 200*300 = 60000 is not at most 100*400 =
    // 40000, so height is 100 and width is 400*100/300 = 133, giving x = 33 and y = 0.
    if (width > clientWidth || height > clientHeight) {
        // Integer cross-multiplication keeps the limiting side exact; the other is truncated.
        if (std::int64_t{clientWidth} * pictureHeight <=
            std::int64_t{clientHeight} * pictureWidth) {
            width = clientWidth;
            height = std::int64_t{pictureHeight} * clientWidth / pictureWidth;
        } else {
            height = clientHeight;
            width = std::int64_t{pictureWidth} * clientHeight / pictureHeight;
        }
    }
    FitRect rect;
    rect.width = static_cast<int>(width);
    rect.height = static_cast<int>(height);
    rect.x = static_cast<int>((clientWidth - width) / 2);
    rect.y = static_cast<int>((clientHeight - height) / 2);
    return rect;
}

}  // namespace quill
