// The main window's busy runs, offscreen: painting goes on, input is dropped, a close ends the
// wait.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/transfer_cancel.h"
#include "tests/window/window_fixture.h"
#include "window/picture_box.h"

namespace quill {
namespace {

using testing::MakePcx;
using testing::RecordingEvents;
using testing::U;
using testing::WindowTest;

TEST_F(WindowTest, BusyRunKeepsPaintingButDropsAllInputMadeMeanwhile) {
    std::atomic<bool> injected{false};
    int ticks = 0;
    bool waitCursor = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    QTimer::singleShot(30, [&] {
        waitCursor = QApplication::overrideCursor() != nullptr &&
                     QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {76, 220});
        QTest::keyClick(window_.get(), Qt::Key_Space);
        injected = true;
    });
    auto* merge = Control("标签_融合图片");
    window_->RunWhileBusy([&] {
        for (int i = 0; i < 500 && !injected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Input still queued when the work ends must not replay afterwards.
        QCoreApplication::postEvent(
            merge, new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(525, 429),
                                   Qt::LeftButton, Qt::LeftButton, {}));
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(injected);
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(waitCursor);
    EXPECT_TRUE(events_.log.empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Input after the work reaches the controls again.
    Click({570, 440});
    EXPECT_EQ(events_.log, std::vector<std::string>{"merge"});
}

class CloseCounter : public QObject {
  public:
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Close ? 1 : 0;
        return false;
    }
};

// A merge that waits on its request, as the handlers run one.
class WaitingEvents : public RecordingEvents {
  public:
    explicit WaitingEvents(UiPort& ui) : ui_(ui) {}
    void MergePressed() override {
        log.push_back("merge");
        ui_.RunWhileBusy([] {
            // Stands for a request to a service that does not answer: only a cancel ends it.
            for (int i = 0; i < 3000 && !TransferCancelled(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        log.push_back("after the wait");
    }

  private:
    UiPort& ui_;
};

// Closing the window during a wait is not lost: the window goes at once, the request is ended,
// and the action stops without showing anything more.
TEST_F(WindowTest, CloseDuringAWaitClosesTheWindowAndAbandonsTheAction) {
    WaitingEvents events(*window_);
    window_->SetEvents(&events);
    // Close requests that get past the busy run to the window itself.
    CloseCounter closes;
    window_->installEventFilter(&closes);
    bool hiddenAtOnce = false;
    QTimer::singleShot(50, [&] {
        // The way the window system reports the title bar's close button.
        QCloseEvent close;
        QCoreApplication::sendEvent(window_->windowHandle(), &close);
        hiddenAtOnce = !window_->isVisible();
    });
    const auto start = std::chrono::steady_clock::now();
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(hiddenAtOnce);
    EXPECT_EQ(events.log, std::vector<std::string>{"merge"});
    // Far below the half minute the stand-in request would wait.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(window_->isVisible());
    // Once the wait is over the window is really closed, as the title bar asked.
    EXPECT_EQ(closes.count, 1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    window_->SetEvents(&events_);
}

TEST_F(WindowTest, BusyWorkMayUseTheWindowAndItsFailureComesOut) {
    window_->CheckBox()->setChecked(true);
    int state = -1;
    window_->RunWhileBusy([&] {
        state = window_->CheckBoxState();
        window_->SetPicture(PictureBox::Template, MakePcx(3, 3, Qt::red));
    });
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(window_->Picture(PictureBox::Template)->HasPicture());

    EXPECT_THROW(window_->RunWhileBusy([] { throw std::runtime_error("lost connection"); }),
                 std::runtime_error);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    Click({76, 220});
    EXPECT_EQ(events_.log, std::vector<std::string>{"url template"});
}

}  // namespace
}  // namespace quill
