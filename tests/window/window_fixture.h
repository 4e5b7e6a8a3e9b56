// The main window under test, offscreen, with a recorder of the events it raises: shared by the
// window's layout, dialog and busy-run tests.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qt_test_helpers.h"
#include "text/gbk_codec.h"
#include "window/main_window.h"

namespace quill::testing {

// Each event the window raises is appended to `log` as a short string, in order, so a test can
// compare the whole sequence at once. Drop events carry the dropped text turned from GBK into
// UTF-8. The layout test shows that several files arrive as one text with each path followed by
// "\r\n".
class RecordingEvents : public WindowEvents {
  public:
    std::vector<std::string> log;
    void UrlTemplatePressed() override { log.push_back("url template"); }
    void UrlTargetPressed() override { log.push_back("url target"); }
    void LocalTemplatePressed() override { log.push_back("local template"); }
    void LocalTargetPressed() override { log.push_back("local target"); }
    void FilesDroppedTemplate(const GbkText& text) override {
        log.push_back("drop template:" + Utf8FromGbk(text));
    }
    void FilesDroppedTarget(const GbkText& text) override {
        log.push_back("drop target:" + Utf8FromGbk(text));
    }
    void MergePressed() override { log.push_back("merge"); }
};

// Turns a UTF-8 literal into the GBK bytes the window's methods take and return.
inline GbkText Gbk(const char* utf8) {
    return GbkFromUtf8(utf8);
}

// An uncompressed 24-bit PCX of one colour.
inline Bytes MakePcx(int width, int height, QColor colour) {
    // Starts from a header of 128 zero bytes, with only the fields below set. The pixel data is
    // appended after it.
    Bytes pcx(128, 0);
    pcx[0] = 0x0A;
    pcx[1] = 5;
    pcx[2] = 0;
    pcx[3] = 8;
    // Each size takes a single byte, so `width` must stay between 1 and 255 and `height` between 1
    // and 256.
    pcx[8] = static_cast<std::uint8_t>(width - 1);
    pcx[10] = static_cast<std::uint8_t>(height - 1);
    pcx[65] = 3;
    pcx[66] = static_cast<std::uint8_t>(width);
    // Each row holds all the red bytes, then all the green, then all the blue, each run `width`
    // bytes long. A 3 x 3 picture thus adds 3 * 3 * 3 = 27 bytes to the header, 155 bytes in all.
    for (int y = 0; y < height; ++y) {
        for (int value : {colour.red(), colour.green(), colour.blue()}) {
            pcx.insert(pcx.end(), static_cast<std::size_t>(width),
                       static_cast<std::uint8_t>(value));
        }
    }
    return pcx;
}

class WindowTest : public ::testing::Test {
  protected:
    // Shows the window and waits until it is exposed, so grabs, clicks and drops in each test
    // reach a window that is laid out and painted.
    void SetUp() override {
        window_ = std::make_unique<MainWindow>();
        window_->SetEvents(&events_);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        // The events are detached before the window is destroyed, so nothing raised while it is
        // torn down reaches the recorder.
        window_->SetEvents(nullptr);
        window_.reset();
    }

    template <typename T = QWidget>
    T* Control(const char* name) const {
        // Controls are looked up by their object names, converted from UTF-8 by U. A missing
        // control is reported by name, and null is returned.
        T* found = window_->findChild<T*>(U(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    void Click(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
        // Sends the click to the QWindow rather than to a widget, so Qt picks the child under the
        // point the way a real click would. Processing events afterwards lets queued handlers run
        // before the caller checks the log.
        QTest::mouseClick(window_->windowHandle(), button, {}, at);
        QCoreApplication::processEvents();
    }

    // Drags `mime` over the window at `at` and drops it, the way a window system delivers a
    // drag; true when some control accepted the drop.
    bool Drop(QPoint at, QMimeData* mime) {
        QWindow* handle = window_->windowHandle();
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &drop);
        QCoreApplication::processEvents();
        // Accepted only when some control under `at` took the drop.
        return drop.isAccepted();
    }

    // Returns a new QMimeData, which the caller owns; the layout test holds it in a unique_ptr.
    static QMimeData* Files(const QStringList& paths) {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& path : paths) {
            urls.append(QUrl::fromLocalFile(path));
        }
        mime->setUrls(urls);
        return mime;
    }

    RecordingEvents events_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace quill::testing
