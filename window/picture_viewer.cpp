/*
 * A top-level window shows one picture at a zoom, either fitted to its viewport or set by the user
 * through keys, the wheel, a double click or the context menu. zoom_ counts device pixels per
 * picture pixel, so 1.0 shows every pixel once on a HiDPI screen. fitted_ decides whether Relayout
 * recomputes the zoom from the viewport size; ZoomAround clears it and lets scroll bars appear,
 * FitToWindow sets it and hides them. Relayout must run after any change of picture, zoom or size,
 * because PictureArea, the paint code and panning all read the scroll bar ranges and values it
 * sets. Zooming below 1.0 draws a cached, smoothly reduced copy.
 */
#include "window/picture_viewer.h"

#include <QAction>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/texts.h"
#include "window/gbk_qstring.h"

namespace quill {
namespace {

// Painted under the whole viewport, so the margins around a centred picture are this colour.
const QColor kViewerBackground(40, 40, 40);
constexpr QSize kSmallestWindow(320, 240);
// The share of the screen a newly opened viewer may take, leaving room for its frame.
constexpr double kScreenShare = 0.9;

}  // namespace

// As a Qt::Window the viewer is its own top-level window, but it still has `owner` as its QObject
// parent and is deleted with it.
PictureViewer::PictureViewer(QWidget* owner) : QAbstractScrollArea(owner) {
    setWindowFlag(Qt::Window);
    // Closing the main window ends the program, whatever viewers are open.
    setAttribute(Qt::WA_QuitOnClose, false);
    setObjectName(QStringLiteral("pictureViewer"));
    setFrameShape(QFrame::NoFrame);
    setMinimumSize(160, 120);
    // The right-click menu lists the actions added below, so every shortcut is also a menu item.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Several keys per action, so plain + and Ctrl+= zoom as well as the platform's standard zoom
    // key.
    AddAction(kZoomInItem,
              {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal),
               QKeySequence(Qt::Key_Plus)},
              &PictureViewer::ZoomIn);
    AddAction(kZoomOutItem, {QKeySequence(QKeySequence::ZoomOut), QKeySequence(Qt::Key_Minus)},
              &PictureViewer::ZoomOut);
    AddAction(kFitItem, {QKeySequence(Qt::Key_F)}, &PictureViewer::FitToWindow);
    AddAction(kActualSizeItem, {QKeySequence(Qt::CTRL | Qt::Key_0), QKeySequence(Qt::Key_1)},
              &PictureViewer::ActualSize);
    // Sets the close item apart from the zoom items in the context menu.
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    auto* close = new QAction(Utf8(kCloseViewerItem), this);
    close->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);
}

PictureViewer::~PictureViewer() = default;

// The action is owned by the viewer and added to it, so its shortcuts work while the window is
// active and it shows in the context menu.
QAction* PictureViewer::AddAction(const char* text, const QList<QKeySequence>& keys,
                                  void (PictureViewer::*slot)()) {
    auto* action = new QAction(Utf8(text), this);
    action->setShortcuts(keys);
    connect(action, &QAction::triggered, this, slot);
    addAction(action);
    return action;
}

// Any cached reduction belonged to the old picture. A user-set zoom is kept but clamped to the new
// picture's range; a fitted one is recomputed in Relayout.
void PictureViewer::SetPicture(const QImage& picture, const QString& caption) {
    picture_ = picture;
    caption_ = caption;
    reduced_ = QImage();
    reducedZoom_ = 0.0;
    if (!fitted_) {
        zoom_ = std::clamp(zoom_, std::min(kMinZoom, FitZoom()), kMaxZoom);
    }
    Relayout();
}

// Sizes and centres the window only when it is not yet shown, then always refits. With a device
// pixel ratio of 2 and a 4000x3000 picture the natural size is 2000x1500; in a 1920x1040 available
// area the room is 1728x936, the scale is 0.624, and the window becomes 1248x936.
void PictureViewer::Present() {
    QWidget* owner = parentWidget();
    QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect available =
        screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    if (!isVisible() && !picture_.isNull()) {
        const QSizeF natural = QSizeF(picture_.size()) / ratio;
        const QSizeF room = QSizeF(available.size()) * kScreenShare;
        const double scale =
            std::min({1.0, room.width() / natural.width(), room.height() / natural.height()});
        QSize client(static_cast<int>(std::ceil(natural.width() * scale)),
                     static_cast<int>(std::ceil(natural.height() * scale)));
        client = client.expandedTo(kSmallestWindow).boundedTo(available.size());
        resize(client);
        move(available.center() - QPoint(client.width() / 2, client.height() / 2));
    }
    FitToWindow();
    show();
    raise();
    activateWindow();
}

double PictureViewer::Ratio() const {
    return viewport()->devicePixelRatioF();
}

