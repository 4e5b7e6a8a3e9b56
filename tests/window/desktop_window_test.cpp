// The window on a real X server under a window manager (openbox), as a user sees it: the fixed
// size is honoured and nothing light shows at the edges, the boxes show their texts whole, and
// the title bar's close during a wait ends the program at once. Run by run_on_desktop.sh;
// screenshots go to the temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMargins>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/handlers.h"
#include "app/texts.h"
#include "http/web_request.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/raw_recorder.h"
#include "tests/support/scripted_face_service.h"
#include "text/gbk_codec.h"
#include "window/main_window.h"
#include "window/message_box.h"
#include "window/qt_setup.h"
#include "tests/support/screenshot_path.h"

namespace quill {
namespace {

using Clock = std::chrono::steady_clock;
using testing::WhenModal;

std::string RunTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return process.readAllStandardOutput().toStdString();
}

QString Artifact(const char* name) {
    return testing::ScreenshotPath(name);
}

// What the X server shows, the window manager's frames included.
QImage Screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
}

// The frame the window manager has put around `widget`, as it tells X clients; nullopt before.
// (Qt learns of the frame later, and not always: its frame geometry is no reliable sign.)
std::optional<QMargins> FrameExtents(QWidget* widget) {
    const std::string text = RunTool(
        QStringLiteral("xprop"), {"-id", QString::number(widget->winId()), "_NET_FRAME_EXTENTS"});
    const std::size_t values = text.find("= ");
    int left = 0, right = 0, top = 0, bottom = 0;
    if (values == std::string::npos || std::sscanf(text.c_str() + values + 2, "%d, %d, %d, %d",
                                                   &left, &right, &top, &bottom) != 4) {
        return std::nullopt;
    }
    return QMargins(left, top, right, bottom);
}

// Waits until `widget` is framed and painted on the screen.
void WaitShown(QWidget* widget) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
    (void)QTest::qWaitFor([widget] { return widget->frameGeometry().size() != widget->size(); },
                          3000);
    QTest::qWait(300);
}

class DesktopWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<MainWindow>();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The window manager frames the window and gives it the focus.
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return FrameExtents(window_.get()).has_value(); }, 10000));
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), 5000));
        QTest::qWait(300);
    }
    void TearDown() override {
        window_->SetEvents(nullptr);
        window_.reset();
    }

    std::unique_ptr<MainWindow> window_;
};

TEST_F(DesktopWindow, FixedSizeIsHonouredAndTheDesignReachesEveryEdge) {
    EXPECT_EQ(window_->size(), QSize(835, 519));
    const QString id = QString::number(window_->winId());
    const std::string allowed =
        RunTool(QStringLiteral("xprop"), {"-id", id, "_NET_WM_ALLOWED_ACTIONS"});
    EXPECT_NE(allowed.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("MAXIMIZE"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << allowed;

    // A larger size asked from outside is not given.
    RunTool(QStringLiteral("xdotool"), {"windowsize", id, "1000", "700"});
    QTest::qWait(500);
    EXPECT_EQ(window_->size(), QSize(835, 519));

    const QImage screen = Screen();
    const QRect client(window_->mapToGlobal(QPoint(0, 0)), window_->size());
    screen.copy(client.marginsAdded(FrameExtents(window_.get()).value_or(QMargins())))
        .save(Artifact("desktop_window.png"));
    // The last rows and columns of the client area are the design's own dark edge.
    int light = 0;
    for (int i = 1; i <= 2; ++i) {
        for (int x = client.left(); x <= client.right(); ++x) {
            light += screen.pixelColor(x, client.bottom() + 1 - i) != QColor(52, 52, 52);
        }
        for (int y = client.top(); y <= client.bottom(); ++y) {
            light += screen.pixelColor(client.right() + 1 - i, y) != QColor(52, 52, 52);
        }
    }
    EXPECT_EQ(light, 0);
}

// The boxes of a merge that gives no picture, and of a face check with no service, as the user
// sees them: each shows its whole text without a scroll bar.
TEST_F(DesktopWindow, FailureBoxesShowWhole) {
    test::ScriptedFaceService service;
    const WebSettings saved = CurrentWebSettings();
    WebSettings settings = saved;
    settings.extraCertificatePem = service.Certificate().certificatePem;
    settings.extraCertificateAddress = service.Host();
    settings.connectTimeout = std::chrono::milliseconds(3000);
    SetWebSettings(settings);
    AppContext app;
    // The unreachable boxes come once a service that never starts has been waited for.
    app.serviceStartWait = std::chrono::milliseconds(300);
    app.json = std::make_unique<JsonDocument>();
    const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, *window_);
    window_->SetEvents(handlers.get());
    app.templateSlot = {1, "url", "https://127.0.0.1/t.png"};
    app.targetSlot = {1, "url", "https://127.0.0.1/g.png"};

    struct Case {
        const char* screenshot;
        std::string host;
        const char* reply;  // to the merge; nullptr: a face check by address instead
        const char* text;   // the box's text begins with this one's first line
    };
    const std::string dead = "https://127.0.0.1:1";
    const Case cases[] = {
        {"box_merge_unreachable.png", dead, "(none: nobody answers)", kMergeUnreachableText},
        {"box_merge_refused.png", service.Host(),
         R"({"errno":401,"msg":"pic not has face: image_template","data":{"error_code":401,)"
         R"("error_msg":"pic not has face: image_template"}})",
         kMergeRefusedText},
        {"box_merge_no_picture.png", service.Host(),
         R"({"errno":0,"msg":"success","data":{"result":{"merge_image":""}}})",
         kMergeNoPictureText},
        {"box_merge_unrecognised.png", service.Host(),
         "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
         "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>",
         kMergeUnrecognisedText},
        {"box_check_unreachable.png", dead, nullptr, kCheckUnreachableText},
    };
    for (const Case& c : cases) {
        app.addresses = ServiceAddresses::ForHost(c.host);
        QString shown;
        bool scrollBar = true;
        int lastLineBottom = 1 << 20, viewport = 0;
        WhenModal<MessageDialog>([&](MessageDialog* box) {
            WaitShown(box);
            auto* text = box->findChild<QPlainTextEdit*>(QStringLiteral("text"));
            shown = text->toPlainText();
            scrollBar = text->verticalScrollBar()->isVisible();
            QTextCursor end(text->document());
            end.movePosition(QTextCursor::End);
            lastLineBottom = text->cursorRect(end).bottom();
            viewport = text->viewport()->height();
            Screen().save(Artifact(c.screenshot));
            box->OkButton()->click();
        });
        if (c.reply != nullptr) {
            if (c.host != dead) {
                service.ReplyToMerge(c.reply);
            }
            QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
        } else {
            app.templateSlot.source.clear();
            WhenModal<InputDialog>([](InputDialog* box) {
                box->Line()->setText(QStringLiteral("https://127.0.0.1/face.png"));
                box->ConfirmButton()->click();
            });
            QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {76, 220});
        }
        (void)QTest::qWaitFor([&] { return !shown.isEmpty(); }, 20000);
        EXPECT_TRUE(
            shown.startsWith(QString::fromUtf8(c.text).section(QStringLiteral("\r\n"), 0, 0)))
            << c.screenshot << ": " << shown.toStdString();
        EXPECT_FALSE(scrollBar) << c.screenshot;
        EXPECT_LT(lastLineBottom, viewport) << c.screenshot;
    }

    // The file dialog, in Chinese.
    WhenModal<QFileDialog>([](QFileDialog* dialog) {
        WaitShown(dialog);
        Screen().save(Artifact("file_dialog.png"));
        dialog->reject();
    });
    window_->OpenFileDialog();

    window_->SetEvents(nullptr);
    app.json->Destroy();
    SetWebSettings(saved);
}

