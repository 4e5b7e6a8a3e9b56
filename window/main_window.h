// The tool's one window. It builds every control at its fixed place, implements UiPort for the
// handlers, and forwards each control event to a WindowEvents, nothing more.
#pragma once

#include <QStringList>
#include <QWidget>
#include <string>

#include "app/ui_port.h"
#include "window/file_dialog.h"
#include "window/window_cascade.h"

class QCheckBox;
class QLabel;

namespace quill {

class BusyRunner;
class PictureBoxWidget;
class PressArea;

class MainWindow : public QWidget, public UiPort {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Where the control events go; null sends them nowhere.
    void SetEvents(WindowEvents* events) { events_ = events; }

    // Themed drawing: schemes 1 to 3 draw the control frames in their colour, any other number
    // switches it off.
    void SetThemeScheme(int scheme);

    // Photos given to the program to open: the first into the template slot, the others into the
    // target slot, each slot's files handed on as a drop of them onto its box would be.
    void OpenFiles(const QStringList& paths);

    PictureBoxWidget* Picture(PictureBox box) const;
    QCheckBox* CheckBox() const { return checkBox_; }

    // UiPort. Texts are GBK. Called from a RunWhileBusy work, these run on the window's thread.
    void MessageBox(const GbkText& text, int style) override;
    bool InputBox(const GbkText& prompt, const GbkText& initial, GbkText& text) override;
    void SetFileDialogFilter(const GbkText& filter) override;
    bool OpenFileDialog() override;
    GbkText FileDialogFileName() override;
    bool SetPicture(PictureBox box, const Bytes& bytes) override;
    void ShowFaces(PictureBox box, const SlotFaces& faces) override;
    int CheckBoxState() override;
    Bytes ReadWholeFile(const GbkText& path) override;
    Bytes HttpFileRead(const GbkText& url) override;
    void RunWhileBusy(const std::function<void()>& work) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void BuildControls();
    // The created handler: themed drawing, then the two drop targets.
    void Created();
    void FilesDropped(PictureBox box, const QStringList& paths);
    void ShowPathError();
    void TakeKeyboardBack();
    // The painted pictures, for the device pixel ratio the window has now.
    void PaintPictures();
    void CentreOnScreen();
    template <typename Call>
    void OnWindowThread(Call&& call);
    // Hands one event to the handlers; an action abandoned by closing the window ends here.
    template <typename Handler>
    void Forward(Handler&& handler);

    WindowEvents* events_ = nullptr;
    BusyRunner* busy_ = nullptr;
    FileOpenDialog fileDialog_;
    GbkText fileName_;  // the dialog's last confirmed path
    QCheckBox* checkBox_ = nullptr;
    PictureBoxWidget* templateBox_ = nullptr;
    PictureBoxWidget* targetBox_ = nullptr;
    PictureBoxWidget* mergedBox_ = nullptr;
    bool placed_ = false;
    WindowCascade cascade_;
    QLabel* background_ = nullptr;
    PressArea* mergeButton_ = nullptr;
    qreal picturesRatio_ = 0;
};

}  // namespace quill
