#include "window/main_window.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <utility>

#include "app/file_read.h"
#include "app/texts.h"
#include "http/file_fetch.h"
#include "text/gbk_codec.h"
#include "window/busy_runner.h"
#include "window/gbk_qstring.h"
#include "window/message_box.h"
#include "window/picture_actions.h"
#include "window/picture_box.h"
#include "window/window_controls.h"
#include "window/window_pictures.h"

namespace quill {
namespace {

QLabel* CaptionLabel(QWidget* parent, const char* name, const QString& caption, const QRect& area) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(Utf8(name));
    label->setGeometry(area);
    label->setAlignment(Qt::AlignCenter);
    // A file dropped on a caption lying over a picture box is meant for the box.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setAutoFillBackground(true);
    QPalette colours = label->palette();
    colours.setColor(QPalette::Window, QColor(109, 109, 109));
    colours.setColor(QPalette::WindowText, QColor(255, 255, 255));
    label->setPalette(colours);
    return label;
}

PictureBoxWidget* SlotBox(QWidget* parent, const char* name, const QRect& area) {
    auto* box = new PictureBoxWidget(parent);
    box->setObjectName(Utf8(name));
    box->setGeometry(area);
    return box;
}

PressArea* ClickArea(QWidget* parent, const char* name, const QRect& area,
                     std::function<void()> handler) {
    auto* press = new PressArea(parent);
    press->setObjectName(Utf8(name));
    press->setGeometry(area);
    press->SetPressHandler(std::move(handler));
    return press;
}

// Stacks siblings so that the first in the list is on top.
void StackTopFirst(std::initializer_list<QWidget*> topFirst) {
    for (auto it = std::rbegin(topFirst); it != std::rend(topFirst); ++it) {
        (*it)->raise();
    }
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), busy_(new BusyRunner(this)) {
    busy_->setParent(this);
    setWindowTitle(Utf8(kWindowCaption));
    // A title bar with the system menu and minimise, but no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The client area is the background picture, fixed: window managers honour a fixed size
    // (and so offer no maximise), and no strip beside the design is ever left uncovered.
    setFixedSize(kBackgroundPictureSize);
    // Should a window manager still make the window larger, the rest is the design's colour.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, BackgroundColour());
    setPalette(colours);
    BuildControls();
    Created();
}

MainWindow::~MainWindow() = default;

void MainWindow::BuildControls() {
    auto* background = new QLabel(this);
    background_ = background;
    background->setObjectName(Utf8("图片框1"));
    background->setGeometry(0, 0, 864, 624);
    background->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    background->setAutoFillBackground(true);
    QPalette backgroundColours = background->palette();
    backgroundColours.setColor(QPalette::Window, BackgroundColour());
    background->setPalette(backgroundColours);

    mergedBox_ = SlotBox(background, "图片框_合成图", QRect(314, 98, 494, 310));
    QLabel* mergedCaption =
        CaptionLabel(background, "标签3", Utf8(kMergedCaption), QRect(315, 28, 68, 40));
    QLabel* targetCaption =
        CaptionLabel(background, "标签2", Utf8(kTargetCaption), QRect(28, 265, 68, 40));
    QLabel* templateCaption =
        CaptionLabel(background, "标签1", Utf8(kTemplateCaption), QRect(28, 28, 68, 40));
    templateBox_ = SlotBox(background, "图片框_模板图", QRect(28, 28, 257, 164));
    targetBox_ = SlotBox(background, "图片框_目标图", QRect(28, 265, 257, 164));
    StackTopFirst(
        {mergedBox_, mergedCaption, targetCaption, templateCaption, templateBox_, targetBox_});

    // The notice belongs to the window, drawn over whatever the merged box shows.
    auto* notice = new QLabel(
        QString::fromUtf8(kNoticeText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
        mergedBox_);
    notice->setObjectName(Utf8("透明标签1"));
    notice->setGeometry(109, 245, 304, 88);
    notice->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    notice->setWordWrap(true);
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont noticeFont = notice->font();
    noticeFont.setPixelSize(21);
    noticeFont.setWeight(QFont::Normal);
    notice->setFont(noticeFont);
    QPalette noticeColours = notice->palette();
    noticeColours.setColor(QPalette::WindowText, QColor(255, 0, 0));
    notice->setPalette(noticeColours);

    // Each press goes to the handler of the same name, nothing more.
    auto forwarding = [this](const char* name, const QRect& area, void (WindowEvents::*pressed)()) {
        return ClickArea(this, name, area, [this, pressed] {
            Forward([pressed](WindowEvents& events) { (events.*pressed)(); });
        });
    };
    auto* merge =
        forwarding("标签_融合图片", QRect(520, 424, 101, 39), &WindowEvents::MergePressed);
    mergeButton_ = merge;
    auto* urlTemplate = forwarding("透明标签_url_模板图", QRect(24, 200, 104, 40),
                                   &WindowEvents::UrlTemplatePressed);
    auto* urlTarget =
        forwarding("透明标签_url_目标图", QRect(24, 440, 104, 40), &WindowEvents::UrlTargetPressed);
    auto* localTarget = forwarding("透明标签_本地上传_目标图", QRect(184, 440, 104, 40),
                                   &WindowEvents::LocalTargetPressed);
    auto* localTemplate = forwarding("透明标签_本地上传_模板图", QRect(184, 200, 104, 40),
                                     &WindowEvents::LocalTemplatePressed);

    checkBox_ = new QCheckBox(Utf8(kCheckBoxCaption), this);
    checkBox_->setObjectName(Utf8("选择框_返回信息"));
    checkBox_->setGeometry(408, 32, 312, 32);
    checkBox_->setAutoFillBackground(true);
    checkBox_->setBackgroundRole(QPalette::Window);
    checkBox_->setFocusPolicy(Qt::StrongFocus);
    QPalette checkColours = checkBox_->palette();
    checkColours.setColor(QPalette::Window, QColor(68, 68, 68));
    checkColours.setColor(QPalette::WindowText, QColor(255, 0, 0));
    checkBox_->setPalette(checkColours);

    StackTopFirst(
        {checkBox_, localTemplate, localTarget, urlTarget, urlTemplate, merge, background});

    // The faces of the two slot pictures: a click in an outline picks one, and so do the arrow
    // keys once Tab has brought the focus to the box (a box with faces takes the focus).
    for (auto [widget, box] : {std::pair{templateBox_, PictureBox::Template},
                               std::pair{targetBox_, PictureBox::Target}}) {
        const PictureBox picked = box;
        connect(widget, &PictureBoxWidget::FacePicked, this, [this, picked](int index) {
            Forward([picked, index](WindowEvents& events) { events.FacePicked(picked, index); });
        });
    }

    // Tab follows the layout: the check box, each slot's two buttons, then the merge; the two
    // pictures come last, and only while they show faces to pick.
    QWidget* tabOrder[] = {checkBox_,   urlTemplate, localTemplate, urlTarget,
                           localTarget, merge,       templateBox_,  targetBox_};
    for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i], tabOrder[i + 1]);
    }
    // The walk starts where the order does, whatever Qt would take first.
    checkBox_->setFocus(Qt::OtherFocusReason);
    // The usual keys for opening a file and for the one action, with no mark on the window.
    auto shortcut = [this](const QKeySequence& keys, void (WindowEvents::*pressed)()) {
        auto* key = new QShortcut(keys, this);
        key->setContext(Qt::WindowShortcut);
        connect(key, &QShortcut::activated, this, [this, pressed] {
            // A key held off during a wait must not start the action afterwards.
            if (!busy_->Busy()) {
                Forward([pressed](WindowEvents& events) { (events.*pressed)(); });
            }
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), &WindowEvents::LocalTemplatePressed);
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), &WindowEvents::LocalTargetPressed);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), &WindowEvents::MergePressed);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), &WindowEvents::MergePressed);

    // Keeping and viewing the pictures: menu, shortcuts, drag and viewers.
    auto* actions = new PictureActions(
        this, {mergedBox_, mergedCaption->text()},
        {{templateBox_, templateCaption->text()}, {targetBox_, targetCaption->text()}},
        [this] { return busy_->Busy(); });
    actions->AddMergeDegreeMenu([this](int percent) {
        Forward([percent](WindowEvents& events) { events.MergeDegreeChosen(percent); });
    });

    PaintPictures();
}