// Last: the program ends here. The title bar's close (openbox's Alt+F4) during a request that
// gets no answer closes the window at once and ends the program's message loop.
TEST_F(DesktopWindow, CloseDuringAWaitEndsTheProgramPromptly) {
    test::RawRecorder silent([](const test::RawRequest&) {
        return test::RawReply{"", std::chrono::seconds(60)};
    });
    const WebSettings saved = CurrentWebSettings();
    WebSettings settings = saved;
    settings.stallTime = std::chrono::seconds(60);
    SetWebSettings(settings);

    class WaitingMerge : public WindowEvents {
      public:
        WaitingMerge(UiPort& ui, std::string url) : ui_(ui), url_(std::move(url)) {}
        std::vector<std::string> log;
        bool checkBoxRead = false;
        void UrlTemplatePressed() override {}
        void UrlTargetPressed() override {}
        void LocalTemplatePressed() override {}
        void LocalTargetPressed() override {}
        void FilesDroppedTemplate(const GbkText&) override {}
        void FilesDroppedTarget(const GbkText&) override {}
        void MergePressed() override {
            log.push_back("merge");
            ui_.RunWhileBusy([this] {
                WebRequest(url_, 1, "x");
                // The work may still use the window after the program began to quit.
                checkBoxRead = ui_.CheckBoxState() == 0;
            });
            log.push_back("after the wait");
        }

      private:
        UiPort& ui_;
        std::string url_;
    } events(*window_, silent.Url("/aidemo"));
    window_->SetEvents(&events);

    std::atomic<bool> closeSent{false};
    Clock::time_point sentAt;
    std::thread closer([&] {
        for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sentAt = Clock::now();
        closeSent = true;
        std::system("xdotool key --clearmodifiers alt+F4");
    });
    QTimer::singleShot(0, [this] {
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
    });
    // Should the close be lost, the test ends by itself, and fails.
    QTimer::singleShot(30000, qApp, &QCoreApplication::quit);
    QApplication::exec();
    const Clock::time_point ended = Clock::now();
    closer.join();

    ASSERT_TRUE(closeSent);
    EXPECT_EQ(events.log, std::vector<std::string>{"merge"});
    EXPECT_TRUE(events.checkBoxRead);
    EXPECT_FALSE(window_->isVisible());
    // libcurl looks at the cancel about once a second; far below the minute of silence.
    EXPECT_LT(ended - sentAt, std::chrono::seconds(3));
    std::printf("The program's loop ended %lld ms after the close was sent.\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(ended - sentAt).count()));
    SetWebSettings(saved);
}

}  // namespace
}  // namespace quill

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::puts("SKIP: no X display; run this through tests/window/run_on_desktop.sh");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    quill::KeepQtSettingsInMemory();
    quill::InstallChineseQtTexts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
