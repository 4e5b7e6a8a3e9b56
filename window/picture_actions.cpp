/*
 * Lets the user save, copy, drag out and view the merged picture, and view any slot picture, from
 * the boxes this object is given. The constructor puts the merged box first in boxes_, builds the
 * save, copy and view actions and the context menu, and installs itself as event filter on every
 * box. It also connects each box's PictureChanged to BoxChanged. MergedChanged keeps the actions
 * enabled only while the merged box has a picture, and stamps the time and serial that file names
 * and the drag file cache rely on. Saving, copying and dragging all choose between the picture's
 * own bytes and a PNG encoding of its current frame, using the kFormats table.
 */
#include "window/picture_actions.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <cstring>

#include "app/file_write.h"
#include "app/picture_decode.h"
#include "app/texts.h"
#include "app/ui_port.h"
#include "window/gbk_qstring.h"
#include "window/message_box.h"
#include "window/picture_box.h"
#include "window/picture_viewer.h"
#include "window/qt_setup.h"

namespace quill {
namespace {

// The formats a picture can come in, named by its own first bytes.
struct Format {
    // Matched against DetectPictureKind's result by FormatOf; a kind with no row here counts as
    // unrecognised.
    PictureKind kind;
    const char* suffix;
    // Split on single spaces by MatchesSuffix, so each glob must be separated by exactly one
    // space.
    const char* patterns;
    // A template whose %1 FilterText fills with the patterns.
    const char* filter;
    const char* mimeType;  // null where no common program takes it
};

// kPng refers to this table by index, so moving rows changes which format it names.
constexpr Format kFormats[] = {
    {PictureKind::Jpeg, "jpg", "*.jpg *.jpeg", kJpegFilter, "image/jpeg"},
    {PictureKind::Png, "png", "*.png", kPngFilter, "image/png"},
    {PictureKind::Gif, "gif", "*.gif", kGifFilter, "image/gif"},
    {PictureKind::Bmp, "bmp", "*.bmp", kBmpFilter, "image/bmp"},
    {PictureKind::Icon, "ico", "*.ico", kIconFilter, "image/vnd.microsoft.icon"},
    {PictureKind::Cursor, "cur", "*.cur", kCursorFilter, nullptr},
    {PictureKind::Pcx, "pcx", "*.pcx", kPcxFilter, nullptr},
};
// Callers compare against &kPng by address, so this must stay a reference into kFormats, not a
// copy.
constexpr const Format& kPng = kFormats[1];

// Returns the first row with the detected kind, or null when no row has it; callers then fall back
// to PNG.
const Format* FormatOf(const Bytes& bytes) {
    const PictureKind kind = DetectPictureKind(bytes.data(), bytes.size());
    for (const Format& format : kFormats) {
        if (format.kind == kind) {
            return &format;
        }
    }
    return nullptr;
}

// For Jpeg, %1 becomes "*.jpg *.jpeg".
QString FilterText(const Format& format) {
    return Utf8(format.filter).arg(Utf8(format.patterns));
}

// Case-sensitive: "jpeg" matches "*.jpeg" but "JPEG" does not, which is why the caller lowercases
// the suffix first.
bool MatchesSuffix(const Format& format, const QString& suffix) {
    return Utf8(format.patterns).split(QChar(' ')).contains(QStringLiteral("*.") + suffix);
}

// An empty result means a null image or a failed write; every caller checks for empty.
Bytes PngBytes(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (image.isNull() || !writer.write(image)) {
        return {};
    }
    return Bytes(data.begin(), data.end());
}

// The picture as other programs take it: an image, and its own bytes under their type.
QMimeData* ImageData(const QImage& frame, const Bytes& bytes) {
    // Returned without a parent; the clipboard or the drag that receives it takes ownership.
    auto* data = new QMimeData;
    data->setImageData(frame);
    // Only formats with a MIME type add their raw bytes; cursor and PCX pictures travel as the
    // image alone.
    if (const Format* format = FormatOf(bytes); format != nullptr && format->mimeType != nullptr) {
        data->setData(QString::fromLatin1(format->mimeType),
                      QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size())));
    }
    return data;
}

// The user's Pictures folder where it exists; we create no folder of our own.
QString PicturesFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) {
        return pictures;
    }
    return QDir::homePath();
}

// Errors with the tool's own wording use it; any other error number falls back to the system text
// inside kSystemError.
QString WriteFailureText(int error) {
    if (const char* reason = WriteFailureReason(error)) {
        return Utf8(reason);
    }
    return Utf8(kSystemError).arg(QString::fromLocal8Bit(std::strerror(error)));
}

