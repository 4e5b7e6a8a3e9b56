// What the selection handlers, the face check and the merge need of the window. MainWindow
// implements it; tests use a recording fake, so the handlers' logic runs without a display.
// Its texts are GBK, and say so in their type.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "app/app_state.h"
#include "text/gbk_text.h"
#include "text/text.h"

namespace quill {

enum class PictureBox { Template, Target, Merged };

// Message box styles.
constexpr int kStyleError = 16;
constexpr int kStyleInformation = 64;

// Comes out of RunWhileBusy when the user closed the window while the work ran. The work's web
// requests were ended early, and the action stops there: it shows nothing more.
class ActionAbandoned : public std::exception {
  public:
    const char* what() const noexcept override { return "the window was closed"; }
};

class UiPort {
  public:
    virtual ~UiPort() = default;

    // Modal box with caption "信息：" and one OK button.
    virtual void MessageBox(const GbkText& text, int style) = 0;
    // Modal input box. On confirm stores the edited text (possibly empty) into `text` and returns
    // true; on cancel leaves `text` untouched and returns false.
    virtual bool InputBox(const GbkText& prompt, const GbkText& initial, GbkText& text) = 0;

    // The one file dialog: filter in "description|patterns|..." form, open-file mode, and the
    // last confirmed path, which it offers again at the next opening.
    virtual void SetFileDialogFilter(const GbkText& filter) = 0;
    virtual bool OpenFileDialog() = 0;
    virtual GbkText FileDialogFileName() = 0;

    // Sets a picture box from bytes; no bytes clear it. True when the box now shows a picture.
    virtual bool SetPicture(PictureBox box, const Bytes& bytes) = 0;
    // Outlines the faces over the picture of a slot's box, the marked one set apart; no faces
    // remove the outlines. A window without outlines ignores it.
    virtual void ShowFaces(PictureBox box, const SlotFaces& faces) {
        (void)box;
        (void)faces;
    }
    // The check box 选择框_返回信息: 1 when ticked, 0 when not.
    virtual int CheckBoxState() = 0;

    // The two reads touch no widget: the handlers may call them inside RunWhileBusy's work.
    // Whole-file read by GBK path; no bytes when it cannot be read, is empty, or the path has no
    // exact file-system form.
    virtual Bytes ReadWholeFile(const GbkText& path) = 0;
    // GET over HTTP/1.0 with "Accept: */*" and no cache; the body whatever the status, no bytes
    // on failure or for an empty address.
    virtual Bytes HttpFileRead(const GbkText& url) = 0;

    // Runs `work` to its end before returning. The window keeps painting and shows that it is
    // busy, but takes no input meanwhile, so one action ends before the next can start. A close
    // of the window is the exception: the window closes at once, the work's requests are ended,
    // and ActionAbandoned is thrown once the work has returned.
    virtual void RunWhileBusy(const std::function<void()>& work) = 0;
};

// The events of the window, each forwarded as it comes.
class WindowEvents {
  public:
    virtual ~WindowEvents() = default;
    virtual void UrlTemplatePressed() = 0;    // 透明标签_url_模板图
    virtual void UrlTargetPressed() = 0;      // 透明标签_url_目标图
    virtual void LocalTemplatePressed() = 0;  // 透明标签_本地上传_模板图
    virtual void LocalTargetPressed() = 0;    // 透明标签_本地上传_目标图
    virtual void FilesDroppedTemplate(const GbkText& text) = 0;  // 拖放对象1
    virtual void FilesDroppedTarget(const GbkText& text) = 0;    // 拖放对象2
    virtual void MergePressed() = 0;                             // 标签_融合图片
    // A face picked in a slot's box, by a click in its outline or the arrow keys; `index` is its
    // place in the face check's list.
    virtual void FacePicked(PictureBox box, int index) {
        (void)box;
        (void)index;
    }
    // A merge degree chosen in the merged box's menu, in percent.
    virtual void MergeDegreeChosen(int percent) { (void)percent; }
};

}  // namespace quill
