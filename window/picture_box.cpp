#include "window/picture_box.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QUrl>
#include <algorithm>
#include <cstring>

#include "app/picture_decode.h"
#include "window/picture_layout.h"

namespace quill {
namespace {

QImage FromRgba(const RgbaPicture& picture) {
    if (picture.Empty()) {
        return {};
    }
    QImage image(picture.width, picture.height, QImage::Format_RGBA8888);
    if (image.isNull()) {
        return {};
    }
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 4;
    for (int y = 0; y < picture.height; ++y) {
        std::memcpy(image.scanLine(y), picture.rgba.data() + rowBytes * y, rowBytes);
    }
    return image;
}

// Qt's readers refuse any picture above their allocation limit (128 MiB by default, about
// 33 megapixels of 32-bit pixels); ours is kMaxPicturePixels, for every kind alike. The limit is
// Qt's global one, so it also holds for the GIFs a QMovie plays.
void UsePictureAllocationLimit() {
    static const bool applied = [] {
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        QImageReader::setAllocationLimit(
            static_cast<int>((kMaxPicturePixels * 4 + kMiB - 1) / kMiB));
        return true;
    }();
    (void)applied;
}

QImage ReadWithQt(const Bytes& bytes, const char* format) {
    UsePictureAllocationLimit();
    QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, format);
    reader.setDecideFormatFromContent(false);
    // A phone's portrait photo is stored on its side with an EXIF orientation; the user expects
    // it upright, and the face service turns it the same way before it finds the face.
    reader.setAutoTransform(std::strcmp(format, "jpeg") == 0);
    // Refused on its header where the reader can tell the size without decoding.
    const QSize declared = reader.size();
    if (declared.isValid() &&
        static_cast<std::uint64_t>(declared.width()) * declared.height() > kMaxPicturePixels) {
        return {};
    }
    QImage image = reader.read();
    if (!image.isNull() &&
        static_cast<std::uint64_t>(image.width()) * image.height() > kMaxPicturePixels) {
        return {};
    }
    return image;
}

bool HasLocalFile(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) {
        return false;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            return true;
        }
    }
    return false;
}

}  // namespace

QImage DecodeStillPicture(const Bytes& bytes) {
    switch (DetectPictureKind(bytes.data(), bytes.size())) {
        case PictureKind::Png:
            return FromRgba(DecodePng(bytes.data(), bytes.size()));
        case PictureKind::Pcx:
            return FromRgba(DecodePcx(bytes.data(), bytes.size()));
        case PictureKind::Jpeg:
            return ReadWithQt(bytes, "jpeg");
        case PictureKind::Bmp:
            // Qt's reader scales masks wider than 8 bits to nothing: deep-colour BMPs are black.
            if (IsMaskedBmp(bytes.data(), bytes.size())) {
                return FromRgba(DecodeMaskedBmp(bytes.data(), bytes.size()));
            }
            return ReadWithQt(bytes, "bmp");
        case PictureKind::Icon:
            return ReadWithQt(bytes, "ico");
        case PictureKind::Cursor:
            return ReadWithQt(bytes, "cur");
        case PictureKind::Gif:
            return ReadWithQt(bytes, "gif");
        case PictureKind::None:
            break;
    }
    return {};
}

PictureBoxWidget::PictureBoxWidget(QWidget* parent)
    : QWidget(parent), frameColor_(palette().color(QPalette::Dark)) {}

PictureBoxWidget::~PictureBoxWidget() = default;

void PictureBoxWidget::Clear() {
    if (movie_) {
        movie_->stop();
    }
    movie_.reset();
    movieDevice_.reset();
    movieBytes_.clear();
    bytes_.clear();
    still_ = QImage();
    scaled_ = QImage();
    scaledFrom_ = 0;
    faces_.clear();
    facesImageSize_ = QSize();
    markedFace_ = -1;
    setFocusPolicy(Qt::NoFocus);
}