// The largest zoom at which the whole picture fits the viewport's device pixels, capped at 1.0 so
// it never enlarges. An 800x600 viewport at ratio 1.5 is 1200x900 device pixels; a 2400x1200
// picture gives min(1, 0.5, 0.75) = 0.5.
double PictureViewer::FitZoom() const {
    const QSize view = viewport()->size();
    if (picture_.isNull() || view.isEmpty()) {
        return 1.0;
    }
    return std::min({1.0, Ratio() * view.width() / picture_.width(),
                     Ratio() * view.height() / picture_.height()});
}

// In logical pixels: picture pixels times the zoom, divided by the device pixel ratio.
QSizeF PictureViewer::ContentSize() const {
    return QSizeF(picture_.size()) * (zoom_ / Ratio());
}

// Centred on an axis where the content is smaller than the view; otherwise shifted left or up by
// that axis's scroll value.
QRectF PictureViewer::PictureArea() const {
    const QSizeF content = ContentSize();
    const QSize view = viewport()->size();
    // Whole pixels, so that a reduced picture is drawn without resampling again.
    const double x = content.width() < view.width()
                         ? std::round((view.width() - content.width()) / 2)
                         : -horizontalScrollBar()->value();
    const double y = content.height() < view.height()
                         ? std::round((view.height() - content.height()) / 2)
                         : -verticalScrollBar()->value();
    return QRectF(QPointF(x, y), content);
}

bool PictureViewer::Pannable() const {
    return horizontalScrollBar()->maximum() > 0 || verticalScrollBar()->maximum() > 0;
}

// Each range is the rounded-up content size less the view size: content 1500.4 wide in an 800 wide
// view gives a maximum of 701. Single steps are a twentieth of the view.
void PictureViewer::Relayout() {
    if (fitted_) {
        zoom_ = FitZoom();
    }
    const QSizeF content = ContentSize();
    const QSize view = viewport()->size();
    QScrollBar* across = horizontalScrollBar();
    QScrollBar* down = verticalScrollBar();
    across->setRange(0, std::max(0, static_cast<int>(std::ceil(content.width())) - view.width()));
    across->setPageStep(std::max(1, view.width()));
    across->setSingleStep(std::max(1, view.width() / 20));
    down->setRange(0, std::max(0, static_cast<int>(std::ceil(content.height())) - view.height()));
    down->setPageStep(std::max(1, view.height()));
    down->setSingleStep(std::max(1, view.height() / 20));
    // Left alone during a pan, so the closed hand stays until the button is released.
    if (!panning_) {
        viewport()->setCursor(Pannable() ? Qt::OpenHandCursor : Qt::ArrowCursor);
    }
    UpdateTitle();
    viewport()->update();
}

// Fills the title's placeholders in turn with the caption, the picture's width and height, and the
// zoom as a rounded percentage.
void PictureViewer::UpdateTitle() {
    setWindowTitle(Utf8(kViewerTitle)
                       .arg(caption_)
                       .arg(picture_.width())
                       .arg(picture_.height())
                       .arg(static_cast<int>(std::lround(zoom_ * 100))));
}

// Keeps the picture point under `anchor` in place. The point is taken with the old zoom and area
// before anything changes. Relayout must come before the scroll values are set, or the old ranges
// would clamp them. With anchor x 400, area x -100, ratio 1 and zoom 1, the point is 500; at zoom
// 2 the scroll value becomes 500*2-400 = 600, which puts that point back under x 400.
void PictureViewer::ZoomAround(double zoom, QPointF anchor) {
    if (picture_.isNull()) {
        return;
    }
    zoom = std::clamp(zoom, std::min(kMinZoom, FitZoom()), kMaxZoom);
    const QRectF area = PictureArea();
    const double ratio = Ratio();
    // The picture point under the anchor, in picture pixels.
    const QPointF at((anchor.x() - area.x()) * ratio / zoom_,
                     (anchor.y() - area.y()) * ratio / zoom_);
    fitted_ = false;
    zoom_ = zoom;
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Relayout();
    horizontalScrollBar()->setValue(
        static_cast<int>(std::lround(at.x() * zoom_ / ratio - anchor.x())));
    verticalScrollBar()->setValue(
        static_cast<int>(std::lround(at.y() * zoom_ / ratio - anchor.y())));
}

namespace {

// One step from `zoom`, stopping at the picture's own size on the way through it.
double Stepped(double zoom, double factor) {
    const double next = zoom * factor;
    // The 1e-9 margin lets a zoom already at 1.0 step past it instead of sticking there. From 0.9
    // with a factor of 1.25, next is 1.125, so the result is 1.0.
    if ((zoom < 1.0 - 1e-9 && next > 1.0) || (zoom > 1.0 + 1e-9 && next < 1.0)) {
        return 1.0;
    }
    return next;
}

}  // namespace

void PictureViewer::ZoomIn() {
    ZoomAround(Stepped(zoom_, kZoomStep), QRectF(viewport()->rect()).center());
}

