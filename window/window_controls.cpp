#include "window/window_controls.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace quill {

PressArea::PressArea(QWidget* parent) : QWidget(parent) {
    // Tab reaches it, a click does not: the mouse user never sees a focus frame appear.
    setFocusPolicy(Qt::TabFocus);
}

void PressArea::SetTile(const QPixmap& tile) {
    tile_ = tile;
    update();
}

void PressArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && handler_) {
        event->accept();
        handler_();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PressArea::keyPressEvent(QKeyEvent* event) {
    const bool press = event->modifiers() == Qt::NoModifier ||
                       event->modifiers() == Qt::KeypadModifier;
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (press && !event->isAutoRepeat() && handler_) {
                event->accept();
                handler_();
                return;
            }
            break;
        default:
            break;
    }
    QWidget::keyPressEvent(event);
}

void PressArea::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void PressArea::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void PressArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!tile_.isNull()) {
        painter.drawTiledPixmap(rect(), tile_);
    }
    if (hasFocus()) {
        // The buttons are painted on a dark grey background: a light dashed frame inside the
        // area stands out on it and on the merge button's own picture.
        QPen pen(QColor(255, 214, 64), 2, Qt::DashLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
}

}  // namespace quill
