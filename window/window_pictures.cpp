#include "window/window_pictures.h"

#include <QFont>
#include <QPainter>
#include <QStringList>
#include <cmath>

#include "app/texts.h"

namespace quill {
namespace {

const QColor kBackground(52, 52, 52);
const QColor kLightArea(238, 239, 244);
const QColor kPanel(68, 68, 68);
const QColor kButtonFill(14, 13, 14);
const QColor kFootnote(170, 170, 170);

// The CJK faces the set-up installs come first, so the captions look the same everywhere.
QFont CaptionFont(int pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback"), QStringLiteral("Sans Serif")});
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// A dark button of 100 x 38 with its one-pixel frame and a white caption. The frame is filled,
// not stroked, so that it covers whole device pixels at any ratio.
void PaintButton(QPainter& painter, const QRect& area, const QColor& frame,
                 const QString& caption) {
    painter.fillRect(area, frame);
    painter.fillRect(area.adjusted(1, 1, -1, -1), kButtonFill);
    painter.setPen(Qt::white);
    painter.setFont(CaptionFont(15));
    painter.drawText(area, Qt::AlignCenter, caption);
}

void PaintButtonRow(QPainter& painter, int top) {
    const QColor frame(102, 102, 102);
    PaintButton(painter, QRect(28, top, 100, 38), frame, QString::fromUtf8(kUrlButtonText));
    PaintButton(painter, QRect(184, top, 100, 38), frame, QString::fromUtf8(kLocalButtonText));
    painter.setPen(QColor(200, 200, 200));
    painter.setFont(CaptionFont(14));
    painter.drawText(QRect(128, top, 56, 38), Qt::AlignCenter, QString::fromUtf8(kButtonsOrText));
}

// An opaque image of `size` device-independent pixels at `ratio`; a painter on it draws in
// device-independent pixels.
QImage BlankPicture(QSize size, qreal ratio) {
    if (!(ratio > 0)) {
        ratio = 1.0;
    }
    QImage image(static_cast<int>(std::ceil(size.width() * ratio)),
                 static_cast<int>(std::ceil(size.height() * ratio)), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(kBackground);
    return image;
}

}  // namespace

QColor BackgroundColour() {
    return kBackground;
}

QImage PaintBackgroundPicture(qreal devicePixelRatio) {
    QImage image = BlankPicture(kBackgroundPictureSize, devicePixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);

    painter.fillRect(QRect(28, 28, 256, 160), kLightArea);
    painter.fillRect(QRect(28, 265, 256, 160), kLightArea);
    PaintButtonRow(painter, 203);
    PaintButtonRow(painter, 440);

    painter.fillRect(QRect(314, 28, 494, 450), kPanel);
    painter.fillRect(QRect(314, 98, 494, 310), kLightArea);

    painter.setPen(kFootnote);
    painter.setFont(CaptionFont(12));
    painter.drawText(QRect(28, 497, 780, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8(kFootnoteText));
    return image;
}

QImage PaintMergeButtonPicture(qreal devicePixelRatio) {
    QImage image = BlankPicture(kMergeButtonPictureSize, devicePixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    PaintButton(painter, QRect(0, 0, 100, 38), QColor(102, 103, 102),
                QString::fromUtf8(kMergeButtonText));
    return image;
}

}  // namespace quill