void MainWindow::PaintPictures() {
    const qreal ratio = devicePixelRatioF();
    if (ratio == picturesRatio_) {
        return;
    }
    picturesRatio_ = ratio;
    background_->setPixmap(QPixmap::fromImage(PaintBackgroundPicture(ratio)));
    mergeButton_->SetTile(QPixmap::fromImage(PaintMergeButtonPicture(ratio)));
}

void MainWindow::Created() {
    SetThemeScheme(3);
    templateBox_->AttachDropTarget(
        [this](const QStringList& paths) { FilesDropped(PictureBox::Template, paths); });
    targetBox_->AttachDropTarget(
        [this](const QStringList& paths) { FilesDropped(PictureBox::Target, paths); });
}

void MainWindow::SetThemeScheme(int scheme) {
    QColor frame = palette().color(QPalette::Dark);
    switch (scheme) {
        case 1:
            frame = QColor(123, 158, 189);
            break;
        case 2:
            frame = QColor(164, 185, 127);
            break;
        case 3:
            frame = QColor(198, 197, 215);
            break;
        default:
            break;
    }
    for (PictureBoxWidget* box : {templateBox_, targetBox_, mergedBox_}) {
        box->SetFrameColor(frame);
    }
}

PictureBoxWidget* MainWindow::Picture(PictureBox box) const {
    switch (box) {
        case PictureBox::Template:
            return templateBox_;
        case PictureBox::Target:
            return targetBox_;
        case PictureBox::Merged:
            return mergedBox_;
    }
    return nullptr;
}