// Qt's own save dialog, asking in our words before a file is replaced.
class SaveDialog : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;

    // Only a single existing file that is not a folder asks first; declining returns without
    // accepting, so the dialog stays open.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1) {
            const QFileInfo info(chosen.front());
            if (info.exists() && !info.isDir() && !ConfirmReplace(info.fileName())) {
                return;
            }
        }
        QFileDialog::accept();
    }

  private:
    bool ConfirmReplace(const QString& name) {
        QMessageBox box(QMessageBox::Warning, Utf8(kReplaceTitle), Utf8(kReplaceQuestion).arg(name),
                        QMessageBox::NoButton, this);
        QPushButton* replace = box.addButton(Utf8(kReplaceButton), QMessageBox::AcceptRole);
        QPushButton* keep = box.addButton(Utf8(kKeepButton), QMessageBox::RejectRole);
        // Keep is both default and escape, so Enter or Esc never replaces a file.
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        // Closing the box any other way counts as keeping the file.
        return box.clickedButton() == replace;
    }
};

}  // namespace

PictureActions::PictureActions(QWidget* window, Box merged, std::vector<Box> slotBoxes,
                               std::function<bool()> busy)
    : QObject(window), window_(window), busy_(std::move(busy)) {
    setObjectName(QStringLiteral("pictureActions"));
    // The merged box must be first: BoxChanged, MergedChanged, the menu and dragging all take
    // boxes_.front() as the merged one.
    boxes_.push_back({std::move(merged), {}});
    for (Box& box : slotBoxes) {
        boxes_.push_back({std::move(box), {}});
    }

    save_ = new QAction(Utf8(kSavePictureItem), this);
    save_->setShortcut(QKeySequence::Save);
    connect(save_, &QAction::triggered, this, &PictureActions::SavePicture);
    copy_ = new QAction(Utf8(kCopyPictureItem), this);
    copy_->setShortcut(QKeySequence::Copy);
    connect(copy_, &QAction::triggered, this, &PictureActions::CopyPicture);
    view_ = new QAction(Utf8(kViewPictureItem), this);
    // Always views the merged box, whichever box opened the menu.
    connect(view_, &QAction::triggered, this, [this] { ViewPicture(boxes_.front().box.box); });
    // Added to the window, the shortcuts work wherever its focus is.
    window_->addAction(save_);
    window_->addAction(copy_);

    menu_ = new QMenu(window_);
    menu_->setObjectName(QStringLiteral("pictureMenu"));
    menu_->addAction(save_);
    menu_->addAction(copy_);
    menu_->addSeparator();
    menu_->addAction(view_);

    // The lambda captures the index and looks the entry up when the signal arrives.
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        boxes_[i].box.box->installEventFilter(this);
        connect(boxes_[i].box.box, &PictureBoxWidget::PictureChanged, this,
                [this, i] { BoxChanged(boxes_[i]); });
    }
    // Sets the actions' enabled state and the time stamp for whatever the merged box holds at
    // construction.
    MergedChanged();
}

PictureActions::~PictureActions() = default;

void PictureActions::AddMergeDegreeMenu(std::function<void(int percent)> chosen) {
    // A second call, or an empty function, is ignored, so the submenu is added at most once.
    if (degreeMenu_ != nullptr || !chosen) {
        return;
    }
    menu_->addSeparator();
    degreeMenu_ = menu_->addMenu(Utf8(kMergeDegreeMenu));
    degreeMenu_->setObjectName(QStringLiteral("mergeDegreeMenu"));
    auto* steps = new QActionGroup(degreeMenu_);
    steps->setExclusive(true);
    for (const int percent : kMergeDegreeSteps) {
        QAction* step = degreeMenu_->addAction(QString::number(percent) + QChar('%'));
        step->setObjectName(QStringLiteral("mergeDegree%1").arg(percent));
        step->setCheckable(true);
        // The check starts on kFullMergeDegree; the exclusive group then keeps exactly one step
        // checked.
        step->setChecked(percent == kFullMergeDegree);
        step->setActionGroup(steps);
        connect(step, &QAction::triggered, this, [this, chosen, percent] {
            if (!Busy()) {
                chosen(percent);
            }
        });
    }
}

PictureViewer* PictureActions::Viewer(const PictureBoxWidget* box) const {
    for (const ViewedBox& viewed : boxes_) {
        if (viewed.box.box == box) {
            return viewed.viewer;
        }
    }
    return nullptr;
}

void PictureActions::BoxChanged(ViewedBox& viewed) {
    // The merged entry is recognised by address, being the front element.
    if (&viewed == &boxes_.front()) {
        MergedChanged();
    }
    PictureViewer* viewer = viewed.viewer;
    // Only an open, visible viewer follows changes; a box that lost its picture closes its viewer.
    if (viewer == nullptr || !viewer->isVisible()) {
        return;
    }
    if (viewed.box.box->HasPicture()) {
        viewer->SetPicture(viewed.box.box->CurrentFrame(), viewed.box.caption);
    } else {
        viewer->close();
    }
}

