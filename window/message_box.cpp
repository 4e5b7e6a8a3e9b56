#include "window/message_box.h"

#include "app/ui_port.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/texts.h"

namespace quill {
namespace {

constexpr int kTextWidth = 420;
// Past this, measuring the wrapped text costs more than it tells: the box takes its full height.
constexpr qsizetype kMeasuredLength = 8000;

QRect AvailableScreen(const QWidget* widget) {
    QScreen* screen =
        widget->screen() != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);
}

// The height at which `edit`, `width` wide, shows `text` whole without a scroll bar. Each line
// is laid out the way the edit lays out its blocks (its font and wrapping, at word boundaries
// where it can, inside the document margins); the edit also keeps a margin above the first line
// and one pixel free below the last.
int NeededHeight(const QPlainTextEdit& edit, const QString& text, int width) {
    const QTextDocument& document = *edit.document();
    const qreal margin = document.documentMargin();
    const qreal lineWidth = width - 2 * edit.frameWidth() - 2 * margin;
    qreal height = 0;
    for (const QString& paragraph : text.split(QChar('\n'))) {
        QTextLayout layout(paragraph, document.defaultFont());
        layout.setTextOption(document.defaultTextOption());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(lineWidth);
            height += line.height();
            if (line.leading() < 0) {
                height += std::ceil(line.leading());
            }
        }
        layout.endLayout();
    }
    return static_cast<int>(std::ceil(height + 2 * margin)) + 1 + 2 * edit.frameWidth();
}

QString ForDisplay(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    return text;
}

}  // namespace

MessageDialog::MessageDialog(const QString& text, int style, QWidget* parent)
    : QDialog(parent), style_(style) {
    setWindowTitle(QString::fromUtf8(kMessageCaption));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    QStyle::StandardPixmap standard = QStyle::SP_CustomBase;
    if (style == kStyleError) {
        standard = QStyle::SP_MessageBoxCritical;
    } else if (style == kStyleInformation) {
        standard = QStyle::SP_MessageBoxInformation;
    }
    if (standard != QStyle::SP_CustomBase) {
        const int side = this->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        icon->setPixmap(this->style()->standardIcon(standard, nullptr, this).pixmap(side, side));
    }
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    const QString shown = ForDisplay(text);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("text"));
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->viewport()->setAutoFillBackground(false);
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Measured with the font and frame it will be shown with.
    text_->ensurePolished();

    // As tall as the text, but never taller than most of the screen: the rest scrolls. A text
    // that fits gets no scroll bar at all, so none can take width from it and wrap it longer.
    const QRect screen = AvailableScreen(this);
    const int maxTextHeight = std::max(60, screen.height() * 2 / 3);
    const int needed = shown.size() <= kMeasuredLength ? NeededHeight(*text_, shown, kTextWidth)
                                                       : maxTextHeight + 1;
    text_->setVerticalScrollBarPolicy(needed <= maxTextHeight ? Qt::ScrollBarAlwaysOff
                                                              : Qt::ScrollBarAsNeeded);
    text_->setFixedSize(kTextWidth, std::min(needed, maxTextHeight));
    text_->setPlainText(shown);

    ok_ = new QPushButton(QString::fromUtf8(kOkText), this);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto* body = new QHBoxLayout;
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addWidget(text_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    ok_->setFocus();
}

QString MessageDialog::Text() const {
    return text_->toPlainText();
}

InputDialog::InputDialog(const QString& prompt, const QString& initial, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(kInputCaption));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* label = new QLabel(ForDisplay(prompt), this);
    label->setObjectName(QStringLiteral("prompt"));
    label->setWordWrap(true);
    line_ = new QLineEdit(initial, this);
    line_->setObjectName(QStringLiteral("text"));
    // Addresses can be long; Qt's default limit would cut them silently.
    line_->setMaxLength(1 << 20);
    line_->setMinimumWidth(360);
    line_->selectAll();
    label->setBuddy(line_);

    confirm_ = new QPushButton(QString::fromUtf8(kConfirmText), this);
    confirm_->setDefault(true);
    cancel_ = new QPushButton(QString::fromUtf8(kCancelText), this);
    connect(confirm_, &QPushButton::clicked, this, &InputDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirm_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(line_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    line_->setFocus();
}

void InputDialog::accept() {
    if (validator_ && !validator_(line_->text())) {
        return;
    }
    QDialog::accept();
}

}  // namespace quill
