// Where a picture goes in a box that shows it whole: the slot boxes and the merged box.
#pragma once

namespace quill {

// Where a picture of `pictureWidth` x `pictureHeight` goes in a client area: at its natural size
// when it fits, else scaled by the smaller of the two ratios with the sizes truncated; centred,
// and never enlarged.
struct FitRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const FitRect&) const = default;
};
FitRect FitPicture(int clientWidth, int clientHeight, int pictureWidth, int pictureHeight);

}  // namespace quill