void PictureBoxWidget::SetPictureBytes(const Bytes& bytes) {
    Clear();
    if (DetectPictureKind(bytes.data(), bytes.size()) == PictureKind::Gif) {
        UsePictureAllocationLimit();
        movieBytes_ = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size()));
        movieDevice_ = std::make_unique<QBuffer>(&movieBytes_);
        movieDevice_->open(QIODevice::ReadOnly);
        movie_ = std::make_unique<QMovie>(movieDevice_.get(), QByteArray("gif"));
        const bool firstFrame =
            movie_->isValid() && movie_->jumpToFrame(0) && !movie_->currentImage().isNull();
        if (firstFrame && movie_->frameCount() > 1) {
            connect(movie_.get(), &QMovie::frameChanged, this, [this] { update(); });
            movie_->start();
        } else {
            if (firstFrame) {
                still_ = movie_->currentImage();
            }
            movie_.reset();
            movieDevice_.reset();
            movieBytes_.clear();
        }
    } else {
        still_ = DecodeStillPicture(bytes);
    }
    if (HasPicture()) {
        bytes_ = bytes;
    }
    update();
    emit PictureChanged();
}

bool PictureBoxWidget::HasPicture() const {
    return !CurrentFrame().isNull();
}

bool PictureBoxWidget::IsAnimated() const {
    return movie_ != nullptr;
}

QImage PictureBoxWidget::CurrentFrame() const {
    return movie_ ? movie_->currentImage() : still_;
}

void PictureBoxWidget::SetFrameColor(const QColor& color) {
    frameColor_ = color;
    update();
}

bool PictureBoxWidget::AttachDropTarget(DropHandler handler) {
    if (dropHandler_ || !handler) {
        return false;
    }
    dropHandler_ = std::move(handler);
    setAcceptDrops(true);
    return true;
}

QRect PictureBoxWidget::ClientRect() const {
    return rect().adjusted(1, 1, -1, -1);
}

QRect PictureBoxWidget::PictureRect() const {
    const QRect client = ClientRect();
    const QImage frame = CurrentFrame();
    if (frame.isNull() || !client.isValid()) {
        return {};
    }
    const FitRect fit = FitPicture(client.width(), client.height(), frame.width(), frame.height());
    if (fit.width <= 0 || fit.height <= 0) {
        return {};
    }
    return {client.x() + fit.x, client.y() + fit.y, fit.width, fit.height};
}

void PictureBoxWidget::SetFaces(const QList<QRect>& faces, const QSize& imageSize, int marked) {
    if (faces.isEmpty() || imageSize.isEmpty()) {
        faces_.clear();
        facesImageSize_ = QSize();
        markedFace_ = -1;
    } else {
        faces_ = faces;
        facesImageSize_ = imageSize;
        markedFace_ = marked >= 0 && marked < faces.size() ? marked : -1;
    }
    // In the Tab order only while there are faces to go round.
    setFocusPolicy(faces_.isEmpty() ? Qt::NoFocus : Qt::StrongFocus);
    update();
}

QRect PictureBoxWidget::FaceOutlineRect(int index) const {
    const QRect shown = PictureRect();
    if (index < 0 || index >= faces_.size() || shown.isEmpty() || facesImageSize_.isEmpty()) {
        return {};
    }
    const QRect& face = faces_[index];
    const double sx = static_cast<double>(shown.width()) / facesImageSize_.width();
    const double sy = static_cast<double>(shown.height()) / facesImageSize_.height();
    const QPoint topLeft(shown.x() + qRound(face.x() * sx), shown.y() + qRound(face.y() * sy));
    const QPoint bottomRight(shown.x() + qRound((face.x() + face.width()) * sx),
                             shown.y() + qRound((face.y() + face.height()) * sy));
    // At least a few pixels, so that a tiny face can still be seen and clicked.
    QRect outline(topLeft, QSize(std::max(4, bottomRight.x() - topLeft.x()),
                                 std::max(4, bottomRight.y() - topLeft.y())));
    return outline & shown;
}

int PictureBoxWidget::FaceAt(const QPoint& point) const {
    int found = -1;
    qint64 foundArea = 0;
    for (int i = 0; i < faces_.size(); ++i) {
        const QRect outline = FaceOutlineRect(i);
        const qint64 area = qint64{outline.width()} * outline.height();
        if (outline.contains(point) && (found < 0 || area < foundArea)) {
            found = i;
            foundArea = area;
        }
    }
    return found;
}

