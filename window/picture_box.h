// A picture box: a thin border around a button-face client area that shows a picture set from
// bytes, fitted (never enlarged, centred). Animated GIFs play. It can take dropped files.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>
#include <QMovie>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "text/text.h"

namespace quill {

// Decodes a still picture by the kind its first bytes name; a null image when the bytes are
// no picture this box shows. GIFs decode to their first frame.
QImage DecodeStillPicture(const Bytes& bytes);

class PictureBoxWidget : public QWidget {
    Q_OBJECT
  public:
    explicit PictureBoxWidget(QWidget* parent = nullptr);
    ~PictureBoxWidget() override;

    // Drops the current picture, then shows what the bytes decode to; no bytes, or bytes that
    // do not decode, leave the box empty.
    void SetPictureBytes(const Bytes& bytes);
    bool HasPicture() const;
    bool IsAnimated() const;
    // The frame shown now; null when empty.
    QImage CurrentFrame() const;
    // The bytes the shown picture was set from, exactly as they came; none when empty.
    const Bytes& PictureBytes() const { return bytes_; }

    // Outlines over the fitted picture: `faces` in the pixels of a `imageSize` picture (the
    // size the face service decoded, scaled to the shown one), `marked` the face set apart, -1
    // for none. No faces remove them; so does every new picture. A box with faces takes the
    // focus, by Tab or a click, and its arrow keys go round them.
    void SetFaces(const QList<QRect>& faces, const QSize& imageSize, int marked);
    const QList<QRect>& Faces() const { return faces_; }
    int MarkedFace() const { return markedFace_; }
    // Where face `index` lies in the box, in its own coordinates; empty when not shown.
    QRect FaceOutlineRect(int index) const;
    // The face whose outline holds `point` (the smallest, where outlines nest); -1 for none.
    int FaceAt(const QPoint& point) const;

    void SetFrameColor(const QColor& color);
    QColor FrameColor() const { return frameColor_; }

    using DropHandler = std::function<void(const QStringList& paths)>;
    // Makes the box a drop target for files. False when it already is one.
    bool AttachDropTarget(DropHandler handler);

  signals:
    // After every setting of the picture, whether or not the box now shows one.
    void PictureChanged();
    // A left click inside a face outline, or an arrow key while the box has focus and faces.
    void FacePicked(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void Clear();
    QRect ClientRect() const;
    // Where the picture is drawn in the box; empty without one.
    QRect PictureRect() const;
    void PaintFaces(QPainter& painter) const;

    QColor frameColor_;
    Bytes bytes_;
    QImage still_;
    // Declared in this order so the movie goes before the device and bytes it reads.
    QByteArray movieBytes_;
    std::unique_ptr<QBuffer> movieDevice_;
    std::unique_ptr<QMovie> movie_;
    // The last scaled frame, kept while frame and size stay the same.
    QImage scaled_;
    qint64 scaledFrom_ = 0;
    DropHandler dropHandler_;
    QList<QRect> faces_;
    QSize facesImageSize_;
    int markedFace_ = -1;
};

}  // namespace quill
