// The real window, offscreen, with the real handlers: two files dropped on the slot boxes, the
// merge label pressed, and the merged picture shown, against a scripted face service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <functional>

#include "app/app_state.h"
#include "app/handlers.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/local_http_server.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/scripted_face_service.h"
#include "text/base64.h"
#include "text/gbk_codec.h"
#include "text/percent.h"
#include "window/main_window.h"
#include "window/message_box.h"
#include "window/picture_actions.h"
#include "window/picture_box.h"

namespace quill {
namespace {

QByteArray Png(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

void DropFile(MainWindow& window, QPoint at, const QString& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QWindow* handle = window.windowHandle();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &drop);
}

// A scripted face service the window trusts, a folder for the pictures, and the application's
// state, for one test.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        WebSettings settings = saved_;
        settings.extraCertificatePem = service.Certificate().certificatePem;
        settings.extraCertificateAddress = service.Host();
        settings.stallTime = std::chrono::milliseconds(3000);
        SetWebSettings(settings);
        ASSERT_TRUE(folder.isValid());
        app.addresses = ServiceAddresses::ForHost(service.Host());
        app.json = std::make_unique<JsonDocument>();
    }
    void TearDown() override {
        app.json->Destroy();
        SetWebSettings(saved_);
    }

    test::ScriptedFaceService service;
    QTemporaryDir folder;
    AppContext app;

  private:
    const WebSettings saved_ = CurrentWebSettings();
};

TEST_F(EndToEnd, DroppedFilesMergeIntoTheShownPicture) {
    const QString templatePath = folder.filePath(QString::fromUtf8("模板 图.png"));
    const QString targetPath = folder.filePath(QStringLiteral("target.png"));
    for (const auto& [path, colour] :
         {std::pair{templatePath, QColor(200, 0, 0)}, std::pair{targetPath, QColor(0, 0, 200)}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Png(120, 80, colour));
    }
    const QByteArray merged = Png(60, 40, QColor(0, 160, 0));
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToMerge(test::MergedReply(Base64Encode(Bytes(merged.begin(), merged.end()))));
    {
        MainWindow window;
        const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        DropFile(window, {156, 110}, templatePath);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.templateSlot.ready == 1; }, 20000));
        DropFile(window, {156, 347}, targetPath);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.targetSlot.ready == 1; }, 20000));
        EXPECT_EQ(app.templateSlot.source, GbkFromUtf8(templatePath.toStdString()).bytes());
        EXPECT_TRUE(window.Picture(PictureBox::Template)->HasPicture());
        EXPECT_TRUE(window.Picture(PictureBox::Target)->HasPicture());
        EXPECT_FALSE(window.Picture(PictureBox::Merged)->HasPicture());

        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, {570, 440});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.Picture(PictureBox::Merged)->HasPicture(); }, 20000));
        const QImage shown = window.Picture(PictureBox::Merged)->CurrentFrame();
        EXPECT_EQ(shown.size(), QSize(60, 40));
        EXPECT_EQ(shown.pixelColor(30, 20), QColor(0, 160, 0));
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, {570, 440});

        // Kept as it came: saving writes the very bytes the reply carried.
        auto* actions = window.findChild<PictureActions*>();
        ASSERT_NE(actions, nullptr);
        const QString kept = folder.filePath(QStringLiteral("kept.png"));
        testing::WhenModal<QFileDialog>(
            [&](QFileDialog* dialog) { testing::TypeFileName(dialog, kept, true); });
        actions->SaveAction()->trigger();
        QFile saved(kept);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), merged);

        const std::vector<test::RecordedRequest> requests = service.Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].body.find(R"("image_type":"BASE64")"), std::string::npos);
        window.SetEvents(nullptr);
    }
}

// Each of the four buttons and both drop targets fills its own slot and box, in the real window
// with the real handlers.
TEST_F(EndToEnd, EachButtonAndDropTargetFillsItsOwnSlot) {
    const QByteArray png = Png(30, 20, QColor(200, 0, 0));
    test::LocalHttpServer pictures([&](httplib::Server& server) {
        server.Get("/face.png", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(png.toStdString(), "image/png");
        });
    });
    ASSERT_TRUE(pictures.Running());
    const QString path = folder.filePath(QStringLiteral("face.png"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    const std::string address = pictures.Url("/face.png");
    const auto typeAddress = [&] {
        testing::WhenModal<InputDialog>([&](InputDialog* box) {
            box->Line()->setText(QString::fromStdString(address));
            box->ConfirmButton()->click();
        });
    };
    const auto choosePath = [&] {
        testing::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    struct Case {
        const char* name;
        std::function<void()> answer;  // the dialog the action opens
        QPoint press;                  // or, when null, a drop at `drop`
        QPoint drop;
        SlotId filled;
        std::string source;
    };
    const std::string gbkPath = GbkFromUtf8(path.toStdString()).bytes();
    const Case cases[] = {
        {"address, template", typeAddress, {76, 220}, {}, SlotId::Template, address},
        {"address, target", typeAddress, {76, 460}, {}, SlotId::Target, address},
        {"local file, template", choosePath, {236, 220}, {}, SlotId::Template, gbkPath},
        {"local file, target", choosePath, {236, 460}, {}, SlotId::Target, gbkPath},
        {"drop, template", [] {}, {}, {156, 110}, SlotId::Template, gbkPath},
        {"drop, target", [] {}, {}, {156, 347}, SlotId::Target, gbkPath},
    };

    {
        MainWindow window;
        const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        for (const Case& c : cases) {
            app.templateSlot = {};
            app.targetSlot = {};
            window.SetPicture(PictureBox::Template, {});
            window.SetPicture(PictureBox::Target, {});
            service.ReplyToCheck(test::kAcceptedReply);
            c.answer();
            if (c.press.isNull()) {
                DropFile(window, c.drop, path);
            } else {
                QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, c.press);
            }
            ImageSlot& filled = c.filled == SlotId::Template ? app.templateSlot : app.targetSlot;
            const ImageSlot& other =
                c.filled == SlotId::Template ? app.targetSlot : app.templateSlot;
            const PictureBox box =
                c.filled == SlotId::Template ? PictureBox::Template : PictureBox::Target;
            const PictureBox otherBox =
                c.filled == SlotId::Template ? PictureBox::Target : PictureBox::Template;
            ASSERT_TRUE(QTest::qWaitFor([&] { return filled.ready == 1; }, 20000)) << c.name;
            EXPECT_EQ(filled.source, c.source) << c.name;
            EXPECT_EQ(other.ready, 0) << c.name;
            EXPECT_EQ(other.source, "") << c.name;
            EXPECT_TRUE(window.Picture(box)->HasPicture()) << c.name;
            EXPECT_FALSE(window.Picture(otherBox)->HasPicture()) << c.name;
        }
        window.SetEvents(nullptr);
    }
}

}  // namespace
}  // namespace quill
