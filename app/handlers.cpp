/*
 * Routes the window's events to the slot-filling, face-picking and merge-degree handlers. Each
 * slot's source, ready flag, kind, shown picture and faces are kept in step with the latest face
 * check. Address selection checks by URL, then fetches the picture; dialog and drop selection
 * store a path and go through CheckFile. An accepted check marks the slot ready and copies
 * lastCheckFaces into it; a refused one clears its picture and faces. Handlers holds references to
 * the AppContext and UiPort, so both must outlive it.
 */
#include "app/handlers.h"

#include <algorithm>
#include <iterator>

#include "app/face_check.h"
#include "app/merge_faces.h"
#include "app/texts.h"

namespace quill {
namespace {

ImageSlot& SlotOf(AppContext& app, SlotId slot) {
    return slot == SlotId::Template ? app.templateSlot : app.targetSlot;
}

// Declared ahead so that KeepFaces can use it before its definition below.
PictureBox BoxOf(SlotId slot);

SlotFaces& FacesOf(AppContext& app, SlotId slot) {
    return slot == SlotId::Template ? app.templateFaces : app.targetFaces;
}

// After a verdict: an accepted picture shows the faces its check found, a refused one none.
void KeepFaces(AppContext& app, UiPort& ui, SlotId slotId, bool accepted) {
    SlotFaces& faces = FacesOf(app, slotId);
    // lastCheckFaces holds only the faces of the check that just ran, because FaceCheck resets it
    // before each request.
    faces = accepted ? app.lastCheckFaces : SlotFaces{};
    ui.ShowFaces(BoxOf(slotId), faces);
}

PictureBox BoxOf(SlotId slot) {
    return slot == SlotId::Template ? PictureBox::Template : PictureBox::Target;
}

const std::string& SampleOf(const AppContext& app, SlotId slot) {
    return slot == SlotId::Template ? app.addresses.templateSample : app.addresses.targetSample;
}

// The check of a file already stored in the slot's source, and what follows from its verdict.
void CheckFile(AppContext& app, UiPort& ui, SlotId slotId) {
    ImageSlot& slot = SlotOf(app, slotId);
    if (FaceCheck(app, ui, slot.source, kKindBase)) {
        slot.ready = 1;
        // The file is read again here, through the UI, to show the accepted picture.
        ui.SetPicture(BoxOf(slotId), ui.ReadWholeFile(GbkText(slot.source)));
        // The kind becomes the localised local-file text, not kKindBase, which is only the
        // request's kind.
        slot.kind = GbkTexts().kindLocal.bytes();
        KeepFaces(app, ui, slotId, true);
    } else {
        // The source keeps the refused path; only the ready flag, the picture and the faces are
        // reset.
        slot.ready = 0;
        ui.SetPicture(BoxOf(slotId), {});
        KeepFaces(app, ui, slotId, false);
    }
}

class Handlers final : public WindowEvents {
  public:
    Handlers(AppContext& app, UiPort& ui) : app_(app), ui_(ui) {}

    void UrlTemplatePressed() override { SelectByAddress(app_, ui_, SlotId::Template); }
    void UrlTargetPressed() override { SelectByAddress(app_, ui_, SlotId::Target); }
    void LocalTemplatePressed() override { SelectByDialog(app_, ui_, SlotId::Template); }
    void LocalTargetPressed() override { SelectByDialog(app_, ui_, SlotId::Target); }
    void FilesDroppedTemplate(const GbkText& text) override {
        SelectByDrop(app_, ui_, SlotId::Template, text.bytes());
    }
    void FilesDroppedTarget(const GbkText& text) override {
        SelectByDrop(app_, ui_, SlotId::Target, text.bytes());
    }
    void MergePressed() override { MergeFaces(app_, ui_); }
    // A box other than the two slots is ignored.
    void FacePicked(PictureBox box, int index) override {
        if (box == PictureBox::Template) {
            PickFace(app_, ui_, SlotId::Template, index);
        } else if (box == PictureBox::Target) {
            PickFace(app_, ui_, SlotId::Target, index);
        }
    }
    void MergeDegreeChosen(int percent) override { ChooseMergeDegree(app_, ui_, percent); }

  private:
    AppContext& app_;
    UiPort& ui_;
};

}  // namespace

void SelectByAddress(AppContext& app, UiPort& ui, SlotId slotId) {
    ImageSlot& slot = SlotOf(app, slotId);
    GbkText typed;
    ui.InputBox(GbkTexts().addressPrompt, GbkText(SampleOf(app, slotId)), typed);
    // The source is overwritten before the empty check, so an empty answer leaves an empty source
    // while the ready flag, picture and faces stay as they were.
    slot.source = std::move(typed).bytes();
    if (slot.source.empty()) {
        return;
    }
    if (FaceCheck(app, ui, slot.source, kKindUrl)) {
        slot.ready = 1;
        Bytes picture;
        // The check sent only the address, so the picture itself is fetched here, inside the busy
        // wait.
        ui.RunWhileBusy([&] { picture = ui.HttpFileRead(GbkText(slot.source)); });
        ui.SetPicture(BoxOf(slotId), picture);
        slot.kind = kKindUrl;
        KeepFaces(app, ui, slotId, true);
    } else {
        slot.ready = 0;
        ui.SetPicture(BoxOf(slotId), {});
        KeepFaces(app, ui, slotId, false);
    }
}

void SelectByDialog(AppContext& app, UiPort& ui, SlotId slotId) {
    ui.SetFileDialogFilter(GbkTexts().fileFilter);
    if (!ui.OpenFileDialog()) {
        return;
    }
    // A cancelled dialog has already returned and leaves the slot untouched.
    SlotOf(app, slotId).source = ui.FileDialogFileName().bytes();
    CheckFile(app, ui, slotId);
}

void SelectByDrop(AppContext& app, UiPort& ui, SlotId slotId, const std::string& text) {
    SlotOf(app, slotId).source = text;
    CheckFile(app, ui, slotId);
}

void PickFace(AppContext& app, UiPort& ui, SlotId slotId, int index) {
    SlotFaces& faces = FacesOf(app, slotId);
    // With two faces only 0 and 1 are taken; -1 or 2 return without a redraw.
    if (index < 0 || index >= static_cast<int>(faces.faces.size())) {
        return;
    }
    faces.picked = index;
    ui.ShowFaces(BoxOf(slotId), faces);
}

void ChooseMergeDegree(AppContext& app, UiPort& ui, int percent) {
    // Only a listed step is kept: 85 is kept and merges again, while 60 leaves the degree
    // unchanged and starts no merge.
    if (std::find(std::begin(kMergeDegreeSteps), std::end(kMergeDegreeSteps), percent) ==
        std::end(kMergeDegreeSteps)) {
        return;
    }
    app.mergeDegree = percent;
    MergeFaces(app, ui);
}

std::unique_ptr<WindowEvents> MakeHandlers(AppContext& app, UiPort& ui) {
    return std::make_unique<Handlers>(app, ui);
}

}  // namespace quill