void PictureActions::MergedChanged() {
    const bool shown = boxes_.front().box.box->HasPicture();
    // Stamped on every change, also when the box is emptied; the new serial makes DragFile write a
    // fresh file.
    mergedAt_ = QDateTime::currentDateTime();
    ++mergedSerial_;
    for (QAction* action : {save_, copy_, view_}) {
        action->setEnabled(shown);
    }
}

// Gives the stem, a dash, eight date digits, a dash, six time digits, a dot and the suffix, e.g.
// ending in ".png" for suffix "png".
QString PictureActions::SuggestedName(const QString& suffix) const {
    return Utf8(kSaveNameStem) + QChar('-') +
           mergedAt_.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QChar('.') + suffix;
}

void PictureActions::SavePicture() {
    PictureBoxWidget* merged = boxes_.front().box.box;
    if (Busy() || !merged->HasPicture()) {
        return;
    }
    // What is shown now is what gets saved, whatever happens while the dialog is up.
    const Bytes original = merged->PictureBytes();
    const QImage frame = merged->CurrentFrame();
    // With no own format only the PNG filter is offered; a PNG picture gets one filter; any other
    // format gets its own filter first, then PNG.
    const Format* own = FormatOf(original);
    const QString ownSuffix = QString::fromLatin1(own != nullptr ? own->suffix : kPng.suffix);
    const QString pngFilter = FilterText(kPng);
    QStringList filters;
    if (own != nullptr) {
        filters.append(FilterText(*own));
    }
    if (own != &kPng) {
        filters.append(pngFilter);
    }

    KeepQtSettingsInMemory();
    SaveDialog dialog(window_);
    dialog.setObjectName(QStringLiteral("saveDialog"));
    dialog.setWindowTitle(Utf8(kSaveDialogTitle));
    // Replacing is confirmed by the dialog above, in our words.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setLabelText(QFileDialog::LookIn, Utf8(kSaveLookIn));
    dialog.setLabelText(QFileDialog::FileName, Utf8(kSaveFileName));
    dialog.setLabelText(QFileDialog::FileType, Utf8(kSaveFileType));
    dialog.setLabelText(QFileDialog::Accept, Utf8(kSaveAccept));
    dialog.setLabelText(QFileDialog::Reject, Utf8(kSaveReject));
    dialog.setNameFilters(filters);
    // The last folder is reused only while it is still a directory.
    dialog.setDirectory(
        !lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir() ? lastFolder_ : PicturesFolder());
    dialog.setDefaultSuffix(ownSuffix);
    dialog.selectFile(SuggestedName(ownSuffix));
    // Qt swaps the suffix of the typed name when the type changes; a name typed without one
    // gets the chosen type's.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString& filter) {
        dialog.setDefaultSuffix(filter == pngFilter ? QString::fromLatin1(kPng.suffix) : ownSuffix);
    });
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.size() != 1) {
        return;
    }
    const QString path = chosen.front();
    lastFolder_ = QFileInfo(path).absolutePath();

    // A suffix of one of the two formats decides; any other name follows the chosen filter.
    const QString suffix = QFileInfo(path).suffix().toLower();
    // Trace: unrecognised bytes are always PNG-encoded; PNG bytes are saved as they are. For a
    // JPEG, "a.jpg" keeps its bytes, "a.png" is encoded as PNG, and "a.txt" follows the selected
    // filter.
    bool asPng = own == nullptr;
    if (own != nullptr && own != &kPng && !MatchesSuffix(*own, suffix)) {
        asPng = MatchesSuffix(kPng, suffix) || dialog.selectedNameFilter() == pngFilter;
    }
    const Bytes bytes = asPng ? PngBytes(frame) : original;
    QString reason;
    // Empty bytes here come from a failed PNG encoding.
    if (bytes.empty()) {
        reason = Utf8(kPngEncodeFailed);
    } else if (const int error = WriteWholeFile(QFile::encodeName(path).toStdString(), bytes)) {
        reason = WriteFailureText(error);
    }
    if (!reason.isEmpty()) {
        MessageDialog box(Utf8(kSaveFailed).arg(QDir::toNativeSeparators(path), reason),
                          kStyleError);
        box.exec();
    }
}

void PictureActions::CopyPicture() {
    PictureBoxWidget* merged = boxes_.front().box.box;
    if (Busy() || !merged->HasPicture()) {
        return;
    }
    // The clipboard owns the data from here on, for as long as this program holds it.
    QGuiApplication::clipboard()->setMimeData(
        ImageData(merged->CurrentFrame(), merged->PictureBytes()));
}