void MainWindow::FilesDropped(PictureBox box, const QStringList& paths) {
    if (events_ == nullptr || paths.isEmpty()) {
        return;
    }
    GbkText text;
    for (const QString& path : paths) {
        GbkText gbk;
        if (!GbkFromQString(path, gbk)) {
            ShowPathError();
            return;
        }
        text += gbk;
        if (paths.size() > 1) {
            text += GbkText("\r\n");
        }
    }
    Forward([box, &text](WindowEvents& events) {
        if (box == PictureBox::Template) {
            events.FilesDroppedTemplate(text);
        } else {
            events.FilesDroppedTarget(text);
        }
    });
}

void MainWindow::OpenFiles(const QStringList& paths) {
    QStringList absolute;
    for (const QString& path : paths) {
        absolute.append(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    }
    if (absolute.isEmpty()) {
        return;
    }
    FilesDropped(PictureBox::Template, absolute.mid(0, 1));
    if (absolute.size() > 1 && isVisible()) {
        FilesDropped(PictureBox::Target, absolute.mid(1));
    }
}

template <typename Handler>
void MainWindow::Forward(Handler&& handler) {
    if (events_ == nullptr) {
        return;
    }
    // The dialogs and the wait of an action take the focus away; the keyboard user goes on
    // from the control that started it.
    const QPointer<QWidget> focused = focusWidget();
    try {
        handler(*events_);
    } catch (const ActionAbandoned&) {
        // The user closed the window during the action's wait; the window is gone already.
        return;
    }
    if (focused != nullptr && focusWidget() != focused) {
        focused->setFocus(Qt::OtherFocusReason);
    }
}

void MainWindow::TakeKeyboardBack() {
    // The window manager gives the keyboard back to the window while the dialog still blocks
    // it, and Qt lets that go by: keys would then reach no control. Asked again, the window
    // manager sees nothing to change, so Qt is told as well.
    if (!isVisible()) {
        return;
    }
    activateWindow();
    QTimer::singleShot(100, this, [this] {
        if (isVisible() && QApplication::activeWindow() == nullptr &&
            QApplication::activeModalWidget() == nullptr) {
            QApplication::setActiveWindow(this);
        }
    });
}

void MainWindow::ShowPathError() {
    MessageBox(GbkFromUtf8(kPathErrorText), kStyleError);
}

template <typename Call>
void MainWindow::OnWindowThread(Call&& call) {
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(
        this, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

void MainWindow::MessageBox(const GbkText& text, int style) {
    OnWindowThread([&] {
        MessageDialog box(QStringFromGbk(text), style);
        if (busy_->Busy()) {
            QApplication::setOverrideCursor(Qt::ArrowCursor);
        }
        box.exec();
        if (busy_->Busy()) {
            QApplication::restoreOverrideCursor();
        }
        TakeKeyboardBack();
    });
}

bool MainWindow::InputBox(const GbkText& prompt, const GbkText& initial, GbkText& text) {
    bool confirmed = false;
    OnWindowThread([&] {
        InputDialog box(QStringFromGbk(prompt), QStringFromGbk(initial));
        GbkText gbk;
        box.SetValidator([&](const QString& entered) {
            if (GbkFromQString(entered, gbk)) {
                return true;
            }
            MessageBox(GbkFromUtf8(kInputErrorText), kStyleError);
            return false;
        });
        if (busy_->Busy()) {
            QApplication::setOverrideCursor(Qt::ArrowCursor);
        }
        confirmed = box.exec() == QDialog::Accepted;
        if (busy_->Busy()) {
            QApplication::restoreOverrideCursor();
        }
        if (confirmed) {
            text = gbk;
        }
        TakeKeyboardBack();
    });
    return confirmed;
}

void MainWindow::SetFileDialogFilter(const GbkText& filter) {
    OnWindowThread([&] { fileDialog_.SetFilter(QStringFromGbk(filter)); });
}

bool MainWindow::OpenFileDialog() {
    bool confirmed = false;
    OnWindowThread([&] {
        GbkText gbk;
        confirmed = fileDialog_.Open(this, [&](const QString& path) {
            if (GbkFromQString(path, gbk)) {
                return true;
            }
            ShowPathError();
            return false;
        });
        if (confirmed) {
            fileName_ = gbk;
        }
        TakeKeyboardBack();
    });
    return confirmed;
}

GbkText MainWindow::FileDialogFileName() {
    GbkText name;
    OnWindowThread([&] { name = fileName_; });
    return name;
}

bool MainWindow::SetPicture(PictureBox box, const Bytes& bytes) {
    bool shows = false;
    OnWindowThread([&] {
        if (PictureBoxWidget* widget = Picture(box)) {
            widget->SetPictureBytes(bytes);
            shows = widget->HasPicture();
        }
    });
    return shows;
}

void MainWindow::ShowFaces(PictureBox box, const SlotFaces& faces) {
    OnWindowThread([&] {
        PictureBoxWidget* widget = Picture(box);
        if (widget == nullptr) {
            return;
        }
        QList<QRect> outlines;
        for (const FaceOutline& face : faces.faces) {
            outlines.append(QRect(face.left, face.top, face.width, face.height));
        }
        widget->SetFaces(outlines, QSize(faces.imageWidth, faces.imageHeight), faces.Marked());
    });
}

int MainWindow::CheckBoxState() {
    int state = 0;
    OnWindowThread([&] { state = checkBox_->isChecked() ? 1 : 0; });
    return state;
}

Bytes MainWindow::ReadWholeFile(const GbkText& path) {
    return ::quill::ReadWholeFile(path.bytes());
}

Bytes MainWindow::HttpFileRead(const GbkText& url) {
    return ::quill::HttpFileRead(url.bytes());
}

void MainWindow::RunWhileBusy(const std::function<void()>& work) {
    busy_->Run(work);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    PaintPictures();
    if (placed_ || event->spontaneous()) {
        return;
    }
    placed_ = true;
    if (QWindow* handle = windowHandle()) {
        // Moved to a screen of another pixel ratio: paint the pictures anew for it.
        connect(handle, &QWindow::screenChanged, this, [this] { PaintPictures(); });
    }
    CentreOnScreen();
    // A window manager reports its frame only once the window is up.
    QTimer::singleShot(300, this, [this] { CentreOnScreen(); });
}

void MainWindow::CentreOnScreen() {
    if (QScreen* screen = this->screen()) {
        const QRect available = screen->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(available.center());
        // Further windows step down and right, as far as the screen has room.
        constexpr int kStep = 32;
        const int room =
            std::max(0, std::min(available.right() - frame.right(), available.bottom() - frame.bottom()));
        frame.translate(QPoint(1, 1) * std::min(cascade_.Place() * kStep, room));
        if (frame.topLeft() != pos()) {
            move(frame.topLeft());
        }
    }
}

}  // namespace quill