void PictureBoxWidget::PaintFaces(QPainter& painter) const {
    // Thin outlines in the window's own colours: the lavender of the frames over a dark line
    // that keeps them apart from light skin, and the notice's red for the face a merge takes.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < faces_.size(); ++i) {
            const bool marked = i == markedFace_;
            if (marked != (pass == 1)) {
                continue;  // the marked face is drawn last, on top
            }
            const QRect outline = FaceOutlineRect(i);
            if (outline.isEmpty()) {
                continue;
            }
            painter.setPen(QPen(QColor(68, 68, 68), 1));
            painter.drawRect(outline.adjusted(-1, -1, 0, 0));
            painter.setPen(QPen(marked ? QColor(255, 0, 0) : frameColor_, 1));
            painter.drawRect(outline.adjusted(0, 0, -1, -1));
            if (marked) {
                painter.drawRect(outline.adjusted(1, 1, -2, -2));
            }
        }
    }
    painter.restore();
}

void PictureBoxWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect client = ClientRect();
    painter.fillRect(client, palette().color(QPalette::Button));
    const QImage frame = CurrentFrame();
    if (!frame.isNull() && client.isValid()) {
        const FitRect fit =
            FitPicture(client.width(), client.height(), frame.width(), frame.height());
        if (fit.width > 0 && fit.height > 0) {
            // Scaled down for the screen's pixels, not the window's, so that a HiDPI screen
            // shows all the detail it can; never beyond the picture's own pixels.
            const QSize size(fit.width, fit.height);
            const QSize device =
                (QSizeF(size) * devicePixelRatioF()).toSize().boundedTo(frame.size());
            if (scaledFrom_ != frame.cacheKey() || scaled_.size() != device) {
                scaled_ = frame.size() == device ? frame
                                                 : frame.scaled(device, Qt::IgnoreAspectRatio,
                                                                Qt::SmoothTransformation);
                scaledFrom_ = frame.cacheKey();
            }
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint(client.x() + fit.x, client.y() + fit.y), size), scaled_);
            PaintFaces(painter);
        }
    }
    if (hasFocus()) {
        // Where the arrow keys go: a dotted line just inside the frame.
        painter.setPen(QPen(frameColor_, 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
    // Filled, not stroked: one pixel wide at any device pixel ratio, with no gap inside it.
    const QRect all = rect();
    painter.fillRect(QRect(all.left(), all.top(), all.width(), 1), frameColor_);
    painter.fillRect(QRect(all.left(), all.bottom(), all.width(), 1), frameColor_);
    painter.fillRect(QRect(all.left(), all.top(), 1, all.height()), frameColor_);
    painter.fillRect(QRect(all.right(), all.top(), 1, all.height()), frameColor_);
}

void PictureBoxWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int face = FaceAt(event->position().toPoint());
        if (face >= 0) {
            emit FacePicked(face);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void PictureBoxWidget::keyPressEvent(QKeyEvent* event) {
    const int count = static_cast<int>(faces_.size());
    int step = 0;
    switch (event->key()) {
        case Qt::Key_Right:
        case Qt::Key_Down:
            step = 1;
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
            step = -1;
            break;
        default:
            break;
    }
    if (step == 0 || count == 0 || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    // From the marked face on, round the list; with none marked the first step lands on an end.
    const int from = markedFace_ >= 0 ? markedFace_ : (step > 0 ? -1 : 0);
    emit FacePicked(((from + step) % count + count) % count);
    event->accept();
}

void PictureBoxWidget::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void PictureBoxWidget::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void PictureBoxWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (dropHandler_ && HasLocalFile(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PictureBoxWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (dropHandler_ && HasLocalFile(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PictureBoxWidget::dropEvent(QDropEvent* event) {
    if (!dropHandler_ || !HasLocalFile(event->mimeData())) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            paths.append(url.toLocalFile());
        }
    }
    event->acceptProposedAction();
    // Handled once the drop has finished, so the program the files came from is not held up
    // while the handler checks them (and perhaps waits in a modal box).
    QMetaObject::invokeMethod(
        this, [this, paths] { dropHandler_(paths); }, Qt::QueuedConnection);
}

}  // namespace quill
