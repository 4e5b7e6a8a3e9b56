// The window on a real X server under a window manager (openbox), as a user sees it: the fixed
// size is honoured and nothing light shows at the edges, the boxes show their texts whole, and
// the title bar's close during a wait ends the program at once. Run by run_on_desktop.sh;
// screenshots go to the temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMargins>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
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
#include "window/picture_box.h"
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
        std::string checkReply = {};  // the face check's reply, when it is one
        bool explained = false;       // a Chinese explanation follows
    };
    const std::string dead = "https://127.0.0.1:1";
    // A refusal as our service words it.
    auto refusal = [](int code, const char* message) {
        return R"({"errno":)" + std::to_string(code) + R"(,"msg":")" + message +
               R"(","data":{"error_code":)" + std::to_string(code) + R"(,"error_msg":")" +
               message + R"("}})";
    };
    struct Refusal {
        const char* screenshot;
        int code;
        const char* message;
    };
    const Refusal refusals[] = {
        {"box_refusal_download.png", 202, "image download fail: the server answered with an error"},
        {"box_refusal_format.png", 303, "image format not supported: use JPEG, PNG or BMP"},
        {"box_refusal_too_large.png", 304, "image too large"},
        {"box_refusal_too_small.png", 306, "image too small: each side needs at least 16 pixels"},
        {"box_refusal_too_thin.png", 307,
         "image too thin: the longer side may be at most 20 times the shorter"},
        {"box_refusal_no_face.png", 401, "pic not has face: image_template"},
        {"box_refusal_face_too_small.png", 403, "face too small to merge"},
        {"box_refusal_busy.png", 500, "service busy, try again"},
    };
    std::vector<std::string> refusalReplies;
    for (const Refusal& r : refusals) {
        refusalReplies.push_back(refusal(r.code, r.message));
    }
    std::vector<Case> cases = {
        {"box_merge_unreachable.png", dead, "(none: nobody answers)", kMergeUnreachableText},
        {"box_merge_refused.png", service.Host(),
         R"({"errno":401,"msg":"pic not has face: image_template","data":{"error_code":401,)"
         R"("error_msg":"pic not has face: image_template"}})",
         kMergeRefusedText, {}, true},
        {"box_merge_no_picture.png", service.Host(),
         R"({"errno":0,"msg":"success","data":{"result":{"merge_image":""}}})",
         kMergeNoPictureText},
        {"box_merge_unrecognised.png", service.Host(),
         "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
         "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>",
         kMergeUnrecognisedText},
        {"box_check_unreachable.png", dead, nullptr, kCheckUnreachableText},
        {"box_refusal_check_no_face.png", service.Host(), nullptr, kNoFaceText,
         refusal(400, "pic not has face"), true},
        {"box_refusal_check_download.png", service.Host(), nullptr, kUnknownErrorText,
         refusal(200, "image download fail"), true},
    };
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        const char* text =
            refusals[i].code / 100 == 2 ? kDownloadFailedText : kMergeRefusedText;
        cases.push_back({refusals[i].screenshot, service.Host(), refusalReplies[i].c_str(), text,
                         {}, true});
    }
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
            // A refused face check before left the template slot not ready.
            app.templateSlot = {1, "url", "https://127.0.0.1/t.png"};
            app.targetSlot = {1, "url", "https://127.0.0.1/g.png"};
            if (c.host != dead) {
                service.ReplyToMerge(c.reply);
            }
            QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
        } else {
            if (!c.checkReply.empty()) {
                service.ReplyToCheck(c.checkReply);
            }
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
        EXPECT_EQ(shown.contains(QStringLiteral("怎么办")), c.explained) << c.screenshot;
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

// Keys as a user types them, through the X server to the active window.
void Keys(const QString& keys) {
    QTest::qWait(50);
    RunTool(QStringLiteral("xdotool"), {"key", "--clearmodifiers", keys});
    QTest::qWait(150);
}

QString FocusName() {
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus->objectName() : QString();
}

// The whole window by keyboard alone: Tab walks the controls in the order of the layout, Space
// and Return press the focused one, the file dialog is typed into, and a merged picture comes.
TEST_F(DesktopWindow, KeyboardAloneFromTheFirstTabToAMergedPicture) {
    test::ScriptedFaceService service;
    const WebSettings saved = CurrentWebSettings();
    WebSettings settings = saved;
    settings.extraCertificatePem = service.Certificate().certificatePem;
    settings.extraCertificateAddress = service.Host();
    SetWebSettings(settings);
    AppContext app;
    app.addresses = ServiceAddresses::ForHost(service.Host());
    app.json = std::make_unique<JsonDocument>();
    const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, *window_);
    window_->SetEvents(handlers.get());

    const QStringList order = {
        QStringLiteral("选择框_返回信息"),         QStringLiteral("透明标签_url_模板图"),
        QStringLiteral("透明标签_本地上传_模板图"), QStringLiteral("透明标签_url_目标图"),
        QStringLiteral("透明标签_本地上传_目标图"), QStringLiteral("标签_融合图片")};
    QStringList walked;
    for (int i = 0; i < order.size() + 1; ++i) {
        Keys(QStringLiteral("Tab"));
        walked.append(FocusName());
    }
    // Wherever the focus began, the walk goes round the six controls in the layout's order.
    const qsizetype first = order.indexOf(walked.front());
    ASSERT_NE(first, -1) << walked.join(' ').toStdString();
    for (qsizetype i = 0; i < walked.size(); ++i) {
        EXPECT_EQ(walked[i], order[(first + i) % order.size()]) << i;
    }
    // Shift+Tab goes back.
    const QString before = FocusName();
    Keys(QStringLiteral("shift+Tab"));
    EXPECT_EQ(FocusName(), order[(order.indexOf(before) + order.size() - 1) % order.size()]);
    while (FocusName() != order[0]) {
        Keys(QStringLiteral("Tab"));
    }

    // Small photos of the test's own: the scripted service takes bodies of a few hundred kB.
    QTemporaryDir photos;
    ASSERT_TRUE(photos.isValid());
    const QString sample = photos.filePath(QStringLiteral("template.png"));
    const QString second = photos.filePath(QStringLiteral("target.png"));
    QImage photo(64, 48, QImage::Format_RGB32);
    photo.fill(QColor(200, 150, 120));
    ASSERT_TRUE(photo.save(sample));
    photo.fill(QColor(90, 120, 160));
    ASSERT_TRUE(photo.save(second));

    // The focused button is marked: its area differs from the same area unfocused.
    auto* localTemplate = window_->findChild<QWidget*>(order[2]);
    const QImage unfocused = localTemplate->grab().toImage();
    Keys(QStringLiteral("Tab"));
    Keys(QStringLiteral("Tab"));
    ASSERT_EQ(FocusName(), order[2]);
    EXPECT_NE(localTemplate->grab().toImage(), unfocused);
    Screen().save(Artifact("keyboard_focus.png"));

    // Space on 本地上传: the dialog, a typed path, Return; the face check accepts it.
    auto typeIntoDialog = [&](const QString& path) {
        WhenModal<QFileDialog>([path](QFileDialog* dialog) {
            WaitShown(dialog);
            RunTool(QStringLiteral("xdotool"), {"type", "--delay", "5", path});
            QTest::qWait(300);
            Screen().save(Artifact("keyboard_file_dialog.png"));
            // The first Return may only take the name the completion list offers.
            for (int i = 0; i < 3 && dialog->isVisible(); ++i) {
                RunTool(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "Return"});
                QTest::qWait(300);
            }
        });
    };
    service.ReplyToCheck(test::kAcceptedReply);
    typeIntoDialog(sample);
    Keys(QStringLiteral("space"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.templateSlot.ready == 1; }, 20000));
    EXPECT_TRUE(window_->Picture(PictureBox::Template)->HasPicture());
    // The window has the keyboard again, on the button that opened the dialog.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get(), 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return FocusName() == order[2]; }, 3000))
        << FocusName().toStdString();

    // Return on the target's 本地上传.
    Keys(QStringLiteral("Tab"));
    Keys(QStringLiteral("Tab"));
    ASSERT_EQ(FocusName(), order[4]);
    service.ReplyToCheck(test::kAcceptedReply);
    typeIntoDialog(second);
    Keys(QStringLiteral("Return"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.targetSlot.ready == 1; }, 20000));
    EXPECT_TRUE(window_->Picture(PictureBox::Target)->HasPicture());

    // Return on 融合图片.
    Keys(QStringLiteral("Tab"));
    ASSERT_EQ(FocusName(), order[5]);
    QFile pictureFile(sample);
    ASSERT_TRUE(pictureFile.open(QIODevice::ReadOnly));
    const std::string picture = pictureFile.readAll().toBase64().toStdString();
    service.ReplyToMerge(test::MergedReply(picture));
    Keys(QStringLiteral("Return"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->Picture(PictureBox::Merged)->HasPicture(); }, 20000));
    Screen().save(Artifact("keyboard_merged.png"));

    // The shortcuts: Ctrl+O and Ctrl+Shift+O open the dialog for their slot, Ctrl+Return
    // merges again.
    for (const char* keys : {"ctrl+o", "ctrl+shift+o"}) {
        bool opened = false;
        WhenModal<QFileDialog>([&opened](QFileDialog* dialog) {
            opened = true;
            dialog->reject();
        });
        Keys(QString::fromLatin1(keys));
        EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, 10000)) << keys;
        QTest::qWait(200);
    }
    const std::size_t merges = service.Requests().size();
    service.ReplyToMerge(test::MergedReply(picture));
    Keys(QStringLiteral("ctrl+Return"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.Requests().size() == merges + 1; }, 20000));
    QTest::qWait(300);

    window_->SetEvents(nullptr);
    app.json->Destroy();
    SetWebSettings(saved);
}

// A second window does not open exactly on top of the first: it steps down and right.
TEST_F(DesktopWindow, ASecondWindowIsCascaded) {
    MainWindow second;
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return FrameExtents(&second).has_value(); }, 10000));
    QTest::qWait(600);
    const QPoint offset = second.mapToGlobal(QPoint(0, 0)) - window_->mapToGlobal(QPoint(0, 0));
    EXPECT_GT(offset.x(), 10) << offset.x() << "," << offset.y();
    EXPECT_GT(offset.y(), 10) << offset.x() << "," << offset.y();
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
