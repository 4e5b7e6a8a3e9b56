// The window's two pictures: the background with its image areas, buttons and footnote, and the
// merge button. They are painted for the screen's device pixel ratio, so that captions and lines
// stay sharp on a HiDPI screen; the sizes below are in device-independent pixels.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>

namespace quill {

inline constexpr QSize kBackgroundPictureSize(835, 519);
inline constexpr QSize kMergeButtonPictureSize(100, 38);

// The colour the background picture is painted on; whatever of the window it does not cover
// shows this colour too.
QColor BackgroundColour();

QImage PaintBackgroundPicture(qreal devicePixelRatio = 1.0);
QImage PaintMergeButtonPicture(qreal devicePixelRatio = 1.0);

}  // namespace quill
