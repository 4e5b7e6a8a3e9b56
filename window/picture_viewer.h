// A window of its own that shows one picture at full resolution. It opens fitted to the screen,
// zooms by wheel and keys (never past the limits below), pans by dragging when the picture is
// larger than the window, and closes on Esc.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPoint>
#include <QString>

class QAction;

namespace quill {

class PictureViewer : public QAbstractScrollArea {
    Q_OBJECT
  public:
    // A window owned by `owner`: it goes when the owner goes and never keeps the program open.
    explicit PictureViewer(QWidget* owner);
    ~PictureViewer() override;

    // Shows `picture` under `caption` (the title names it). A fitted view stays fitted.
    void SetPicture(const QImage& picture, const QString& caption);
    const QImage& Picture() const { return picture_; }
    // Sizes the window to the picture within most of the screen, fits it, shows and raises it.
    void Present();

    // Screen pixels per picture pixel; 1 is the picture's own size.
    double Zoom() const { return zoom_; }
    // True while the zoom follows the window: the whole picture shown, never enlarged.
    bool Fitted() const { return fitted_; }
    // Where the picture lies in the viewport, in the viewport's coordinates.
    QRectF PictureArea() const;

    void ZoomIn();
    void ZoomOut();
    void FitToWindow();
    void ActualSize();
    // Zooms to `zoom`, keeping the picture point under `anchor` (viewport coordinates) in place.
    void ZoomAround(double zoom, QPointF anchor);

    static constexpr double kMinZoom = 0.01;
    static constexpr double kMaxZoom = 32.0;
    static constexpr double kZoomStep = 1.25;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    QAction* AddAction(const char* text, const QList<QKeySequence>& keys,
                       void (PictureViewer::*slot)());
    double FitZoom() const;
    double Ratio() const;
    QSizeF ContentSize() const;
    void Relayout();
    void UpdateTitle();
    bool Pannable() const;

    QImage picture_;
    QString caption_;
    double zoom_ = 1.0;
    bool fitted_ = true;
    // The picture scaled down for the current zoom; drawn as it is while the zoom stays.
    QImage reduced_;
    double reducedZoom_ = 0.0;
    qint64 reducedFrom_ = 0;
    bool panning_ = false;
    QPoint panFrom_;
    QPoint scrollFrom_;
};

}  // namespace quill