void PictureViewer::ZoomOut() {
    ZoomAround(Stepped(zoom_, 1.0 / kZoomStep), QRectF(viewport()->rect()).center());
}

// One picture pixel to one device pixel, around the viewport's centre.
void PictureViewer::ActualSize() {
    ZoomAround(1.0, QRectF(viewport()->rect()).center());
}

void PictureViewer::FitToWindow() {
    fitted_ = true;
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Relayout();
}

// Below 1.0 the reduced copy is drawn as it is. Its device pixel ratio makes its logical size
// equal ContentSize, so no further scaling happens. The cache is rebuilt when the zoom or the
// picture changes.
void PictureViewer::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), kViewerBackground);
    if (picture_.isNull()) {
        return;
    }
    const QRectF area = PictureArea();
    if (zoom_ < 1.0) {
        // Reduced once per zoom with proper averaging; drawing it is then a plain copy.
        if (reducedZoom_ != zoom_ || reducedFrom_ != picture_.cacheKey() || reduced_.isNull()) {
            // At least one pixel, so a tiny zoom never asks for an empty image.
            const QSize size(std::max(1, static_cast<int>(std::lround(picture_.width() * zoom_))),
                             std::max(1, static_cast<int>(std::lround(picture_.height() * zoom_))));
            reduced_ = picture_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            reduced_.setDevicePixelRatio(Ratio());
            reducedZoom_ = zoom_;
            reducedFrom_ = picture_.cacheKey();
        }
        painter.drawImage(area.topLeft(), reduced_);
        return;
    }
    // Enlarged: only the part in view, with sharp pixels once they are clearly bigger.
    const QRectF visible = area & QRectF(event->rect());
    if (visible.isEmpty()) {
        return;
    }
    // Maps the visible part back into picture pixels. A 1000-wide picture drawn 2000 wide gives
    // 0.5 per pixel, so a visible edge 100 pixels into the area starts at source x 50. At 2x and
    // above, pixels are drawn without smoothing.
    const double perPixel = picture_.width() / area.width();
    const QRectF source((visible.x() - area.x()) * perPixel, (visible.y() - area.y()) * perPixel,
                        visible.width() * perPixel, visible.height() * perPixel);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, zoom_ < 2.0);
    painter.drawImage(visible, picture_, source);
}

// Refits when fitted, and in every case resizes the scroll ranges to the new viewport.
void PictureViewer::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    Relayout();
}

void PictureViewer::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0 || picture_.isNull()) {
        event->ignore();
        return;
    }
    // One notch is 120 units, so -240 zooms out by two steps. Fractional deltas from fine-grained
    // wheels give partial steps. Stepped still stops at 1.0 on the way through.
    ZoomAround(Stepped(zoom_, std::pow(kZoomStep, delta / 120.0)), event->position());
    event->accept();
}

void PictureViewer::mousePressEvent(QMouseEvent* event) {
    // A pan starts only when some scroll bar has room to move. It records the press point and the
    // scroll values, and later moves are measured from these.
    if (event->button() == Qt::LeftButton && Pannable()) {
        panning_ = true;
        panFrom_ = event->position().toPoint();
        scrollFrom_ = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void PictureViewer::mouseMoveEvent(QMouseEvent* event) {
    if (panning_) {
        const QPoint moved = event->position().toPoint() - panFrom_;
        // Dragging right lowers the scroll value so the picture follows the pointer. setValue
        // keeps the value within the range.
        horizontalScrollBar()->setValue(scrollFrom_.x() - moved.x());
        verticalScrollBar()->setValue(scrollFrom_.y() - moved.y());
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void PictureViewer::mouseReleaseEvent(QMouseEvent* event) {
    if (panning_ && event->button() == Qt::LeftButton) {
        panning_ = false;
        viewport()->setCursor(Pannable() ? Qt::OpenHandCursor : Qt::ArrowCursor);
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

// Toggles between the fitted view and actual size, taking the pointer as the anchor.
void PictureViewer::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // The first press may have started a pan; the second click only switches the view.
    panning_ = false;
    if (fitted_) {
        ZoomAround(1.0, event->position());
    } else {
        FitToWindow();
    }
    event->accept();
}

void PictureViewer::hideEvent(QHideEvent* event) {
    QAbstractScrollArea::hideEvent(event);
    // Closed, not just minimised: the picture may be large, and it comes again with the next
    // opening.
    if (!event->spontaneous()) {
        // Until the next SetPicture, paint draws only the background. A null reduced_ forces the
        // cache to be rebuilt whatever its stored key says.
        picture_ = QImage();
        reduced_ = QImage();
    }
}

// Repaints instead of shifting pixels, because PictureArea reads the scroll values directly.
void PictureViewer::scrollContentsBy(int, int) {
    viewport()->update();
}

}  // namespace quill