// Boxes this object was not given are ignored; the viewer is created once, on first use, as a
// child of the window.
void PictureActions::ViewPicture(PictureBoxWidget* box) {
    for (ViewedBox& viewed : boxes_) {
        if (viewed.box.box != box) {
            continue;
        }
        if (!box->HasPicture()) {
            return;
        }
        if (viewed.viewer == nullptr) {
            viewed.viewer = new PictureViewer(window_);
            if (&viewed == &boxes_.front()) {
                auto* separator = new QAction(viewed.viewer);
                separator->setSeparator(true);
                // Only the merged picture's viewer offers save and copy, after a separator.
                viewed.viewer->addActions({separator, save_, copy_});
            }
        }
        viewed.viewer->SetPicture(box->CurrentFrame(), viewed.box.caption);
        viewed.viewer->Present();
        return;
    }
}

QString PictureActions::DragFile() {
    // The cached file is reused while no new merged picture has come and the file still exists.
    if (dragFileSerial_ == mergedSerial_ && QFileInfo(dragFile_).isFile()) {
        return dragFile_;
    }
    PictureBoxWidget* merged = boxes_.front().box.box;
    Bytes bytes = merged->PictureBytes();
    const Format* own = FormatOf(bytes);
    // Unrecognised bytes are dragged as a PNG file.
    if (own == nullptr) {
        own = &kPng;
        bytes = PngBytes(merged->CurrentFrame());
    }
    if (!dragFolder_) {
        // Removed with everything in it when the window goes.
        dragFolder_ =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quillmere-XXXXXX"));
    }
    // A folder that could not be made is dropped, so the next drag tries again.
    if (!dragFolder_->isValid()) {
        dragFolder_.reset();
        return {};
    }
    // One folder per picture: a program may still be reading an earlier one.
    const QString folder = dragFolder_->filePath(QString::number(mergedSerial_));
    if (!QDir().mkpath(folder)) {
        return {};
    }
    const QString path = folder + QChar('/') + SuggestedName(QString::fromLatin1(own->suffix));
    // Any failure returns an empty path; DragData then leaves out the file URL.
    if (bytes.empty() || WriteWholeFile(QFile::encodeName(path).toStdString(), bytes) != 0) {
        return {};
    }
    dragFile_ = path;
    dragFileSerial_ = mergedSerial_;
    return path;
}

QMimeData* PictureActions::DragData() {
    PictureBoxWidget* merged = boxes_.front().box.box;
    if (!merged->HasPicture()) {
        return nullptr;
    }
    QMimeData* data = ImageData(merged->CurrentFrame(), merged->PictureBytes());
    // The image and bytes are set first, so a failed file write still leaves a usable drag.
    const QString file = DragFile();
    if (!file.isEmpty()) {
        data->setUrls({QUrl::fromLocalFile(file)});
    }
    return data;
}

void PictureActions::StartDrag() {
    PictureBoxWidget* merged = boxes_.front().box.box;
    QMimeData* data = DragData();
    if (data == nullptr) {
        return;
    }
    // The drag is parented to the merged box.
    auto* drag = new QDrag(merged);
    drag->setMimeData(data);
    const QPixmap thumbnail = QPixmap::fromImage(
        merged->CurrentFrame().scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    drag->setPixmap(thumbnail);
    // The pointer holds the thumbnail at its centre.
    drag->setHotSpot(QPoint(thumbnail.width() / 2, thumbnail.height() / 2));
    // Qt deletes the drag once it is over.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

// Only PictureBoxWidgets are handled; returning true consumes the event so the box never sees it.
bool PictureActions::eventFilter(QObject* watched, QEvent* event) {
    auto* box = qobject_cast<PictureBoxWidget*>(watched);
    if (box == nullptr) {
        return QObject::eventFilter(watched, event);
    }
    const bool merged = box == boxes_.front().box.box;
    switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && box->HasPicture()) {
                // Disarms dragging, so a move right after the double-click does not start one.
                mayDrag_ = false;
                ViewPicture(box);
                return true;
            }
            break;
        case QEvent::MouseButtonPress:
            if (merged && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                pressedAt_ = static_cast<QMouseEvent*>(event)->position().toPoint();
                // Dragging is armed only on the merged box, with a picture and while not busy.
                mayDrag_ = box->HasPicture() && !Busy();
            }
            break;
        case QEvent::MouseMove: {
            auto* move = static_cast<QMouseEvent*>(event);
            // The left button must still be down; if startDragDistance is 10, a move of (6, 4)
            // from the press point reaches it.
            if (merged && mayDrag_ && (move->buttons() & Qt::LeftButton) &&
                (move->position().toPoint() - pressedAt_).manhattanLength() >=
                    QApplication::startDragDistance()) {
                mayDrag_ = false;
                StartDrag();
                return true;
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            // Any release disarms, so a later move without a new press never drags.
            mayDrag_ = false;
            break;
        case QEvent::ContextMenu:
            // Only the merged box has the context menu; slot boxes pass the event on.
            if (merged) {
                menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
                return true;
            }
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quill
