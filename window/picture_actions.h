// What the user can do with the pictures the window shows: save, copy and drag out the merged
// picture (from its context menu, with Ctrl+S and Ctrl+C in the window), and look at any of the
// three at full size (double-click). Nothing is written to disk unless one of these asks for it.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QMimeData;
class QTemporaryDir;
class QWidget;

namespace quill {

class PictureBoxWidget;
class PictureViewer;

class PictureActions : public QObject {
    Q_OBJECT
  public:
    struct Box {
        PictureBoxWidget* box = nullptr;
        QString caption;  // names the picture in its viewer
    };

    // `window` gets the shortcuts; `merged` the menu and the drag; `slotBoxes` only the viewer.
    // While `busy` says so, nothing starts.
    PictureActions(QWidget* window, Box merged, std::vector<Box> slotBoxes,
                   std::function<bool()> busy);
    ~PictureActions() override;

    QAction* SaveAction() const { return save_; }
    QAction* CopyAction() const { return copy_; }
    QAction* ViewAction() const { return view_; }
    // The merged box's context menu.
    QMenu* Menu() const { return menu_; }
    // Adds 融合程度 to that menu, one checked step of kMergeDegreeSteps at a time, 100% at
    // first; choosing a step calls `chosen` with its percent (unless busy).
    void AddMergeDegreeMenu(std::function<void(int percent)> chosen);
    QMenu* MergeDegreeMenu() const { return degreeMenu_; }
    // The viewer of `box` once it has been opened, else null.
    PictureViewer* Viewer(const PictureBoxWidget* box) const;

    // Asks where to keep the merged picture and writes it there: its own bytes, or PNG.
    void SavePicture();
    // Puts the merged picture on the clipboard, as an image and as its own bytes.
    void CopyPicture();
    void ViewPicture(PictureBoxWidget* box);
    // What a drag of the merged picture carries: the image, its own bytes, and a file with them
    // that lives as long as this object does. Null without a picture.
    QMimeData* DragData();

    // "合成图-<time the picture came>.<suffix>".
    QString SuggestedName(const QString& suffix) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct ViewedBox {
        Box box;
        QPointer<PictureViewer> viewer;
    };

    void MergedChanged();
    void BoxChanged(ViewedBox& viewed);
    void StartDrag();
    QString DragFile();
    bool Busy() const { return busy_ && busy_(); }

    QWidget* window_;
    std::vector<ViewedBox> boxes_;  // the merged box first
    std::function<bool()> busy_;
    QAction* save_ = nullptr;
    QAction* copy_ = nullptr;
    QAction* view_ = nullptr;
    QMenu* menu_ = nullptr;
    QMenu* degreeMenu_ = nullptr;
    QDateTime mergedAt_;
    // Counts the merged pictures, so that each gets its own drag file.
    int mergedSerial_ = 0;
    QString lastFolder_;
    std::unique_ptr<QTemporaryDir> dragFolder_;
    QString dragFile_;
    int dragFileSerial_ = -1;
    QPoint pressedAt_;
    bool mayDrag_ = false;
};

}  // namespace quill
