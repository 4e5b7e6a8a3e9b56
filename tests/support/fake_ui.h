// A UiPort that records every call and answers from scripts the test sets up, so the handlers
// run without a display. It records texts as their GBK bytes, as the handlers see them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/picture_decode.h"
#include "app/ui_port.h"

namespace quill::testing {

class FakeUi : public UiPort {
  public:
    struct Message {
        std::string text;
        int style = 0;
        bool operator==(const Message&) const = default;
    };
    struct InputCall {
        std::string prompt;
        std::string initial;
    };
    struct PictureCall {
        PictureBox box;
        Bytes bytes;
    };
    struct FacesCall {
        PictureBox box;
        SlotFaces faces;
    };

    // Answers of the input box, in turn: a text confirms, nullopt cancels. When none is left
    // the box is cancelled.
    std::deque<std::optional<std::string>> inputAnswers;
    // Answers of the file dialog, in turn: a path confirms, nullopt cancels. When none is left
    // the dialog is cancelled.
    std::deque<std::optional<std::string>> dialogAnswers;
    // What whole-file reads and HTTP file reads give; anything else gives no bytes.
    std::map<std::string, Bytes> files;
    std::map<std::string, Bytes> webFiles;
    int checkBox = 0;
    // What SetPicture answers; nullopt judges by the bytes' signature.
    std::optional<bool> picturesShow;

    // What happened, in order of kind.
    std::vector<Message> messages;
    std::vector<InputCall> inputs;
    std::vector<std::string> filters;
    int dialogOpenings = 0;
    std::vector<PictureCall> pictures;
    std::vector<FacesCall> faceShows;
    std::vector<std::string> fileReads;
    std::vector<std::string> webReads;
    int busyRuns = 0;
    // Every call by name, in the order made: "MessageBox", "InputBox", "RunWhileBusy", ...
    std::vector<std::string> calls;
    // The calls made from inside a RunWhileBusy work, by name.
    std::vector<std::string> callsWhileBusy;

    void MessageBox(const GbkText& text, int style) override {
        Record("MessageBox");
        messages.push_back({text.bytes(), style});
    }

    bool InputBox(const GbkText& prompt, const GbkText& initial, GbkText& text) override {
        Record("InputBox");
        inputs.push_back({prompt.bytes(), initial.bytes()});
        std::string answer;
        if (!TakeAnswer(inputAnswers, answer)) {
            return false;
        }
        text = GbkText(answer);
        return true;
    }

    void SetFileDialogFilter(const GbkText& filter) override {
        Record("SetFileDialogFilter");
        filters.push_back(filter.bytes());
    }

    bool OpenFileDialog() override {
        Record("OpenFileDialog");
        ++dialogOpenings;
        return TakeAnswer(dialogAnswers, fileName_);
    }

    // Like the real dialog, it keeps the last confirmed path.
    GbkText FileDialogFileName() override {
        Record("FileDialogFileName");
        return GbkText(fileName_);
    }

    // Shows a picture when the bytes start like one; a test that needs a box refusing
    // well-signed bytes sets `picturesShow`.
    bool SetPicture(PictureBox box, const Bytes& bytes) override {
        Record("SetPicture");
        pictures.push_back({box, bytes});
        if (picturesShow) {
            return *picturesShow;
        }
        return DetectPictureKind(bytes.data(), bytes.size()) != PictureKind::None;
    }

    // Kept apart from `calls`: outlines are drawing, not a step of the reference's flows.
    void ShowFaces(PictureBox box, const SlotFaces& faces) override {
        faceShows.push_back({box, faces});
    }

    int CheckBoxState() override {
        Record("CheckBoxState");
        return checkBox;
    }

    Bytes ReadWholeFile(const GbkText& path) override {
        Record("ReadWholeFile");
        fileReads.push_back(path.bytes());
        const auto found = files.find(path.bytes());
        return found == files.end() ? Bytes{} : found->second;
    }

    Bytes HttpFileRead(const GbkText& url) override {
        Record("HttpFileRead");
        webReads.push_back(url.bytes());
        const auto found = webFiles.find(url.bytes());
        return found == webFiles.end() || url.empty() ? Bytes{} : found->second;
    }

    void RunWhileBusy(const std::function<void()>& work) override {
        Record("RunWhileBusy");
        ++busyRuns;
        ++busyDepth_;
        work();
        --busyDepth_;
    }

    // The last picture set on `box`, or nullopt when none was set.
    std::optional<Bytes> LastPicture(PictureBox box) const {
        for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
            if (it->box == box) {
                return it->bytes;
            }
        }
        return std::nullopt;
    }

  private:
    // The next scripted answer: a text confirms and goes into `into`; none left, or nullopt,
    // cancels and leaves `into` alone.
    static bool TakeAnswer(std::deque<std::optional<std::string>>& answers, std::string& into) {
        if (answers.empty()) {
            return false;
        }
        const std::optional<std::string> answer = answers.front();
        answers.pop_front();
        if (!answer) {
            return false;
        }
        into = *answer;
        return true;
    }

    void Record(const char* name) {
        calls.emplace_back(name);
        if (busyDepth_ > 0) {
            callsWhileBusy.emplace_back(name);
        }
    }

    std::string fileName_;
    int busyDepth_ = 0;
};

}  // namespace quill::testing
